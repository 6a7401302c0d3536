// Fuzzes the flag parser. The input is the argument list, one argument per line. What Parse
// leaves over is always a tail of the arguments; a failure has printed its complaint first.
#include "base/flag/flag.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  while (!in.empty()) {
    size_t nl = in.find('\n');
    args.emplace_back(in.substr(0, nl));
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  using namespace std::chrono_literals;
  std::ostringstream out;
  base::flag::FlagSet fs("zuv fuzz");
  fs.SetOutput(&out);
  fs.String("s", "def", "a text");
  fs.Bool("v", false, "verbose");
  fs.Int("n", 0, "a count");
  fs.Uint("u", 0, "an unsigned count");
  fs.Float64("f", 0, "a rate");
  fs.Duration("d", 0s, "a wait");
  fs.Func("list", "repeatable", [](std::string_view v) -> base::Error {
    if (v.empty()) return base::Error::New("empty");
    return {};
  });
  base::Error err = fs.Parse(args);
  const auto& rest = fs.Args();
  if (rest.size() > args.size()) std::abort();
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != args[args.size() - rest.size() + i]) std::abort();
  }
  if (err && !base::Is(err, base::flag::ErrHelp)) {
    if (out.str().rfind(err.Text() + "\n", 0) != 0) std::abort();
  }
  if (!err && !out.str().empty()) std::abort();
  // Parsing stops before a flag-like argument only right after "--".
  if (!err && !rest.empty() && rest[0].size() >= 2 && rest[0][0] == '-') {
    if (args.size() == rest.size() || args[args.size() - rest.size() - 1] != "--") std::abort();
  }
  return 0;
}
