#pragma once

// The gateway's assembly: every component built once, in a fixed order, from what Run
// prepared, wired together and handed to serve as a gateway. A failing step stops what the
// earlier ones started before it returns.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async/context.h"
#include "base/async/spawn.h"
#include "base/error.h"
#include "base/log/log.h"
#include "zuv/model/model.h"
#include "zuv/secrets/vault.h"
#include "zuv/server/gateway.h"
#include "zuv/server/internal.h"
#include "zuv/store/views.h"
#include "zuv/telemetry/metrics.h"

namespace zuv::sipcore {
class Core;
}

namespace zuv::server {

// What Run prepared for the assembly.
struct Prepared {
  base::Executor ex;
  base::log::Logger logger;
  std::shared_ptr<store::sqlite::DB> db;
  secrets::Vault vault;
  std::shared_ptr<sipcore::Core> core;
  std::shared_ptr<CertStore> certs;
  base::Event listening;
  Config cfg;
  Options opts;
};

// Builds the gateway; on failure whatever was started is stopped again.
boost::asio::awaitable<base::Result<std::shared_ptr<AssembledGateway>>> newGateway(Prepared& p);

// ---- steps of the assembly, visible to the package's tests

using UpstreamLister = store::UpstreamLister;
using FederationStore = store::FederationStore;

// Logs the stored upstreams that zuv cannot serve as configured; never fails.
boost::asio::awaitable<void> checkStoredUpstreams(base::Context ctx, UpstreamLister& lister,
                                                  const base::log::Logger& logger);

// One warning when any push service is replaced by the environment.
void warnPushOverrides(const base::log::Logger& logger, const Config& cfg);

// The open/sync half of the federation, behind a view so that tests can see the calls.
class FederationSyncer {
 public:
  virtual ~FederationSyncer() = default;
  virtual boost::asio::awaitable<base::Error> Sync(base::Context ctx,
                                                   std::vector<model::Upstream> ups) = 0;
};
// Re-synchronises the Kamailio user sources with the stored upstreams within 10 s; logs only.
boost::asio::awaitable<void> syncFederation(base::Context ctx, FederationSyncer& registry,
                                            FederationStore& st, clock::Clock& clk,
                                            const base::log::Logger& logger,
                                            telemetry::Metrics metrics);

// The admin API's hook after upstreams changed (onUpstreamsChanged): the router's allow-list
// is reset, then the Kamailio sources are synchronised, and the API answers only after both.
// Synchronisations run one at a time, each listing the upstreams when its turn comes, so the
// last one to run applies the latest list.
std::function<boost::asio::awaitable<void>()> upstreamsChangedHook(
    std::function<void()> resetAllowList, std::shared_ptr<FederationSyncer> registry,
    std::shared_ptr<FederationStore> st, std::shared_ptr<clock::Clock> clk,
    base::log::Logger logger, telemetry::Metrics metrics);

using CertReloadFunc = std::function<base::Result<std::chrono::system_clock::time_point>()>;
// The certificate reload of the admin API and of the reload task.
CertReloadFunc certReloader(std::shared_ptr<CertStore> certs, base::log::Logger logger,
                            telemetry::Metrics metrics);

// The name of the check step that failed: "" for none, the CheckError's step, else "connect".
std::string checkStep(const base::Error& err);

// "on" when refresh pushes of managed bindings are on, else "off".
std::string managedRefreshPush(bool on);

}  // namespace zuv::server
