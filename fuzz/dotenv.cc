// Fuzzes the .env reader and editor. Whatever the content, Parse either fails on a line or
// gives the assignments; setting a name in content that parses changes that name's value
// alone, and setting it again changes nothing more.
#include "zuv/dotenv/dotenv.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  auto vars = zuv::dotenv::Parse(content);
  for (std::string_view name : {"ZUV_API_KEY", "ZUV_"}) {
    std::string edited = zuv::dotenv::Set(content, name, "k1");
    if (content.starts_with("\xEF\xBB\xBF") && !edited.starts_with("\xEF\xBB\xBF")) std::abort();
    if (!vars) continue;
    auto after = zuv::dotenv::Parse(edited);
    if (!after) std::abort();
    auto want = *vars;
    want[std::string(name)] = "k1";
    if (*after != want) std::abort();
    if (zuv::dotenv::Set(edited, name, "k1") != edited) std::abort();
  }
  return 0;
}
