// The gateway's assembly: the components in their fixed order, the callbacks between them,
// the metrics and readiness checks, the admin API and its server.

#include "zuv/server/assembly.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/mutex.h"
#include "base/fmt.h"
#include "base/netip/netip.h"
#include "zuv/api/api.h"
#include "zuv/kamailio/kamailio.h"
#include "zuv/push/dispatcher.h"
#include "zuv/push/events.h"
#include "zuv/registrar/leaser.h"
#include "zuv/registrar/refresh.h"
#include "zuv/registrar/registrar.h"
#include "zuv/router/registrar_view.h"
#include "zuv/router/router.h"
#include "zuv/server/checks.h"
#include "zuv/sipcore/sipcore.h"
#include "zuv/telemetry/registry.h"
#include "zuv/upstream/keepalive.h"
#include "zuv/upstream/upstream.h"

namespace zuv::server {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ---- steps

asio::awaitable<void> checkStoredUpstreams(base::Context ctx, UpstreamLister& lister,
                                           const base::log::Logger& logger) {
  // A failed read is only logged. The function returns nothing, so the assembly goes on whatever
  // is found here.
  auto ups = co_await lister.AllUpstreams(ctx);
  if (!ups) {
    logger.Warn("stored upstreams not checked", {base::log::Err(ups.error())});
    co_return;
  }
  for (const auto& u : *ups) {
    std::string_view host = u.Host;
    // An IPv6 literal may be stored in brackets, and the parser is to see the bare address:
    // "[2001:db8::1]" becomes "2001:db8::1". The length test keeps a lone "[" from being cut.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    if (u.Transport == model::Transport::kTLS) {
      logger.Error("upstream uses TLS, which zuv doesn't support",
                   {base::log::String("upstream_id", u.ID), base::log::String("name", u.Name)});
    }
    // A host that parses as an address never warns here; a name such as "sip.example.com" does
    // when its CIDR list is empty. This test doesn't depend on the TLS one above, so one upstream
    // can log both lines.
    if (!base::netip::ParseAddr(host) && u.InviteSourceCIDRs.empty()) {
      logger.Warn("upstream has a DNS name and no invite_source_cidrs; zuv refuses its calls",
                  {base::log::String("upstream_id", u.ID), base::log::String("name", u.Name)});
    }
  }
}

void warnPushOverrides(const base::log::Logger& logger, const Config& cfg) {
  // One override is enough for the warning, which then lists all three settings, the unset ones as
  // empty strings.
  if (cfg.APNsHost.empty() && cfg.FCMEndpoint.empty() && cfg.PushCAFile.empty()) return;
  logger.Warn("push services replaced, for testing",
              {base::log::String("apns_host", cfg.APNsHost),
               base::log::String("fcm_endpoint", cfg.FCMEndpoint),
               base::log::String("push_ca_file", cfg.PushCAFile)});
}

asio::awaitable<void> syncFederation(base::Context ctx, FederationSyncer& registry,
                                     FederationStore& st, clock::Clock& clk,
                                     const base::log::Logger& logger, telemetry::Metrics metrics) {
  // One limit covers both the read of the store and the sync: when the read takes 4 s, the sync
  // has 6 s left. It is measured on the clock passed in.
  auto [c, cancel] = clock::WithTimeout(ctx, clk, 10s);
  base::Error err;
  auto ups = co_await st.AllUpstreams(c);
  if (!ups) {
    err = ups.error();
  } else {
    std::vector<std::string> ids;
    ids.reserve(ups->size());
    for (const auto& u : *ups) ids.push_back(u.ID);
    // Called only with a list that was really read. After a failed read it is skipped, since an
    // empty list would look like a store without upstreams.
    metrics.KeepUserSources(ids);
    // The list is moved away here, so whatever needs it, such as the ids above, has to be taken
    // first.
    err = co_await registry.Sync(c, std::move(*ups));
  }
  // Both failures, of the read and of the sync, end in this one log line. Nothing is returned, so
  // neither the start nor a change made through the admin API fails because of them.
  if (err) {
    logger.Error("federated upstreams not opened; their REGISTERs get 500", {base::log::Err(err)});
  }
}

std::function<asio::awaitable<void>()> upstreamsChangedHook(
    std::function<void()> resetAllowList, std::shared_ptr<FederationSyncer> registry,
    std::shared_ptr<FederationStore> st, std::shared_ptr<clock::Clock> clk,
    base::log::Logger logger, telemetry::Metrics metrics) {
  // The mutex is shared by all copies of the returned function, so syncs started through any copy
  // run one at a time. Each reads the store only once it has its turn. Without that, of two
  // changes close together, the sync of the first could finish last and put its older list in
  // place.
  auto turn = std::make_shared<base::AsyncMutex>();
  return [=]() -> asio::awaitable<void> {
    // Done before the wait for the turn, so the reset isn't held up by a sync under way, which may
    // take 10 s.
    if (resetAllowList) resetAllowList();
    // Never ends early: the sync itself is bounded, and each waits only for those before it.
    auto g = co_await turn->Lock(base::Context());
    // The captures belong to the function object and not to the coroutine's frame, so the object
    // has to stay alive until the awaited call is over. The lock is held until then too.
    co_await syncFederation(base::Context(), *registry, *st, *clk, logger, metrics);
  };
}

CertReloadFunc certReloader(std::shared_ptr<CertStore> certs, base::log::Logger logger,
                            telemetry::Metrics metrics) {
  // On failure the metric isn't touched and goes on showing the expiry last set. The result is
  // also handed back, for a caller that wants to report it.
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

// An empty string means success. A CheckError names the step that failed; any other error counts
// as a failure of the "connect" step.
std::string checkStep(const base::Error& err) {
  if (!err) return "";
  if (const auto* ce = base::As<kamailio::CheckError>(err)) return ce->Step;
  return "connect";
}

std::string managedRefreshPush(bool on) { return on ? "on" : "off"; }

// ---- adapters of the components to the views serve runs them through

namespace {

// Hides the component's type behind LoopRunner and shares its ownership, so the component lives at
// least as long as the runner that refers to it.
template <class T>
struct RunsLoop final : LoopRunner {
  explicit RunsLoop(std::shared_ptr<T> c) : c(std::move(c)) {}
  asio::awaitable<void> Run(base::Context ctx) override { return c->Run(ctx); }
  std::shared_ptr<T> c;
};

// Only wraps the component. Its loop doesn't begin until the holder of the runner awaits Run.
template <class T>
std::shared_ptr<LoopRunner> loop(std::shared_ptr<T> c) {
  return std::make_shared<RunsLoop<T>>(std::move(c));
}

// The counterpart of RunsLoop for components that have to be stopped. The error from the
// component's own Stop is passed on unchanged.
template <class T>
struct Stops final : Stopper {
  explicit Stops(std::shared_ptr<T> c) : c(std::move(c)) {}
  asio::awaitable<base::Error> Stop(base::Context ctx) override { return c->Stop(ctx); }
  std::shared_ptr<T> c;
};

// Every 30 s, the entries of the tables that calls, registrations and pushes fill (the
// router's, the SIP core's, the registrar's, the dispatcher's) as one debug line, "table
// sizes": a soak reads it to show that each stays bounded. Made only when debug is on.
struct TableSizes final : LoopRunner {
  static constexpr clock::Duration kEvery = 30s;
  asio::awaitable<void> Run(base::Context ctx) override {
    // The wait comes first, so the first line appears 30 s after the start of Run. A true result
    // from the sleep ends the loop without a last line.
    while (!co_await clock::Sleep(ctx, *clk, kEvery)) {
      std::vector<base::log::Attr> attrs;
      auto add = [&](const std::vector<std::pair<std::string, size_t>>& sizes) {
        for (const auto& [name, n] : sizes) attrs.push_back(base::log::Uint(name, n));
      };
      // Each owner is locked only for its own reading. One that is already gone is left out of the
      // line and the others are still reported.
      if (auto c = core.lock()) add(c->TableSizes());
      if (auto r = rt.lock()) add(r->TableSizes());
      if (auto r = reg.lock()) add(r->TableSizes());
      if (auto d = disp.lock()) {
        auto s = d->Sizes();
        add({{"push_breakers", s.breakers},
             {"push_device_breakers", s.devices},
             {"push_host_counts", s.hostPushes},
             {"push_credentials", s.creds}});
      }
      log.Debug("table sizes", attrs);
    }
  }
  std::shared_ptr<clock::Clock> clk;
  base::log::Logger log;
  // These four are weak so that a debugging aid doesn't prolong the life of the components it
  // measures.
  std::weak_ptr<sipcore::Core> core;
  std::weak_ptr<router::Router> rt;
  std::weak_ptr<registrar::Registrar> reg;
  std::weak_ptr<push::Dispatcher> disp;
};

struct CoreListeners final : SIPListeners {
  explicit CoreListeners(std::shared_ptr<sipcore::Core> c) : core(std::move(c)) {}
  asio::awaitable<base::Error> Start(base::Context ctx) override { return core->Start(ctx); }
  std::shared_ptr<sipcore::Core> core;
};

// Narrows the registry to the one call that syncFederation needs. The same object serves the first
// sync and those of the upstreams hook, so all of them act on one registry.
struct RegistrySyncer final : FederationSyncer {
  explicit RegistrySyncer(std::shared_ptr<kamailio::Registry> r) : r(std::move(r)) {}
  asio::awaitable<base::Error> Sync(base::Context ctx, std::vector<model::Upstream> ups) override {
    return r->Sync(ctx, std::move(ups));
  }
  std::shared_ptr<kamailio::Registry> r;
};

// The Kamailio registry as the registrar's federation.
struct RegistryFederation final : registrar::Federation {
  explicit RegistryFederation(std::shared_ptr<kamailio::Registry> r) : r(std::move(r)) {}
  base::Result<std::string> Claim(std::string_view host) const override { return r->Claim(host); }
  std::shared_ptr<usersource::Source> Source(std::string_view upstreamID) const override {
    return r->Source(upstreamID);
  }
  base::Result<std::string> StoredDomain(std::string_view upstreamID,
                                         std::string_view domain) const override {
    return r->StoredDomain(upstreamID, domain);
  }
  std::shared_ptr<kamailio::Registry> r;
};

// The dispatcher as the push sender of the registrar's refreshes and of the router.
struct DispatcherSender final : registrar::PushSender, router::PushSender {
  explicit DispatcherSender(std::shared_ptr<push::Dispatcher> d) : d(std::move(d)) {}
  asio::awaitable<push::Result> Send(base::Context ctx, model::Binding b, push::Event e) override {
    return d->Send(ctx, std::move(b), std::move(e));
  }
  asio::awaitable<push::Result> SendUnlessEnded(base::Context ctx, model::Binding b, push::Event e,
                                                base::Signal ended) override {
    return d->SendUnlessEnded(ctx, std::move(b), std::move(e), std::move(ended));
  }
  std::shared_ptr<push::Dispatcher> d;
};

// A revocation prepared by the registrar, held by the admin API until it applies it.
struct APIRevocation final : api::Revocation {
  explicit APIRevocation(registrar::Revocation r) : r(std::move(r)) {}
  bool Empty() const override { return r.revs.empty(); }
  registrar::Revocation r;
};

// The registrar as the admin API sees it.
struct APIRegistrar final : api::Registrar {
  explicit APIRegistrar(std::shared_ptr<registrar::Registrar> r) : r(std::move(r)) {}
  std::vector<api::Ban> Bans() override {
    std::vector<api::Ban> out;
    for (auto& b : r->Bans()) out.push_back({b.Source, b.Until, b.AOR});
    return out;
  }
  bool LiftBan(std::string_view source) override { return r->LiftBan(source); }
  asio::awaitable<void> EvictUpstream(std::string upstreamID) override {
    co_await r->EvictUpstream(std::move(upstreamID));
  }
  asio::awaitable<void> EvictApp(std::string appID) override {
    co_await r->EvictApp(std::move(appID));
  }
  asio::awaitable<std::unique_ptr<api::Revocation>> PrepareRevocation(
      base::Context ctx, const std::vector<model::User>& users) override {
    co_return std::make_unique<APIRevocation>(co_await r->PrepareRevocation(ctx, users));
  }
  asio::awaitable<int64_t> Revoke(base::Context ctx, const api::Revocation& rev) override {
    // The API holds a prepared revocation only by its interface, so the class behind it is checked
    // here. PrepareRevocation makes APIRevocation objects; with an object of another class nothing
    // is revoked and the count is 0.
    const auto* prepared = dynamic_cast<const APIRevocation*>(&rev);
    if (!prepared) co_return 0;
    co_return static_cast<int64_t>(co_await r->Revoke(ctx, prepared->r));
  }
  asio::awaitable<int64_t> RevokeUsers(base::Context ctx,
                                       const std::vector<model::User>& users) override {
    co_return static_cast<int64_t>(co_await r->RevokeUsers(ctx, users));
  }
  api::BindingPage BindingsFor(std::string_view tenantID, std::string_view after,
                               int64_t limit) override {
    // The limit is signed here and unsigned in the registrar. A negative one is raised to 0 first:
    // -5 cast directly would become a huge count and so no limit at all.
    auto page = r->BindingsFor(tenantID, after, static_cast<size_t>(std::max<int64_t>(limit, 0)));
    return {std::move(page.bindings), std::move(page.next)};
  }
  asio::awaitable<base::Result<bool>> Delete(base::Context ctx, std::string_view tenantID,
                                             std::string_view key) override {
    // The key and the tenant are copied into strings of their own for the call, so the registrar
    // doesn't depend on the memory behind the caller's views.
    auto d = co_await r->Delete(ctx, std::string(tenantID), std::string(key));
    // An error wins over the found flag. A binding that doesn't exist is no error but a plain
    // false.
    if (d.err) co_return base::Unexpected(d.err);
    co_return d.found;
  }
  asio::awaitable<int64_t> RevokeUser(base::Context ctx, std::string_view upstreamID,
                                      std::string_view username, std::string_view domain) override {
    co_return static_cast<int64_t>(co_await r->RevokeUser(
        ctx, std::string(upstreamID), std::string(username), std::string(domain)));
  }
  std::shared_ptr<registrar::Registrar> r;
};

// The router's test push as the admin API sees it; the router's refusals become the API's.
struct APITestPusher final : api::TestPusher {
  explicit APITestPusher(std::shared_ptr<router::Router> r) : r(std::move(r)) {}
  asio::awaitable<api::TestPushResult> TestPush(base::Context ctx, std::string_view tenantID,
                                                std::string_view bindingKey) override {
    auto res = co_await r->TestPush(ctx, std::string(tenantID), std::string(bindingKey));
    if (res) co_return api::TestPushResult{.Result = *res, .Err = {}};
    // Only the three refusals below are translated; any other error reaches the API as the router
    // gave it.
    base::Error err = res.error();
    if (base::Is(err, router::ErrNoSuchBinding)) {
      err = api::ErrNoSuchBinding;
    } else if (base::Is(err, router::ErrNoSilentPush)) {
      err = api::ErrNoSilentPush;
    } else if (base::Is(err, router::ErrCallPushLimit)) {
      err = api::ErrCallPushLimit;
    }
    co_return api::TestPushResult{.Result = {}, .Err = err};
  }
  std::shared_ptr<router::Router> r;
};

// Read by the gauge functions; filled as the components are built, before any
// reader can run.
struct LateRefs {
  std::function<double()> bindings;
  std::function<double()> held;
};

// What the assembly started, stopped again in reverse order when a later step fails.
class UndoList {
 public:
  void add(std::function<asio::awaitable<void>()> f) { steps_.push_back(std::move(f)); }
  // The steps are awaited one by one, the latest first. With all of them added, the router stops
  // before the registrar and the registrar before the dispatcher, so each stops while the
  // components it was built on still run.
  asio::awaitable<void> run() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) co_await (*it)();
    // Drops the references the steps hold to their components, and makes a second run do nothing.
    steps_.clear();
  }

 private:
  std::vector<std::function<asio::awaitable<void>()>> steps_;
};

using GatewayResult = base::Result<std::shared_ptr<AssembledGateway>>;

// Each step uses what earlier steps made, so their order matters. A failing step returns its error
// at once and leaves the stopping to the caller, through the undo list. A component that starts
// work of its own must therefore be added to the list right after it is made, before the next step
// that can fail.
asio::awaitable<GatewayResult> build(Prepared& p, UndoList& undo) {
  auto gw = std::make_shared<AssembledGateway>();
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
  // The collector keeps a copy of the executor and, at each reading, counts the live tasks of the
  // context behind it.
  reg->MustRegister(telemetry::NewRuntimeCollector([ex = p.ex] {
    return static_cast<double>(
        base::LiveTasks(boost::asio::query(ex, boost::asio::execution::context)));
  }));
  reg->MustRegister(telemetry::NewBuildInfoCollector(p.opts.buildVersion, p.opts.buildRevision));
  gw->registry = reg;
  gw->health = telemetry::NewHealth(clk);
  // The metrics need their gauge functions now, but the registrar and the router, which these
  // read, are made later and take the metrics themselves. The shared record breaks this circle:
  // the gauges show 0 until its two functions are filled in steps 11 and 12.
  auto refs = std::make_shared<LateRefs>();
  telemetry::Metrics metrics = telemetry::NewMetrics(
      *reg, [refs] { return refs->bindings ? refs->bindings() : 0.0; },
      [refs] { return refs->held ? refs->held() : 0.0; });
  gw->owned.push_back(refs);

  // 5. The push event queue and its writer.
  auto events = std::make_shared<push::EventWriter>(db, clk, metrics, logger);
  gw->events = loop(events);

  // 6. The senders and the dispatcher, whose workers start here.
  auto senders = pushSenders(p.opts.senders, clk, cfg);
  // Nothing is on the undo list yet, so a failure here or in the making of the dispatcher has
  // nothing to stop.
  if (!senders) co_return base::Unexpected(senders.error());
  warnPushOverrides(logger, cfg);
  auto disp = push::NewDispatcher({.Executor = p.ex,
                                   .Store = db,
                                   .Vault = *vault,
                                   .Clock = clk,
                                   .IOS = senders->ios,
                                   .Android = senders->android,
                                   .Web = senders->web,
                                   .Events = events,
                                   .Metrics = metrics,
                                   .Logger = logger,
                                   .Workers = static_cast<int>(cfg.PushWorkers),
                                   .QueueSize = static_cast<int>(cfg.PushQueueSize)});
  if (!disp) co_return base::Unexpected(base::Errorf("server: %w", disp.error()));
  std::shared_ptr<push::Dispatcher> dispatcher = *disp;
  // From here on a failed step has running workers to end. The stop gets a context without a time
  // limit.
  undo.add([dispatcher]() -> asio::awaitable<void> {
    (void)co_await dispatcher->Stop(base::Context());
  });
  gw->disp = std::make_shared<Stops<push::Dispatcher>>(dispatcher);

  // 7-8. Gauges over the writer, the dispatcher and the SIP core.
  std::weak_ptr<push::EventWriter> we = events;
  // The gauge functions stay in the registry, so they hold the components weakly and show 0 once
  // one is gone.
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
        // Any provider name other than "apns" is counted as FCM.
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
  auto syncer = std::make_shared<RegistrySyncer>(fed);
  // Awaited before the registrar is made, so the registry has had its first sync when the bindings
  // are loaded. The hook that takes turns doesn't exist yet, so no other sync can run beside this
  // one.
  co_await syncFederation(base::Context(), *syncer, *db, *clk, logger, metrics);
  gw->fed = loop(fed);

  // 10. The upstream client.
  auto fwd = upstream::New(p.core);
  gw->owned.push_back(fwd);

  // 11. The registrar, which loads every stored binding into its cache.
  auto sender = std::make_shared<DispatcherSender>(dispatcher);
  registrar::Options ro;
  ro.Store = db;
  ro.Forwarder = fwd;
  ro.Clock = clk;
  ro.Logger = logger;
  // The registrar's hooks reach the router once it is made (step 12).
  auto hooks = std::make_shared<router::RouterHooks>();
  gw->owned.push_back(hooks);  // the hooks hold it weakly
  // The registrar takes its hooks when it is made, while the router needs the finished registrar.
  // The hooks object stands between them and is given the router later.
  ro.Hooks = hooks->Hooks();
  ro.WebPushHosts = cfg.WebPushHosts;
  ro.RegisterRate = cfg.RegisterRate;
  ro.RegisterAuthFailures = static_cast<int>(cfg.RegisterAuthFailures);
  ro.RegisterAuthFailureWindow = cfg.RegisterAuthFailureWindow;
  ro.RegisterBan = cfg.RegisterBan;
  ro.Metrics = metrics;
  ro.Vault = vault.get();
  ro.MaxBindingsPerAOR = static_cast<int>(cfg.MaxBindingsPerAOR);
  ro.Federation = std::make_shared<RegistryFederation>(fed);
  ro.HTTPClient = p.opts.bearerClient;
  std::weak_ptr<sipcore::Core> flowCore = p.core;
  // The registrar and the admin API share this test. Once the core is gone, every flow counts as
  // dead.
  auto flowAlive = [flowCore](std::string_view transport, std::string_view addr) {
    auto c = flowCore.lock();
    return c && c->FlowAlive(transport, addr);
  };
  ro.FlowAlive = flowAlive;
  ro.ManagedRefreshPush = managedRefreshPush(cfg.ManagedRefreshPush);
  // A setting that doesn't parse falls back to kNone; it doesn't stop the start.
  ro.ManagedRegistration = model::ParseManagedRegistration(cfg.ManagedRegistration)
                               .value_or(model::ManagedRegistration::kNone);
  ro.Executor = p.ex;
  // The options are moved into the registrar, so they must be complete here and not be used
  // afterwards.
  auto regr = co_await registrar::New(std::move(ro));
  if (!regr) co_return base::Unexpected(base::Errorf("server: %w", regr.error()));
  std::shared_ptr<registrar::Registrar> registrar = *regr;
  undo.add(
      [registrar]() -> asio::awaitable<void> { (void)co_await registrar->Stop(base::Context()); });
  gw->reg = std::make_shared<Stops<registrar::Registrar>>(registrar);
  std::weak_ptr<registrar::Registrar> wr = registrar;
  // From this assignment on the bindings gauge shows the registrar's count. The pointer is weak
  // because the registry's gauge holds the function.
  refs->bindings = [wr] {
    auto r = wr.lock();
    return r ? static_cast<double>(r->Count()) : 0.0;
  };

  // 12. The router.
  auto rtr = router::New({
      .Core = router::NewCore(p.core),
      .Registrar = router::NewRegistrarView(registrar),
      .Store = db,
      .Push = sender,
      .Clock = clk,
      .Logger = logger,
      .HoldTime = std::chrono::seconds(cfg.HoldSeconds),
      .DeliveryMode = cfg.DeliveryMode,
      .ProvisionalTimeout = cfg.ProvisionalTimeout,
      .AppRequestRate = cfg.AppRequestRate,
      .AppRequestBurst = static_cast<int>(cfg.AppRequestBurst),
      .MaxHeldPerBinding = static_cast<int>(cfg.MaxHeldPerBinding),
      .MaxHeldInvites = static_cast<int>(cfg.MaxHeldInvites),
      .CallPushRate = static_cast<int>(cfg.CallPushRate),
      .CallPushBurst = static_cast<int>(cfg.CallPushBurst),
      .Metrics = metrics,
      .Executor = p.ex,
  });
  if (!rtr) co_return base::Unexpected(base::Errorf("server: %w", rtr.error()));
  std::shared_ptr<router::Router> rt = *rtr;
  undo.add([rt]() -> asio::awaitable<void> { (void)co_await rt->Stop(base::Context()); });
  gw->rt = std::make_shared<Stops<router::Router>>(rt);
  // Has to come before the registrar is attached to the core below. Otherwise a REGISTER could
  // reach the registrar while its hooks still have no router behind them.
  hooks->Bind(rt);
  std::weak_ptr<router::Router> wrt = rt;
  refs->held = [wrt] {
    auto r = wrt.lock();
    return r ? static_cast<double>(r->Held()) : 0.0;
  };

  // 13-15. Panics counted; REGISTER to the registrar, the rest to the router.
  p.core->OnPanic([metrics] { metrics.CountPanic(); });
  registrar->Attach(*p.core);
  rt->Attach();

  // 16. The refresh pushes and the managed registrations' renewals.
  if (cfg.RefreshWorkers <= 0) {
    // Zero and negative numbers are both refused. The dispatcher, the registrar and the router are
    // on the undo list by now, so the caller stops all three.
    co_return base::Unexpected(base::Errorf(
        "server: %w", base::Error::New("registrar: the refresh workers are required")));
  }
  auto refresher = registrar::NewRefresher(registrar->refreshView(), sender, clk, logger,
                                           static_cast<int>(cfg.RefreshWorkers), metrics);
  if (!refresher) co_return base::Unexpected(base::Errorf("server: %w", refresher.error()));
  gw->refresher = loop(*refresher);
  auto leaser =
      registrar::NewLeaser(registrar, clk, logger, static_cast<int>(cfg.ManagedRenewalsPerSecond));
  if (!leaser) co_return base::Unexpected(base::Errorf("server: %w", leaser.error()));
  gw->leaser = loop(*leaser);

  // The level is looked at once, during the assembly. If debug is turned on later, no table sizes
  // appear, as their runner was never made.
  if (logger.Enabled(base::log::Level::Debug)) {
    auto t = std::make_shared<TableSizes>();
    t->clk = clk;
    t->log = logger;
    t->core = p.core;
    t->rt = rt;
    t->reg = registrar;
    t->disp = dispatcher;
    gw->tables = t;
  }

  // 17-19. The purge of silent devices, the trimmer of old push events, the keepalive.
  gw->purger = loop(registrar::NewPurger(registrar, clk, logger, cfg.CredentialSilencePurge));
  // A retention of 0 days means that old push events are kept: no trimmer is made and the field
  // stays unset. Otherwise the days become hours, 7 days being 168.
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
  // The reloader sets this metric only after a successful reload, so the expiry of the certificate
  // loaded at the start has to be set here.
  metrics.SetCertNotAfter(p.certs->NotAfter());
  CertReloadFunc reload = certReloader(p.certs, logger, metrics);
  // The result can be dropped because the reloader has already logged it. The admin API gets the
  // same function and sees the result.
  gw->reloadCert = [reload] { (void)reload(); };
  // The hook holds the router weakly. If the router is gone, the reset is skipped and the
  // federation is synced all the same.
  auto onUpstreamsChanged = upstreamsChangedHook(
      [wrt] {
        if (auto r = wrt.lock()) r->UpstreamsChanged();
      },
      syncer, db, clk, logger, metrics);
  // Goes through the dispatcher once for each id, and does nothing when the dispatcher is gone.
  auto forgetApps = [wd](const std::vector<std::string>& ids) {
    auto d = wd.lock();
    if (!d) return;
    for (const auto& id : ids) d->ForgetApp(id);
  };
  // The settings and the password are only referred to, so the caller has to keep them until the
  // check has ended. The answer is empty on success and otherwise names the step that failed.
  auto checkKamailio = [clk](base::Context ctx, const model::Kamailio& settings,
                             std::string_view password) -> asio::awaitable<std::string> {
    co_return checkStep(co_await kamailio::Check(ctx, *clk, password, settings));
  };

  // 23. The admin API under /api/, and the admin server.
  auto apiServer = api::New({
      .Store = db,
      .Vault = *vault,
      .Registrar = std::make_shared<APIRegistrar>(registrar),
      .Logger = logger,
      .Clock = clk,
      .Executor = p.ex,
      .OperatorToken = cfg.BootstrapToken,
      .ReloadCert = reload,
      .UpstreamsChanged = onUpstreamsChanged,
      .AppsChanged = forgetApps,
      .FlowAlive = flowAlive,
      .Bans = nullptr,
      .TestPusher = std::make_shared<APITestPusher>(rt),
      .CheckKamailio = checkKamailio,
  });
  gw->owned.push_back(apiServer);
  gw->admin = NewAdminServer(
      p.ex, newAdminHandler(apiServer->Handler(), telemetry::MetricsHandler(*reg), gw->health));
  // Only wraps the core: its listeners don't open until the holder of the gateway awaits Start.
  gw->core = std::make_shared<CoreListeners>(p.core);

  // 24. The admin listener.
  auto l = ListenAdmin(p.ex, cfg.AdminListen);
  // The last step that can fail, which is why the listener needs no undo step of its own. A port
  // already in use ends here, and everything started before is stopped again.
  if (!l) co_return base::Unexpected(base::Errorf("server: admin listener: %w", l.error()));
  gw->adminListener = *l;
  co_return gw;
}

}  // namespace

// The list is run here and not by its destructor, since a destructor can't await. After a failure
// the caller gets the first error, once all the stops are over. After a success the list goes away
// unrun and the components stay up, held by the gateway.
asio::awaitable<GatewayResult> newGateway(Prepared& p) {
  UndoList undo;
  GatewayResult gw = co_await build(p, undo);
  if (!gw) co_await undo.run();
  co_return gw;
}

}  // namespace zuv::server
