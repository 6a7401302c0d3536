/*
 * Builds the registrar from its options, loads the stored bindings into the cache and passes reads
 * and writes on to the binding store that owns that cache. New is the way in: it constructs the
 * object, fills the cache and only then hands it out, after which Attach connects it to the SIP
 * core. Writes go through the binding store, and the registrar adds what concerns leases:
 * forgetting them and releasing them in the background. Stop ends the background work that these
 * calls start.
 */
#include "zuv/registrar/registrar.h"

#include <algorithm>
#include <random>
#include <thread>

#include "base/fmt.h"
#include "base/numcpu.h"
#include "base/random.h"
#include "zuv/sipcore/sipcore.h"

// tcmalloc's, when the program runs on it.
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));

namespace zuv::registrar {

namespace log = base::log;
using boost::asio::awaitable;
using namespace std::chrono_literals;

// ---- Min-Expires ----

void MinExpiries::learn(const std::string& upstreamID, int64_t n) {
  // Caps what one answer can teach: 100000 is kept as 86400.
  n = std::min<int64_t>(n, 86400);
  base::MutexLock lk(mu_);
  // A new upstream starts at 0 and the value never falls: after 1800, a later 600 leaves 1800 in
  // place.
  auto& v = byUpstream_[upstreamID];
  v = std::max(v, n);
}

// Gives 0 for an upstream that has taught nothing yet, and adds no entry for it.
int64_t MinExpiries::get(std::string_view upstreamID) const {
  base::MutexLock lk(mu_);
  auto it = byUpstream_.find(upstreamID);
  return it == byUpstream_.end() ? 0 : it->second;
}

// ---- construction ----

namespace {

// One generator per thread, so callers need no lock. The result is at least 0 and below 1.
double uniformJitter() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0, 1)(rng);
}

// Drawn anew for each registrar and not saved here, so two registrars do not share a nonce key.
std::vector<uint8_t> nonceKey() {
  std::vector<uint8_t> key(32);
  base::RandomBytes(key);
  return key;
}

// What the load freed (its rows, batches and sort buffers) goes back to the system at once,
// where the allocator can be told so: the load's peak would otherwise stay resident.
void releaseFreeMemory() {
  // The symbol is weak: its address is null when the allocator is not linked in, and calling it
  // without this test would crash.
  if (MallocExtension_ReleaseFreeMemory) MallocExtension_ReleaseFreeMemory();
}

// Uses the caller's client when there is one. The constructor has no way to return an error, so
// failing to make a default client panics.
base::http::Client httpClientOr(std::optional<base::http::Client> c) {
  if (c) return *c;
  auto made = base::http::NewClient({});
  if (!made) base::Panic("registrar: HTTP client: " + made.error().Text());
  return *made;
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here. The
// store, clock, vault and metrics must therefore be declared before the members built from them,
// which read the members because the options have been moved from. Missing hooks become ones that
// do nothing, and a missing FlowAlive counts each flow as alive. Any ManagedRefreshPush other than
// "off", even an empty one, turns the default on, and kNone becomes kPerUser.
Registrar::Registrar(Private, Options o)
    : store_(std::move(o.Store)),
      fwd_(std::move(o.Forwarder)),
      clock_(std::move(o.Clock)),
      log_(o.Logger ? *o.Logger : log::Default()),
      hooks_{o.Hooks.CallStatus ? std::move(o.Hooks.CallStatus)
                                : [](const model::Binding&) { return std::vector<std::string>{}; },
             o.Hooks.Registered ? std::move(o.Hooks.Registered) : [](const model::Binding&) {}},
      metrics_(std::move(o.Metrics)),
      vault_(o.Vault),
      fed_(std::move(o.Federation)),
      flowAlive_(o.FlowAlive ? std::move(o.FlowAlive)
                             : [](std::string_view, std::string_view) { return true; }),
      webPushHosts_(std::move(o.WebPushHosts)),
      ex_(std::move(o.Executor)),
      maxPerAOR_(o.MaxBindingsPerAOR),
      renewJitter_(o.RenewJitter ? std::move(o.RenewJitter) : uniformJitter),
      refreshPushDefault_(o.ManagedRefreshPush != "off"),
      registrationDefault_(o.ManagedRegistration == model::ManagedRegistration::kNone
                               ? model::ManagedRegistration::kPerUser
                               : o.ManagedRegistration),
      started_(clock_->Now()),
      limiter_(clock_, o.RegisterRate),
      bans_(clock_, o.RegisterAuthFailures, o.RegisterAuthFailureWindow, o.RegisterBan),
      warns_(clock_, 10min),
      zuv_(*store_, vault_, metrics_),
      nonces_(std::make_unique<digest::Nonces>(clock_, nonceKey(), 300s)),
      bearer_(
          std::make_unique<IssuerKeys>(httpClientOr(std::move(o.HTTPClient)), clock_, metrics_)) {
  // Store and Clock must be set as well: the initialisers above dereference them before this check
  // is reached.
  if (!ex_) base::Panic("registrar: an executor is required");
  RemovalHooks rh;
  // The binding store knows nothing of leases, so it reports through these hooks, and a removal
  // there can still drop or release the lease kept here.
  rh.forgetLease = [this](const std::string& key) { leases_.forget(key); };
  rh.unlease = [this](const model::Binding& b) { unleaseInBackground({b}); };
  bs_ = std::make_shared<BindingStore>(*store_, log_, refreshPushDefault_, std::move(rh));
  // Filled after bs_ exists, since it points into that store's cache. These pointers own nothing
  // and are good only while the registrar lives.
  parts_.bindings = &bs_->bindings();
  parts_.bans = &bans_;
  parts_.warns = &warns_;
  parts_.store = store_.get();
  parts_.clock = clock_;
  parts_.metrics = metrics_;
  parts_.vault = vault_;
  parts_.nonces = nonces_.get();
  parts_.bearer = bearer_.get();
  parts_.users = &zuv_;
  parts_.fed = fed_.get();
}

Registrar::~Registrar() = default;

// The 60 s limit covers both the load and the making of the AOR keys. The caller gets the
// registrar only once both are done, so no request meets a half-filled cache.
awaitable<base::Result<std::shared_ptr<Registrar>>> New(Options opts) {
  auto reg = std::make_shared<Registrar>(Registrar::Private{}, std::move(opts));
  auto [ctx, cancel] = clock::WithTimeout(base::Background(), *reg->clock_, 60s);
  // Each row becomes a cache record as the store reads it, so the rows are never held all at
  // once; the cache shows them only once all are read. The AOR keys are made from the cached
  // records of the managed bindings, before anyone else can reach the registrar.
  Cache::Loader load(reg->bs_->bindings(), base::NumCPU());
  base::Error err =
      co_await reg->store_->EachBinding(ctx, [&](model::Binding&& b) { load.add(std::move(b)); });
  // Leaves before finish(), so a load that broke off halfway shows none of its rows.
  if (err) co_return base::Unexpected(base::Errorf("registrar: load bindings: %w", err));
  load.finish();
  co_await rememberAORKeys(ctx, *reg->store_, reg->vault_, reg->aorKeys_, reg->bs_->bindings(),
                           reg->log_);
  releaseFreeMemory();
  co_return reg;
}

void Registrar::Attach(sipcore::Core& core) {
  // A weak pointer, so that the handler held by the core does not keep the registrar alive. It
  // needs a shared owner already, which is why this cannot be done in the constructor.
  std::weak_ptr<Registrar> weak = weak_from_this();
  core.Handle(lumek::sip::REGISTER,
              [weak](std::shared_ptr<lumek::sip::Request> req,
                     std::shared_ptr<lumek::sip::ServerTransaction> tx) -> awaitable<void> {
                // The locked pointer stays in the coroutine's frame and keeps the registrar alive
                // until the request is handled. Once the registrar is gone, the handler returns
                // without doing anything.
                if (auto r = weak.lock()) co_await r->HandleRegister(std::move(req), std::move(tx));
              });
}

// The order matters: new jobs are refused first, so the wait has an end, and the lifetime is
// closed only afterwards. It is closed even when the wait fails, and the caller then gets the
// context's cause rather than the wait's own error.
awaitable<base::Error> Registrar::Stop(base::Context ctx) {
  life_.Refuse();
  base::Error err = co_await life_.Wait(ctx);
  life_.Close();
  co_return err ? ctx.Cause() : base::Error();
}

// Runs the job on the executor with the registrar kept alive until it ends. The result of Spawn is
// dropped, so the caller does not learn of a job that was not started.
void Registrar::background(std::function<awaitable<void>(base::Context)> job) {
  auto self = shared_from_this();
  (void)life_.Spawn(ex_,
                    [](std::shared_ptr<Registrar> self,
                       std::function<awaitable<void>(base::Context)> job) -> awaitable<void> {
                      // self and job are parameters, not captures: a coroutine copies its
                      // parameters into its frame, while captures would die with the temporary
                      // lambda.
                      co_await job(self->life_.ctx());
                    }(std::move(self), std::move(job)));
}

// ---- reads ----

std::optional<model::Binding> Registrar::ByKey(std::string_view key) const {
  return bs_->bindings().get(key);
}

std::optional<model::Binding> Registrar::ByFlow(std::string_view transport,
                                                std::string_view remoteAddr) const {
  return bs_->bindings().getByFlow(transport, remoteAddr);
}

std::vector<model::Binding> Registrar::ByContact(std::string_view addr) const {
  return bs_->bindings().byContact(addr);
}

std::vector<model::Binding> Registrar::ByAOR(std::string_view tenantID,
                                             std::string_view aor) const {
  return bs_->bindings().forAOR(tenantID, aor);
}

std::pair<std::vector<model::Binding>, bool> Registrar::ByAORKey(std::string_view key) const {
  return byAORKey(aorKeys_, bs_->bindings(), key);
}

std::vector<model::Binding> Registrar::byUpstreamAOR(std::string_view tenantID,
                                                     std::string_view upstreamID,
                                                     std::string_view aor) const {
  // One tenant's AOR can have bindings at several upstreams; the others are taken out of this
  // copy, and the order of the rest is kept.
  auto bs = bs_->bindings().forAOR(tenantID, aor);
  std::erase_if(bs, [&](const model::Binding& b) { return b.UpstreamID != upstreamID; });
  return bs;
}

BindingPage Registrar::BindingsFor(std::string_view tenantID, std::string_view after,
                                   size_t limit) const {
  // A limit of 0 is raised to 1, so the cache is never asked for an empty page.
  return bs_->bindings().page(tenantID, after, std::max<size_t>(limit, 1));
}

std::vector<model::Binding> Registrar::Bindings() const { return bs_->bindings().all(); }

size_t Registrar::Count() const { return bs_->bindings().len(); }

std::vector<Ban> Registrar::Bans() { return bans_.active(); }

std::vector<std::pair<std::string, size_t>> Registrar::TableSizes() const {
  return {{"bindings", Count()}, {"register_limiter", limiter_.size()}, {"bans", bans_.size()}};
}

// The source goes through banKey first, so the lookup uses a key and not the caller's raw text.
bool Registrar::LiftBan(std::string_view source) { return bans_.lift(banKey(source)); }

// ---- writes ----

awaitable<base::Error> Registrar::updateOrCache(base::Context ctx, model::Binding b) {
  co_return co_await bs_->updateOrCache(std::move(ctx), std::move(b));
}

awaitable<base::Error> Registrar::putRegistered(base::Context ctx, model::Binding b,
                                                Cache::DigestChange d) {
  // The binding store's own coroutine, not one more frame around it.
  return bs_->putRegistered(std::move(ctx), std::move(b), std::move(d));
}

awaitable<base::Error> Registrar::Update(base::Context ctx, model::Binding b) {
  co_return co_await bs_->Update(std::move(ctx), std::move(b));
}

awaitable<base::Error> Registrar::removeLocked(base::Context ctx, std::string key) {
  co_return co_await bs_->removeLocked(std::move(ctx), std::move(key));
}

awaitable<base::Error> Registrar::Remove(base::Context ctx, std::string key) {
  co_return co_await bs_->Remove(std::move(ctx), std::move(key));
}

awaitable<Registrar::ExpiredRemoval> Registrar::removeIfExpired(base::Context ctx, model::Binding b,
                                                                model::Time now) {
  auto r = co_await bs_->removeIfExpired(std::move(ctx), std::move(b), now);
  co_return ExpiredRemoval{r.removed, std::move(r.err)};
}

awaitable<Registrar::Deleted> Registrar::Delete(base::Context ctx, std::string tenantID,
                                                std::string key) {
  auto b = bs_->bindings().get(key);
  // Another tenant's key gets the same empty result as an unknown one, so the answer does not
  // reveal that the binding exists.
  if (!b || b->TenantID != tenantID) co_return Deleted{};
  if (base::Error err = co_await Remove(ctx, key)) co_return Deleted{false, std::move(err)};
  // Reached only after the removal succeeded; on an error the lease stays as it was. b is a copy
  // taken before the removal, so it can still be used to release the lease and to log.
  leases_.forget(key);
  if (b->Managed) unleaseInBackground({*b});
  log_.Info("binding deleted through the API",
            {log::String("binding", key), log::String("aor", b->AOR)});
  co_return Deleted{true, base::Error()};
}

// Drops the list that evict gives back, so unlike EvictApp it starts no release of leases.
// Capturing by reference is fine, as the parameter lives in this coroutine's frame across the
// wait.
awaitable<void> Registrar::EvictUpstream(std::string upstreamID) {
  co_await evict([&](const model::Binding& b) { return b.UpstreamID == upstreamID; });
}

awaitable<void> Registrar::EvictApp(std::string appID) {
  auto managed = co_await evict([&](const model::Binding& b) { return b.AppID == appID; });
  // The managed bindings are released at the PBX in the background, so the caller waits only for
  // the eviction itself.
  unleaseInBackground(std::move(managed));
}

awaitable<void> Registrar::MarkDead(base::Context ctx, model::Binding b, push::Result r) {
  co_await bs_->MarkDead(std::move(ctx), std::move(b), std::move(r));
}

// Hands out shared ownership of the binding store, seen only through the RefreshTarget interface.
std::shared_ptr<RefreshTarget> Registrar::refreshView() { return bs_; }

}  // namespace zuv::registrar
