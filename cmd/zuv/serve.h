#pragma once

// What the serve command hands the gateway's run: the logger it built, the validated
// configuration and the three settings of the run (the environment lookup, the reload
// requests and the writer of the SIP message log).

#include <memory>
#include <variant>

#include "base/async/chan.h"
#include "base/log/log.h"
#include "cmd/zuv/cli.h"
#include "zuv/server/config.h"
#include "zuv/telemetry/logging.h"

namespace zuv::cmd {

struct ServeCall {
  base::log::Logger logger;
  const server::Config* config = nullptr;
  // In the order serve gives them: WithGetenv, WithReload, WithSIPLogWriter.
  Getenv getenv;
  std::shared_ptr<base::Chan<std::monostate>> reload;
  std::shared_ptr<telemetry::LockedWriter> sipLog;
};

// A one-slot queue of reload requests, fed by the hang-up signal until ctx ends.
std::shared_ptr<base::Chan<std::monostate>> reloadSignals(base::Context ctx);

// The process's signal handling (main): the returned context ends on the first interrupt or
// terminate signal; after it a second one has its default effect. A hang-up signal goes to
// the reload queue while serve has one, is ignored for the rest of serve's life, and
// otherwise has its default effect.
base::Context catchSignals();
void stopCatchingSignals();

}  // namespace zuv::cmd
