#pragma once

// The running gateway. Run prepares what lives outside the components (the open-file check,
// the master key and vault, the data directory with its lock and database, the app
// certificate), builds the SIP core and the rest of the gateway, serves until ctx ends or a
// task fails, then stops everything in order and closes what it opened.
//
//   auto reload = std::make_shared<base::Chan<std::monostate>>(1);
//   base::Error err = server::Run(ctx, logger, cfg,
//                                 {server::WithGetenv(getenv), server::WithReload(reload)});
//   // on SIGHUP: reload->TrySend({});   (any thread)

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async/chan.h"
#include "base/async/context.h"
#include "base/error.h"
#include "base/log/locked_writer.h"
#include "base/log/log.h"
#include "zuv/server/config.h"

namespace zuv::clock {
class Clock;
}

namespace zuv::server {

struct Options;
// One setting of Run; later options override earlier ones.
using Option = std::function<void(Options&)>;

// Each value taken from the queue reloads the app certificate once.
using ReloadQueue = std::shared_ptr<base::Chan<std::monostate>>;

// Where Run looks up ZUV_MASTER_KEY and ZUV_MASTER_KEY_FILE (default: the process environment).
Option WithGetenv(Getenv getenv);
Option WithReload(ReloadQueue reload);
// Where the text form of the SIP message log goes (default: standard output).
Option WithSIPLogWriter(std::shared_ptr<base::log::LockedWriter> w);
// The release and source revision zuv_build_info reports (default: "unknown" for both).
Option WithBuildInfo(std::string version, std::string revision);
// The clock of every component (default: the real clock). For tests.
Option WithClock(std::shared_ptr<clock::Clock> clk);

// Blocks until the gateway has stopped: no error after a clean stop with every close
// succeeding; else the failure that ended it, joined with the closing errors.
[[nodiscard]] base::Error Run(base::Context ctx, base::log::Logger logger, Config cfg,
                              std::vector<Option> opts = {});

}  // namespace zuv::server
