// zuv: the SIP push gateway's program. The first argument chooses what it does.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/zuv/cli.h"
#include "cmd/zuv/serve.h"
#include "cmd/zuv/version.h"
#include "zuv/server/server.h"

// The signal-bound context is made first and the server's entry point is registered before run
// reads the arguments, because a command can start the server only once that callback is in place.
int main(int argc, char** argv) {
  base::Context ctx = zuv::cmd::catchSignals();
  zuv::cmd::SetServerRun([](base::Context ctx, const zuv::cmd::ServeCall& c) {
    return zuv::server::Run(ctx, c.logger, *c.config,
                            {zuv::server::WithGetenv(c.getenv), zuv::server::WithReload(c.reload),
                             zuv::server::WithSIPLogWriter(c.sipLog),
                             zuv::server::WithBuildInfo(version::kRelease, version::kRevision)});
  });
  std::vector<std::string> args(argv + 1, argv + argc);
  // An unset variable and an empty one both come back as an empty string.
  int code = zuv::cmd::run(ctx, ".", args, std::cout, std::cerr, [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  });
  std::cout.flush();
  std::cerr.flush();
  zuv::cmd::stopCatchingSignals();
  // exit doesn't destroy main's locals, so the streams are flushed and signal catching ends before
  // it.
  std::exit(code);
}
