// zuv: the SIP push gateway's program. The first argument chooses what it does.
#include <cstdio>
#include <string_view>

#include "cmd/zuv/version.h"

namespace {

constexpr std::string_view kUsage =
    "usage: zuv <version|init|serve|bootstrap|app|upstream|user|binding|cert|ban|config> [flags]\n";

int run(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "version") {
    std::string line = version::String() + "\n";
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
      std::fprintf(stderr, "zuv: write version: failed\n");
      return 1;
    }
    return 0;
  }
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
