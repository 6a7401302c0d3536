#pragma once

// The registrar: the one object that owns the gateway's bindings and what REGISTER handling
// needs (the binding cache and its store, the AOR locks, the source rate limit and the ban
// table, the Min-Expires learned from PBXs, app authentication, the lease book) and the
// task scope that lets shut-down wait for the work in flight.
//
//   auto reg = co_await registrar::New({.Store = db, .Forwarder = fwd, .Clock = clk, ...});
//   (*reg)->Attach(*core);        // the REGISTER handler
//   ...
//   co_await (*reg)->Stop(ctx);   // refuses new work, waits for the rest, then cancels it
//
// Lock order, outermost first: the PBX lock of a tenant's AOR, the read side of the
// revocation lock, the AOR lock, a binding's write lock (inside BindingStore), the cache's own
// lock. No AOR lock is held while a REGISTER waits for its PBX.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/context.h"
#include "base/async/group.h"
#include "base/async/spawn.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/log/log.h"
#include "base/sync.h"
#include "lumek/sip/server_transaction.h"
#include "zuv/clock/clock.h"
#include "zuv/digest/digest.h"
#include "zuv/model/model.h"
#include "zuv/pn/pn.h"
#include "zuv/registrar/auth.h"
#include "zuv/registrar/bans.h"
#include "zuv/registrar/bindings.h"
#include "zuv/registrar/handling.h"
#include "zuv/registrar/leases.h"
#include "zuv/registrar/limiter.h"
#include "zuv/registrar/locks.h"
#include "zuv/registrar/store.h"
#include "zuv/secrets/vault.h"
#include "zuv/telemetry/metrics.h"
#include "zuv/upstream/upstream.h"

namespace zuv::sipcore {
class Core;
}

namespace zuv::registrar {

// Callbacks served by the call router. Both run in the REGISTER's task while the binding's
// AOR lock is held: they may read bindings but must not wait for that lock.
struct Hooks {
  // Asked while the 2xx of a kept REGISTER is built: each Call-ID becomes one
  // "X-Zuv-Call-Status" header.
  std::function<std::vector<std::string>(const model::Binding&)> CallStatus;
  // After the 2xx was sent, with the new binding.
  std::function<void(const model::Binding&)> Registered;
};

struct Options {
  std::shared_ptr<registrar::Store> Store;
  std::shared_ptr<upstream::Forwarder> Forwarder;
  std::shared_ptr<clock::Clock> Clock;
  std::optional<base::log::Logger> Logger;  // absent: the process's default logger
  registrar::Hooks Hooks;
  pn::WebPushHosts WebPushHosts;
  double RegisterRate = 0;  // per source and second; 0 or less: no limit
  int RegisterAuthFailures = 0;
  clock::Duration RegisterAuthFailureWindow{};
  clock::Duration RegisterBan{};
  telemetry::Metrics Metrics;
  const secrets::Vault* Vault = nullptr;
  int MaxBindingsPerAOR = 0;  // 0 or less: no cap
  std::function<double()> RenewJitter;
  std::shared_ptr<const registrar::Federation> Federation;
  std::optional<base::http::Client> HTTPClient;
  std::function<bool(std::string_view transport, std::string_view addr)> FlowAlive;
  std::string ManagedRefreshPush;  // "off" turns refresh pushes of managed bindings off
  model::ManagedRegistration ManagedRegistration = model::ManagedRegistration::kNone;
  // Where the registrar's background work runs (removal of an earlier install's bindings,
  // unleases, renewals). Required.
  base::Executor Executor;
};

// Min-Expires learned per upstream; only grows, at most 86400 s.
class MinExpiries {
 public:
  void learn(const std::string& upstreamID, int64_t n);
  int64_t get(std::string_view upstreamID) const;

 private:
  mutable base::Mutex mu_;
  std::map<std::string, int64_t, std::less<>> byUpstream_ GUARDED_BY(mu_);
};

class RegisterHandling;
struct Registration;

// The user and canonical host of an AOR.
struct AORParts {
  std::string user;  // percent-decoded
  std::string host;
};
// None when the AOR is no SIP URI or its user holds a bad escape.
std::optional<AORParts> aorUser(std::string_view aor);
// The feature tags of several texts, each tag name (without case) once, first one kept.
std::string unionTags(const std::vector<std::string>& texts);
std::string userTags(const std::vector<model::Binding>& bs);
// The upstream ID, NUL, the user name, NUL, the canonical domain.
std::string revocationKey(std::string_view upstreamID, std::string_view username,
                          std::string_view domain);

// One user to revoke, with what was looked up while the user still existed.
struct UserRevocation {
  std::string upstreamID, username, domain;
  model::Upstream up;
  usersource::Credential cred;
  bool credFound = false;
  std::vector<model::Binding> removed;
};

// The prepared removal of several users' managed bindings.
struct Revocation {
  std::vector<UserRevocation> revs;
};

// Renews leases at once (the Leaser).
class Renewer {
 public:
  virtual ~Renewer() = default;
  virtual void renewNow(std::vector<model::Binding> bs) = 0;
};

class Registrar : public std::enable_shared_from_this<Registrar> {
 public:
  struct Private {};
  Registrar(Private, Options opts);
  ~Registrar();
  Registrar(const Registrar&) = delete;
  Registrar& operator=(const Registrar&) = delete;

  // Installs the REGISTER handler, wrapped by the core.
  void Attach(sipcore::Core& core);
  // The REGISTER handler.
  boost::asio::awaitable<void> HandleRegister(std::shared_ptr<lumek::sip::Request> req,
                                              std::shared_ptr<lumek::sip::ServerTransaction> tx);
  // Refuses new REGISTERs and background work, waits until none runs or ctx ends (then its
  // error), then cancels what still runs.
  boost::asio::awaitable<base::Error> Stop(base::Context ctx);

  // ---- reads: every binding returned is a copy ----
  std::optional<model::Binding> ByKey(std::string_view key) const;
  std::optional<model::Binding> ByFlow(std::string_view transport,
                                       std::string_view remoteAddr) const;
  // The bindings under a Contact address (Addr of a URI), latest-registered first, equal
  // times smaller key first. The caller picks among them outside the cache's lock, so a test
  // that waits (a reload of allow-lists) never stalls the cache's writers.
  std::vector<model::Binding> ByContact(std::string_view addr) const;
  // The first binding of ByContact that pred accepts. pred runs outside the cache's lock.
  template <class Pred>
  std::optional<model::Binding> ByContactFor(std::string_view addr, Pred&& pred) const {
    for (auto& b : ByContact(addr)) {
      if (pred(b)) return std::move(b);
    }
    return std::nullopt;
  }
  std::vector<model::Binding> ByAOR(std::string_view tenantID, std::string_view aor) const;
  std::pair<std::vector<model::Binding>, bool> ByAORKey(std::string_view key) const;
  BindingPage BindingsFor(std::string_view tenantID, std::string_view after, size_t limit) const;
  std::vector<model::Binding> Bindings() const;
  size_t Count() const;
  std::vector<Ban> Bans();
  // The entries of the registrar's tables by name (bindings, the source limiter, the ban
  // table), for a debug line that shows they stay bounded.
  std::vector<std::pair<std::string, size_t>> TableSizes() const;
  bool LiftBan(std::string_view source);

  // ---- writes ----
  boost::asio::awaitable<base::Error> Update(base::Context ctx, model::Binding b);
  boost::asio::awaitable<base::Error> Remove(base::Context ctx, std::string key);
  struct Deleted {
    bool found = false;
    base::Error err;
  };
  // The admin API's delete of a tenant's binding.
  boost::asio::awaitable<Deleted> Delete(base::Context ctx, std::string tenantID, std::string key);
  // Cache-only removal of an upstream's bindings (the upstream is gone).
  boost::asio::awaitable<void> EvictUpstream(std::string upstreamID);
  // Cache-only removal of an app's bindings; the managed ones are unleased in the background.
  boost::asio::awaitable<void> EvictApp(std::string appID);
  boost::asio::awaitable<void> MarkDead(base::Context ctx, model::Binding b, push::Result r);

  // The refresh scan's view of the registrar.
  std::shared_ptr<RefreshTarget> refreshView();

  // ---- revocation of managed users ----
  boost::asio::awaitable<size_t> RevokeUser(base::Context ctx, std::string upstreamID,
                                            std::string username, std::string domain);
  boost::asio::awaitable<Revocation> PrepareRevocation(base::Context ctx,
                                                       std::vector<model::User> users);
  boost::asio::awaitable<size_t> Revoke(base::Context ctx, Revocation r);
  boost::asio::awaitable<size_t> RevokeUsers(base::Context ctx, std::vector<model::User> users);

  // ---- inside the package and its tests ----
  std::vector<model::Binding> byUpstreamAOR(std::string_view tenantID, std::string_view upstreamID,
                                            std::string_view aor) const;
  int64_t minExpires(std::string_view upstreamID) const { return minExpiries_.get(upstreamID); }
  void learnMinExpires(const std::string& upstreamID, int64_t n) {
    minExpiries_.learn(upstreamID, n);
  }
  boost::asio::awaitable<base::Error> updateOrCache(base::Context ctx, model::Binding b);
  boost::asio::awaitable<base::Error> putRegistered(base::Context ctx, model::Binding b,
                                                    Cache::DigestChange d = {});
  boost::asio::awaitable<base::Error> removeLocked(base::Context ctx, std::string key);
  struct ExpiredRemoval {
    bool removed = false;
    base::Error err;
  };
  boost::asio::awaitable<ExpiredRemoval> removeIfExpired(base::Context ctx, model::Binding b,
                                                         model::Time now);
  // Removes, each under its AOR lock, the cached bindings pred accepts; gives the managed ones.
  template <class Pred>
  boost::asio::awaitable<std::vector<model::Binding>> evict(Pred pred);
  // Ends managed bindings' registrations at their PBXs in the background.
  void unleaseInBackground(std::vector<model::Binding> bs);
  boost::asio::awaitable<void> unleasePurged(std::vector<model::Binding> bs);

  // Starts job in the registrar's scope (nothing when stopping); its context is the scope's.
  void background(std::function<boost::asio::awaitable<void>(base::Context)> job);

  // ---- retirement and guarded removal of managed bindings ----
  bool retirable(const model::Binding& b, clock::Time now) const;
  boost::asio::awaitable<bool> retire(base::Context ctx, const model::Binding& b, clock::Time now);
  boost::asio::awaitable<bool> removeManagedIf(base::Context ctx, std::string key,
                                               std::function<bool(const model::Binding&)> pred);

  // ---- managed registration ----
  bool perUser(const model::Upstream& up) const;
  std::vector<model::Binding> userBindings(const model::Upstream& up, std::string_view aor) const;
  boost::asio::awaitable<base::Result<std::string>> userKey(base::Context ctx,
                                                            const model::Upstream& up,
                                                            std::string_view aor);
  // The per-user AOR key of an upstream's AOR (as userKey), the upstream read from the store
  // first; the store's error is returned as it came. Nothing in the gateway calls it: it is
  // how a tool or a test finds the flow token a per-user registration carries.
  boost::asio::awaitable<base::Result<std::string>> UserKey(base::Context ctx,
                                                            std::string upstreamID,
                                                            std::string aor);
  boost::asio::awaitable<base::Result<std::string>> leaseKey(base::Context ctx,
                                                             const model::Upstream& up,
                                                             const model::Binding& b);
  struct LeaseTarget {
    std::string key, tags;
  };
  boost::asio::awaitable<base::Result<LeaseTarget>> leaseFor(base::Context ctx,
                                                             const model::Upstream& up,
                                                             const model::Binding& b);
  std::string leaseDomain(const model::Upstream& up, std::string_view aor) const;
  // Brings the PBX in line after the given managed bindings of aor left (or were never kept).
  boost::asio::awaitable<void> releaseUser(base::Context ctx, const model::Upstream& up,
                                           std::string aor, std::vector<model::Binding> bs,
                                           usersource::Credential cred);
  void restoreContacts(std::string_view tenantID, std::string_view aor,
                       const std::vector<std::string>& keys);
  void renewNow(std::vector<model::Binding> bs);
  void publishRenewer(std::shared_ptr<Renewer> r);
  // One managed REGISTER, once more with a learned Min-Expires after a too-brief interval.
  boost::asio::awaitable<base::Result<int64_t>> lease(base::Context ctx, const base::log::Logger& l,
                                                      upstream::LeaseInput in);
  // t + 0.4 g + 0.1 g r, r from the renewal jitter.
  clock::Time renewAfter(clock::Time t, int64_t g) const;
  // The revocation counters of the AOR's user with its domain and without; the caller holds
  // the read side of revokeMu.
  std::pair<uint64_t, uint64_t> revocationsOf(std::string_view upstreamID,
                                              std::string_view aor) const;
  base::AsyncSharedMutex& revokeMu() { return revokeMu_; }
  struct CredentialOf {
    model::Upstream up;
    usersource::Credential cred;
  };
  boost::asio::awaitable<std::optional<CredentialOf>> unleaseCredential(base::Context ctx,
                                                                        std::string upstreamID,
                                                                        std::string username,
                                                                        std::string domain);
  boost::asio::awaitable<void> unlease(base::Context ctx, const model::Upstream& up,
                                       std::vector<model::Binding> bs, usersource::Credential cred);
  boost::asio::awaitable<void> unleaseAll(std::string upstreamID, std::string username,
                                          std::string domain, std::vector<model::Binding> bs);
  Store& store() { return *store_; }
  upstream::Forwarder* forwarder() { return fwd_.get(); }
  const RegistrarParts& parts() const { return parts_; }
  const telemetry::Metrics& metrics() const { return metrics_; }
  AORKeys& keys() { return aorKeys_; }

  base::TaskScope& life() { return life_; }
  LeaseBook& leases() { return leases_; }
  Cache& bindingCache() { return bs_->bindings(); }
  KeyedMutex& aorLocks() { return bs_->aorLocks(); }
  KeyedMutex& pbxLocks() { return pbxLocks_; }
  bool allowWarning(const std::string& key) { return warns_.allow(key); }
  clock::Clock& clk() const { return *clock_; }
  const base::log::Logger& log() const { return log_; }
  clock::Time started() const { return started_; }

 private:
  friend class RegisterHandling;
  friend boost::asio::awaitable<base::Result<std::shared_ptr<Registrar>>> New(Options opts);

  boost::asio::awaitable<void> lookUp(base::Context ctx, std::vector<UserRevocation>& revs);
  boost::asio::awaitable<size_t> removeRevoked(base::Context ctx, std::vector<UserRevocation> revs);

  const std::shared_ptr<registrar::Store> store_;
  const std::shared_ptr<upstream::Forwarder> fwd_;
  const std::shared_ptr<clock::Clock> clock_;
  const base::log::Logger log_;
  const registrar::Hooks hooks_;
  const telemetry::Metrics metrics_;
  const secrets::Vault* const vault_;
  const std::shared_ptr<const registrar::Federation> fed_;
  const std::function<bool(std::string_view, std::string_view)> flowAlive_;
  const pn::WebPushHosts webPushHosts_;
  const base::Executor ex_;
  const int maxPerAOR_;
  const std::function<double()> renewJitter_;
  const bool refreshPushDefault_;
  const model::ManagedRegistration registrationDefault_;
  const clock::Time started_;

  SourceLimiter limiter_;
  AuthBans bans_;
  WarnLimit warns_;
  std::shared_ptr<BindingStore> bs_;
  KeyedMutex pbxLocks_;
  AORKeys aorKeys_;
  MinExpiries minExpiries_;
  ZuvSource zuv_;
  std::unique_ptr<digest::Nonces> nonces_;
  std::unique_ptr<IssuerKeys> bearer_;
  LeaseBook leases_;
  base::AsyncSharedMutex revokeMu_;
  std::map<std::string, uint64_t, std::less<>> revoked_;  // guarded by revokeMu_
  std::atomic<std::weak_ptr<Renewer>> leaser_;            // the Leaser owns the registrar
  RegistrarParts parts_;
  // Every REGISTER and background job: Stop refuses new ones, waits for the rest, then ends
  // the scope's context.
  base::TaskScope life_;
};

// Builds the registrar and loads every stored binding into its cache (within 60 s). The one
// failure: "registrar: load bindings: %w".
boost::asio::awaitable<base::Result<std::shared_ptr<Registrar>>> New(Options opts);

template <class Pred>
boost::asio::awaitable<std::vector<model::Binding>> Registrar::evict(Pred pred) {
  std::vector<model::Binding> managed;
  for (auto& b : bs_->bindings().all()) {
    if (!pred(b)) continue;
    {
      auto u = co_await aorLocks().lock(aorKey(b.TenantID, b.AOR));
      co_await bs_->evictCached(b.Key);
    }
    leases_.forget(b.Key);
    if (b.Managed) managed.push_back(std::move(b));
  }
  co_return managed;
}

}  // namespace zuv::registrar
