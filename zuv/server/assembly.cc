// The gateway's assembly: the components in their fixed order, the callbacks between them,
// the metrics and readiness checks, the admin API and its server.

#include "zuv/server/assembly.h"

#include <boost/asio/this_coro.hpp>

#include "base/fmt.h"
#include "base/netip/netip.h"
#include "zuv/api/api.h"
#include "zuv/kamailio/kamailio.h"
#include "zuv/push/dispatcher.h"
#include "zuv/push/events.h"
#include "zuv/server/checks.h"
#include "zuv/sipcore/sipcore.h"
#include "zuv/telemetry/registry.h"
#include "zuv/upstream/keepalive.h"
#include "zuv/upstream/upstream.h"

namespace zuv::server {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ---- steps

asio::awaitable<void> checkStoredUpstreams(base::Context ctx, upstreamLister& lister,
                                           const base::log::Logger& logger) {
  auto ups = co_await lister.AllUpstreams(ctx);
  if (!ups) {
    logger.Warn("stored upstreams not checked", {base::log::Err(ups.error())});
    co_return;
  }
  for (const auto& u : *ups) {
    std::string_view host = u.Host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    // The stored transports are udp and tcp only, so a TLS upstream cannot reach this check.
    if (!base::netip::ParseAddr(host) && u.InviteSourceCIDRs.empty()) {
      logger.Warn("upstream has a DNS name and no invite_source_cidrs; zuv refuses its calls",
                  {base::log::String("upstream_id", u.ID), base::log::String("name", u.Name)});
    }
  }
}

void warnPushOverrides(const base::log::Logger& logger, const Config& cfg) {
  if (cfg.APNsHost.empty() && cfg.FCMEndpoint.empty() && cfg.PushCAFile.empty()) return;
  logger.Warn("push services replaced, for testing",
              {base::log::String("apns_host", cfg.APNsHost),
               base::log::String("fcm_endpoint", cfg.FCMEndpoint),
               base::log::String("push_ca_file", cfg.PushCAFile)});
}

asio::awaitable<void> syncFederation(base::Context ctx, federationSyncer& registry,
                                     federationStore& st, clock::Clock& clk,
                                     const base::log::Logger& logger, telemetry::Metrics metrics) {
  auto [c, cancel] = clock::WithTimeout(ctx, clk, 10s);
  base::Error err;
  auto ups = co_await st.AllUpstreams(c);
  if (!ups) {
    err = ups.error();
  } else {
    std::vector<std::string> ids;
    ids.reserve(ups->size());
    for (const auto& u : *ups) ids.push_back(u.ID);
    metrics.KeepUserSources(ids);
    err = co_await registry.Sync(c, std::move(*ups));
  }
  if (err) {
    logger.Error("federated upstreams not opened; their REGISTERs get 500", {base::log::Err(err)});
  }
}

certReloadFunc certReloader(std::shared_ptr<certStore> certs, base::log::Logger logger,
                            telemetry::Metrics metrics) {
  return [certs, logger, metrics]() -> base::Result<std::chrono::system_clock::time_point> {
    auto na = certs->Reload();
    if (!na) {
      logger.Error("certificate not reloaded; the old one stays", {base::log::Err(na.error())});
      return na;
    }
    metrics.SetCertNotAfter(*na);
    logger.Info("certificate reloaded", {base::log::Time("not_after", *na)});
    return na;
  };
}

std::string checkStep(const base::Error& err) {
  if (!err) return "";
  if (const auto* ce = base::As<kamailio::CheckError>(err)) return ce->Step;
  return "connect";
}

std::string managedRefreshPush(bool on) { return on ? "on" : "off"; }

// ---- adapters of the components to the views serve runs them through

namespace {

template <class T>
struct runsLoop final : loopRunner {
  explicit runsLoop(std::shared_ptr<T> c) : c(std::move(c)) {}
  asio::awaitable<void> Run(base::Context ctx) override { return c->Run(ctx); }
  std::shared_ptr<T> c;
};

template <class T>
std::shared_ptr<loopRunner> loop(std::shared_ptr<T> c) {
  return std::make_shared<runsLoop<T>>(std::move(c));
}

template <class T>
struct stops final : stopper {
  explicit stops(std::shared_ptr<T> c) : c(std::move(c)) {}
  asio::awaitable<base::Error> Stop(base::Context ctx) override { return c->Stop(ctx); }
  std::shared_ptr<T> c;
};

struct coreListeners final : sipListeners {
  explicit coreListeners(std::shared_ptr<sipcore::Core> c) : core(std::move(c)) {}
  asio::awaitable<base::Error> Start(base::Context ctx) override { return core->Start(ctx); }
  std::shared_ptr<sipcore::Core> core;
};

struct registrySyncer final : federationSyncer {
  explicit registrySyncer(std::shared_ptr<kamailio::Registry> r) : r(std::move(r)) {}
  asio::awaitable<base::Error> Sync(base::Context ctx, std::vector<model::Upstream> ups) override {
    return r->Sync(ctx, std::move(ups));
  }
  std::shared_ptr<kamailio::Registry> r;
};

// Read by the gauge and hook functions; filled as the components are built, before any
// reader can run.
struct lateRefs {
  std::function<double()> bindings;
  std::function<double()> held;
};

// What the assembly started, stopped again in reverse order when a later step fails.
class undoList {
 public:
  void add(std::function<asio::awaitable<void>()> f) { steps_.push_back(std::move(f)); }
  asio::awaitable<void> run() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) co_await (*it)();
    steps_.clear();
  }

 private:
  std::vector<std::function<asio::awaitable<void>()>> steps_;
};

using gatewayResult = base::Result<std::shared_ptr<gateway>>;

asio::awaitable<gatewayResult> build(prepared& p, undoList& undo) {
  auto gw = std::make_shared<gateway>();
  const Config& cfg = p.cfg;
  const auto& clk = p.opts.clock;
  const auto& logger = p.logger;
  auto db = p.db;
  gw->cfg = cfg;
  gw->clk = clk;
  gw->logger = logger;
  gw->listening = p.listening;
  gw->reload = p.opts.reload;
  // The vault outlives every component that holds a pointer to it.
  auto vault = std::make_shared<secrets::Vault>(p.vault);
  gw->owned.push_back(vault);
  gw->owned.push_back(db);

  // 1. The stored upstreams, checked for what zuv cannot serve.
  {
    auto [ctx, cancel] = clock::WithTimeout(base::Context(), *clk, 5s);
    co_await checkStoredUpstreams(ctx, *db, logger);
  }

  // 2-4. Metrics, health, and the gateway's own families.
  auto reg = std::make_shared<telemetry::Registry>();
  reg->MustRegister(telemetry::NewProcessCollector());
  gw->registry = reg;
  gw->health = telemetry::NewHealth(clk);
  auto refs = std::make_shared<lateRefs>();
  telemetry::Metrics metrics = telemetry::NewMetrics(
      *reg, [refs] { return refs->bindings ? refs->bindings() : 0.0; },
      [refs] { return refs->held ? refs->held() : 0.0; });
  gw->owned.push_back(refs);

  // 5. The push event queue and its writer.
  auto events = std::make_shared<push::EventWriter>(db, clk, metrics, logger);
  gw->events = loop(events);

  // 6. The senders and the dispatcher, whose workers start here.
  auto senders = pushSenders(p.opts.senders, clk, cfg);
  if (!senders) co_return base::Unexpected(senders.error());
  warnPushOverrides(logger, cfg);
  auto disp = push::NewDispatcher(
      p.ex, db, *vault, clk, senders->ios, senders->android, senders->web, events, metrics, logger,
      nullptr, static_cast<int>(cfg.PushWorkers), static_cast<int>(cfg.PushQueueSize));
  if (!disp) co_return base::Unexpected(base::Errorf("server: %w", disp.error()));
  std::shared_ptr<push::Dispatcher> dispatcher = *disp;
  undo.add([dispatcher]() -> asio::awaitable<void> {
    (void)co_await dispatcher->Stop(base::Context());
  });
  gw->disp = std::make_shared<stops<push::Dispatcher>>(dispatcher);

  // 7-8. Gauges over the writer, the dispatcher and the SIP core.
  std::weak_ptr<push::EventWriter> we = events;
  std::weak_ptr<push::Dispatcher> wd = dispatcher;
  telemetry::RegisterGatewayGauges(
      *reg,
      [we] {
        auto e = we.lock();
        return e ? static_cast<double>(e->Len()) : 0.0;
      },
      [wd](std::string_view provider) {
        auto d = wd.lock();
        if (!d) return 0.0;
        return static_cast<double>(
            d->OpenBreakers(provider == "apns" ? model::Provider::kAPNs : model::Provider::kFCM));
      });
  std::weak_ptr<sipcore::Core> wc = p.core;
  telemetry::RegisterAppConnectionGauges(
      *reg,
      [wc](std::string_view t) {
        auto c = wc.lock();
        return c ? static_cast<double>(c->AppConnections(t)) : 0.0;
      },
      [wc] {
        auto c = wc.lock();
        return c ? static_cast<double>(c->RefusedAppConnections()) : 0.0;
      });
  telemetry::RegisterSIPLogDropped(*reg, [wc] {
    auto c = wc.lock();
    return c ? static_cast<double>(c->SIPLogDropped()) : 0.0;
  });

  // 9. The Kamailio user sources, synchronised once.
  std::shared_ptr<kamailio::Registry> fed =
      kamailio::NewRegistry(vault.get(), *db, *clk, logger, metrics);
  auto syncer = std::make_shared<registrySyncer>(fed);
  co_await syncFederation(base::Context(), *syncer, *db, *clk, logger, metrics);
  gw->fed = loop(fed);

  // 10. The upstream client.
  auto fwd = upstream::New(p.core);
  gw->owned.push_back(fwd);

  // 11-19. The registrar, the router, the SIP handlers and the background loops.
  p.core->OnPanic([metrics] { metrics.CountPanic(); });
  if (cfg.PushEventRetentionDays != 0) {
    auto trimmer = std::make_shared<push::Trimmer>(
        push::NewTrimmer(db, clk, std::chrono::hours(24 * cfg.PushEventRetentionDays), logger));
    gw->trimmer = loop(trimmer);
  }
  gw->keepalive = loop(
      upstream::NewKeepalive({.List = [db](base::Context ctx) { return db->AllUpstreams(ctx); },
                              .Clock = clk,
                              .Logger = logger,
                              .Metrics = metrics,
                              .Probe = upstream::OptionsProbe(clk, p.core)}));

  // 20-22. Readiness checks, the certificate's expiry, and the callbacks of the admin API.
  addChecks(
      *gw->health, [db](base::Context ctx) { return db->Ping(ctx); }, clk, p.certs, cfg.AppListen);
  metrics.SetCertNotAfter(p.certs->NotAfter());
  certReloadFunc reload = certReloader(p.certs, logger, metrics);
  gw->reloadCert = [reload] { (void)reload(); };
  auto onUpstreamsChanged = [ex = p.ex, syncer, db, clk, logger, metrics] {
    base::Spawn(ex,
                [](std::shared_ptr<registrySyncer> s, std::shared_ptr<store::sqlite::DB> db,
                   std::shared_ptr<clock::Clock> clk, base::log::Logger logger,
                   telemetry::Metrics metrics) -> asio::awaitable<void> {
                  co_await syncFederation(base::Context(), *s, *db, *clk, logger, metrics);
                }(syncer, db, clk, logger, metrics));
  };
  auto forgetApps = [wd](const std::vector<std::string>& ids) {
    auto d = wd.lock();
    if (!d) return;
    for (const auto& id : ids) d->ForgetApp(id);
  };
  auto checkKamailio = [clk](base::Context ctx, const model::Kamailio& settings,
                             std::string_view password) -> asio::awaitable<std::string> {
    co_return checkStep(co_await kamailio::Check(ctx, *clk, password, settings));
  };
  std::weak_ptr<sipcore::Core> flowCore = p.core;

  // 23. The admin API under /api/, and the admin server.
  auto apiServer = api::New({
      .Store = db,
      .Vault = *vault,
      .Registrar = nullptr,
      .Logger = logger,
      .Clock = clk,
      .Executor = p.ex,
      .OperatorToken = cfg.BootstrapToken,
      .ReloadCert = reload,
      .UpstreamsChanged = onUpstreamsChanged,
      .AppsChanged = forgetApps,
      .FlowAlive =
          [flowCore](std::string_view transport, std::string_view addr) {
            auto c = flowCore.lock();
            return c && c->FlowAlive(transport, addr);
          },
      .Bans = nullptr,
      .TestPusher = nullptr,
      .CheckKamailio = checkKamailio,
  });
  gw->owned.push_back(apiServer);
  gw->admin = NewAdminServer(
      p.ex, newAdminHandler(apiServer->Handler(), telemetry::MetricsHandler(*reg), gw->health));
  gw->core = std::make_shared<coreListeners>(p.core);

  // 24. The admin listener.
  auto l = ListenAdmin(p.ex, cfg.AdminListen);
  if (!l) co_return base::Unexpected(base::Errorf("server: admin listener: %w", l.error()));
  gw->adminListener = *l;
  co_return gw;
}

}  // namespace

asio::awaitable<gatewayResult> newGateway(prepared& p) {
  undoList undo;
  gatewayResult gw = co_await build(p, undo);
  if (!gw) co_await undo.run();
  co_return gw;
}

}  // namespace zuv::server
