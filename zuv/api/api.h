#pragma once

// The admin API: the /api/v1 routes of operators (bootstrap token) and tenants (API key),
// their JSON bodies, and the Server that answers them through Handler.
//
//   auto srv = api::New({.Store = db, .Vault = vault, .Registrar = reg,
//                        .OperatorToken = token});
//   api::Handler h = srv->Handler();   // mounted by the admin HTTP server under /api/

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/context.h"
#include "base/async/mutex.h"
#include "base/async/spawn.h"
#include "base/error.h"
#include "base/log/log.h"
#include "zuv/api/body.h"
#include "zuv/api/http.h"
#include "zuv/api/sync_plan.h"
#include "zuv/api/sync_plan_requests.h"
#include "zuv/clock/clock.h"
#include "zuv/model/model.h"
#include "zuv/push/push.h"
#include "zuv/secrets/vault.h"
#include "zuv/store/store.h"

namespace base::json {
class Writer;
}

namespace zuv::api {

template <class T>
using Awaitable = boost::asio::awaitable<T>;

// ---- collaborators

// A REGISTER ban of the registrar.
struct Ban {
  std::string Source;  // an IPv4 address or the /64 prefix of an IPv6 address
  model::Time Until;
  std::string AOR;  // the address-of-record of the REGISTER whose failure started the ban
};

// The registrar's ban table.
class RegisterBans {
 public:
  virtual ~RegisterBans() = default;
  // The bans in force now, sorted by source.
  virtual std::vector<Ban> Bans() = 0;
  // Normalises the source and removes its ban; whether one was in force.
  virtual bool LiftBan(std::string_view source) = 0;
};

// A page of a tenant's cached bindings.
struct BindingPage {
  std::vector<model::Binding> Items;
  std::string Next;  // the last key of the page when more follow, else empty
};

// Users whose upstream and stored credential the registrar looked up, ready to be revoked.
class Revocation {
 public:
  virtual ~Revocation() = default;
  // Whether it holds any user.
  virtual bool Empty() const = 0;
};

// What the API calls of the registrar.
class Registrar : public RegisterBans {
 public:
  // Drops every cached binding of the upstream; nothing is sent to the PBX. Awaited, so that
  // the answer that follows sees the cache without them.
  virtual Awaitable<void> EvictUpstream(std::string upstreamID) = 0;
  // Drops every cached binding of the app and ends the managed registrations among them at
  // the PBX in the background.
  virtual Awaitable<void> EvictApp(std::string appID) = 0;
  // The tenant's bindings whose key sorts after `after`, in key order, at most limit.
  virtual BindingPage BindingsFor(std::string_view tenantID, std::string_view after,
                                  int64_t limit) = 0;
  // Removes the tenant's binding; whether it was there (another tenant's counts as absent).
  virtual Awaitable<base::Result<bool>> Delete(base::Context ctx, std::string_view tenantID,
                                               std::string_view key) = 0;
  // Removes the managed bindings of the user on the upstream (any domain when empty); the
  // number removed.
  virtual Awaitable<int64_t> RevokeUser(base::Context ctx, std::string_view upstreamID,
                                        std::string_view username, std::string_view domain) = 0;
  // Looks up each user's upstream and stored credential now (any domain); removes nothing.
  virtual Awaitable<std::unique_ptr<Revocation>> PrepareRevocation(
      base::Context ctx, const std::vector<model::User>& users) = 0;
  // Revokes the managed bindings of every user of the prepared revocation; the number removed.
  virtual Awaitable<int64_t> Revoke(base::Context ctx, const Revocation& r) = 0;
  // PrepareRevocation followed by Revoke.
  virtual Awaitable<int64_t> RevokeUsers(base::Context ctx,
                                         const std::vector<model::User>& users) = 0;
};

// The test push errors of the router, tested by identity.
inline const base::Error ErrNoSuchBinding = base::Error::New("router: no such binding");
inline const base::Error ErrNoSilentPush =
    base::Error::New("router: the binding has no token for a silent push");
inline const base::Error ErrCallPushLimit =
    base::Error::New("router: the binding reached its call push limit");

struct TestPushResult {
  push::Result Result;
  base::Error Err;  // one of the three above, or another failure; empty when the push went out
};

// The router's test push.
class TestPusher {
 public:
  virtual ~TestPusher() = default;
  virtual Awaitable<TestPushResult> TestPush(base::Context ctx, std::string_view tenantID,
                                             std::string_view bindingKey) = 0;
};

// ---- request and answer bodies (the records a snapshot shares are in sync_plan_requests.h)

struct BootstrapRequest {
  std::string Name;
  void Describe(Fields& f) { f.Add("name", Name); }
};

struct PatchAppRequest {
  std::optional<std::string> DeliveryMode;
  std::optional<std::string> ManagedRefreshPush;
  std::optional<std::string> VAPIDSubject;
  std::optional<std::string> VAPIDPrivateKeyPEM;
  void Describe(Fields& f);
};

struct PatchUpstreamRequest {
  std::optional<std::string> Name;
  std::optional<std::string> Host;
  std::optional<int64_t> Port;
  std::optional<std::string> Transport;
  std::optional<int64_t> MaxExpires;
  std::optional<std::vector<std::string>> InviteSourceCIDRs;
  std::optional<bool> StrictPath;
  std::optional<int64_t> KeepaliveSeconds;
  std::optional<std::string> ContactStrategy;
  std::optional<std::string> Mode;
  std::optional<std::string> Realm;
  std::optional<std::string> ManagedRegistration;
  std::optional<std::string> UserSource;
  std::optional<KamailioRequest> Kamailio;
  std::optional<std::string> AppAuth;
  std::optional<BearerRequest> Bearer;
  void Describe(Fields& f);
};

struct PatchUserRequest {
  std::optional<std::string> Password;
  std::optional<bool> Enabled;
  std::optional<std::string> AuthUsername;
  void Describe(Fields& f);
};

struct RevocationRequest {
  std::string Username;
  std::string Domain;
  void Describe(Fields& f);
};

// The error body of every failure: {"error": text}.
struct ErrorResponse {
  std::string Error;
};

// The host-name pattern of upstream, Kamailio and revocation hosts.
bool validHostName(std::string_view host);
// A canonical host that is an IP address without zone or a valid host name.
bool validHost(std::string_view canonical);

// Validation and record building shared with the configuration sync.
base::Result<model::App> appFrom(const secrets::Vault& vault, const model::Tenant& tenant,
                                 std::string appID, const CreateAppRequest& req);
base::Result<model::App> newApp(const secrets::Vault& vault, const model::Tenant& tenant,
                                CreateAppRequest req);
base::Result<model::Upstream> newUpstream(std::string_view tenantID,
                                          const CreateUpstreamRequest& req);
base::Error checkUpstream(model::Upstream& u);
base::Error refuseFixedChange(const model::Upstream& stored, const PatchUpstreamRequest& p);
base::Result<model::Upstream> patched(const model::Upstream& stored, const PatchUpstreamRequest& p,
                                      const std::optional<model::Bytes>& sealedPassword);
base::Error applyBearer(model::Upstream& u, const std::optional<std::string>& appAuth,
                        const std::optional<BearerRequest>& bearer);
base::Error setUserSource(model::Upstream& u, const CreateUpstreamRequest& req);
void applyKamailio(model::Kamailio& k, const KamailioRequest& req);
base::Error checkKamailio(const model::Kamailio& k);
base::Error checkDatabasePassword(const std::optional<std::string>& password);
base::Error patchKamailio(model::Upstream& u, const std::optional<KamailioRequest>& req,
                          const std::optional<model::Bytes>& sealedPassword);
base::Result<std::vector<std::string>> maskedCIDRs(const std::vector<std::string>& cidrs);

base::Error checkUsername(std::string_view name);
base::Error checkAuthUsername(std::string_view name);
base::Error checkPassword(std::string_view password);
base::Error checkRevocation(const model::Upstream& u, std::string_view username,
                            std::string_view domain);

// The views as the API writes them.
void writeAppView(base::json::Writer& w, const model::App& a);
void writeUpstreamView(base::json::Writer& w, const model::Upstream& u);
// RFC 3339 with the fraction only when not zero; the zero time as 0001-01-01T00:00:00Z.
std::string formatTime(model::Time t);

// The SHA-256 digest of the key's bytes, the form the store keeps.
model::Bytes hashAPIKey(std::string_view key);

// ---- the server

// The live check of Kamailio settings: the empty text when it passes, else the failing step.
using KamailioCheck = std::function<Awaitable<std::string>(
    base::Context, const model::Kamailio& settings, std::string_view password)>;

struct Options {
  std::shared_ptr<store::Store> Store;
  std::optional<secrets::Vault> Vault;
  std::shared_ptr<api::Registrar> Registrar;
  base::log::Logger Logger;  // empty: the process's default logger
  std::shared_ptr<clock::Clock> Clock;
  // Runs the real clock when Clock is empty.
  std::optional<base::Executor> Executor;
  std::string OperatorToken;  // empty: the operator routes answer 403
  // Reloads the certificate files; the new certificate's expiry. Empty: tls/reload is 404.
  std::function<base::Result<model::Time>()> ReloadCert;
  // Awaited before the answer, so that a REGISTER right after it finds what changed.
  std::function<Awaitable<void>()> UpstreamsChanged;
  std::function<void(const std::vector<std::string>& appIDs)> AppsChanged;
  std::function<bool(std::string_view transport, std::string_view remoteAddr)> FlowAlive;
  std::shared_ptr<RegisterBans> Bans;           // empty: the Registrar
  std::shared_ptr<api::TestPusher> TestPusher;  // empty: the test-push route answers 404
  KamailioCheck CheckKamailio;                  // empty: every live check fails at "connect"
};

// The Server also gives the sync planner the record builders and checks of the single-record
// endpoints (PlanServer).
class Server : public std::enable_shared_from_this<Server>, public PlanServer {
 public:
  explicit Server(Options o);

  // PlanServer.
  const secrets::Vault& vault() const override { return vault_; }
  base::Result<model::App> newApp(const model::Tenant& tenant, CreateAppRequest req) const override;
  base::Result<model::App> appFrom(const model::Tenant& tenant, std::string_view appID,
                                   const CreateAppRequest& req) const override;
  base::Result<model::Upstream> newUpstream(std::string_view tenantID,
                                            const CreateUpstreamRequest& req) const override;
  base::Result<model::Bytes> sealKamailioPassword(const model::Tenant& t,
                                                  std::string_view upstreamID,
                                                  std::string_view password) const override;
  base::Result<std::string> storedDatabasePassword(const model::Tenant& t,
                                                   const model::Upstream& u) const override;
  base::Result<model::Bytes> sealPassword(const model::Tenant& t, std::string_view userID,
                                          std::string_view password) const override;
  base::Error checkUsername(std::string_view name) const override;
  base::Error checkAuthUsername(std::string_view name) const override;

  // The request router over the 24 routes; build it once.
  api::Handler Handler();

  using TenantHandler = Awaitable<void> (Server::*)(Request&, Response&, const model::Tenant&);
  using PlainHandler = Awaitable<void> (Server::*)(Request&, Response&);

 private:
  struct Route {
    std::string method;
    std::string path;
    PlainHandler plain = nullptr;
    TenantHandler tenant = nullptr;
    // The body limit of a route that reads a body, 0 for one that reads none: the body is read
    // only once the caller has passed the route's authentication (for an operator route, the
    // check of action).
    int64_t body = 0;
    std::string action = {};
  };
  std::vector<Route> routes() const;

  // Shared steps. auth reads up to body bytes of the request's body (none for 0) once the
  // tenant is known, before the handler runs.
  Awaitable<void> auth(TenantHandler h, Request& req, Response& resp, int64_t body);
  bool operatorCheck(const Request& req, Response& resp, std::string_view action) const;
  bool decodeBody(Request& req, Response& resp, const std::function<void(Fields&)>& describe,
                  bool allowEmpty, int64_t limit) const;
  template <Describable R>
  bool decode(Request& req, Response& resp, R& target) const {
    return decodeBody(
        req, resp, [&](Fields& f) { target.Describe(f); }, false, 1 << 20);
  }
  template <Describable R>
  bool decodeOptional(Request& req, Response& resp, R& target) const {
    return decodeBody(
        req, resp, [&](Fields& f) { target.Describe(f); }, true, 1 << 20);
  }
  void internalError(Response& resp, const Request& req, std::string_view tenantID,
                     const base::Error& err) const;
  std::optional<int64_t> queryLimit(const Request& req, Response& resp) const;
  Awaitable<void> upstreamsChanged() const;
  void appsChanged(std::vector<std::string> ids) const;

  // Operator routes and the tenant's own view.
  Awaitable<void> bootstrap(Request& req, Response& resp);
  Awaitable<void> reloadTLS(Request& req, Response& resp);
  Awaitable<void> listRegisterBans(Request& req, Response& resp);
  Awaitable<void> liftRegisterBan(Request& req, Response& resp);
  Awaitable<void> getTenant(Request& req, Response& resp, const model::Tenant& t);

  // Apps.
  Awaitable<void> createApp(Request& req, Response& resp, const model::Tenant& t);
  Awaitable<void> listApps(Request& req, Response& resp, const model::Tenant& t);
  Awaitable<void> patchApp(Request& req, Response& resp, const model::Tenant& t);
  Awaitable<void> getVAPIDKey(Request& req, Response& resp, const model::Tenant& t);
  Awaitable<std::optional<model::App>> tenantApp(Request& req, Response& resp,
                                                 const model::Tenant& t);

  // Upstreams.
  Awaitable<void> createUpstream(Request& req, Response& resp, const model::Tenant& t);
  Awaitable<void> listUpstreams(Request& req, Response& resp, const model::Tenant& t);
  Awaitable<void> patchUpstream(Request& req, Response& resp, const model::Tenant& t);
  Awaitable<void> deleteUpstream(Request& req, Response& resp, const model::Tenant& t);
  Awaitable<std::optional<model::Upstream>> tenantUpstream(Request& req, Response& resp,
                                                           const model::Tenant& t);
  struct PatchedKamailio {
    bool ok = false;
    std::optional<model::Bytes> sealed;
  };
  Awaitable<PatchedKamailio> checkPatchedKamailio(Request& req, Response& resp,
                                                  const model::Tenant& t,
                                                  const PatchUpstreamRequest& p);
  Awaitable<bool> passesCheck(Request& req, Response& resp, std::string_view password,
                              const model::Kamailio& settings);
  std::optional<model::Bytes> sealDatabasePassword(Response& resp, const Request& req,
                                                   const model::Tenant& t,
                                                   std::string_view upstreamID,
                                                   std::string_view password) const;

  // Bindings, push events and test pushes.
  Awaitable<void> listBindings(Request& req, Response& resp, const model::Tenant& t);
  Awaitable<void> deleteBinding(Request& req, Response& resp, const model::Tenant& t);
  Awaitable<void> testPush(Request& req, Response& resp, const model::Tenant& t);
  Awaitable<void> listPushEvents(Request& req, Response& resp, const model::Tenant& t);

  // Users and revocations.
  Awaitable<void> createUser(Request& req, Response& resp, const model::Tenant& t);
  Awaitable<void> listUsers(Request& req, Response& resp, const model::Tenant& t);
  Awaitable<void> patchUser(Request& req, Response& resp, const model::Tenant& t);
  Awaitable<void> deleteUser(Request& req, Response& resp, const model::Tenant& t);
  Awaitable<void> revoke(Request& req, Response& resp, const model::Tenant& t);
  Awaitable<std::optional<model::Upstream>> zuvUpstream(Request& req, Response& resp,
                                                        const model::Tenant& t);
  // RevokeUser with the answer's write deadline moved past the revocation's own limits.
  Awaitable<int64_t> revokeUser(Request& req, Response& resp, std::string_view upstreamID,
                                std::string_view username, std::string_view domain);

  // Configuration sync and export.
  Awaitable<void> syncConfig(Request& req, Response& resp, const model::Tenant& t);
  Awaitable<void> exportConfig(Request& req, Response& resp, const model::Tenant& t);
  Awaitable<base::Result<SyncRun>> previewSync(base::Context ctx, const model::Tenant& t,
                                               const SyncRequest& body);
  Awaitable<bool> passSyncChecks(Response& resp, Request& req,
                                 const std::vector<SyncCheck>& checks);
  struct AppliedSync {
    SyncRun run;  // the last plan, also when the sync failed
    base::Error err;
  };
  Awaitable<AppliedSync> applySync(base::Context ctx, const model::Tenant& t,
                                   const SyncRequest& body);
  Awaitable<void> finishSync(Response& resp, Request& req, const model::Tenant& t,
                             const SyncRun& previewed, const SyncRequest& body);
  Awaitable<void> syncCommitted(base::Context ctx, const SyncRun& run, const Revocation* prepared);
  void answerSync(Response& resp, const model::Tenant& t, const SyncRun& run, bool applied) const;
  void syncFailed(Response& resp, const Request& req, const model::Tenant& t,
                  const base::Error& err) const;
  // A context that outlives the request's cancellation and ends after d on the Server's clock.
  base::ContextWithCancel detachedBudget(const base::Context& parent,
                                         std::chrono::nanoseconds d) const;

  std::shared_ptr<store::Store> store_;
  secrets::Vault vault_;
  std::shared_ptr<api::Registrar> reg_;
  base::log::Logger log_;
  std::shared_ptr<clock::Clock> clock_;
  std::string operatorToken_;
  std::function<base::Result<model::Time>()> reloadCert_;
  std::function<Awaitable<void>()> upstreamsChanged_;
  std::function<void(const std::vector<std::string>&)> appsChanged_;
  std::shared_ptr<RegisterBans> bans_;
  std::function<bool(std::string_view, std::string_view)> flowAlive_;
  KamailioCheck checkKamailio_;
  std::shared_ptr<api::TestPusher> testPusher_;
  base::AsyncMutex bootstrapMu_;
  base::AsyncMutex appsMu_;
};

// Builds the server; fields left empty get their defaults. Never fails.
std::shared_ptr<Server> New(Options o);

// The JSON envelope: Content-Type application/json, Cache-Control no-store, the status, the
// text and one newline.
void writeJSON(Response& resp, int status, std::string json);
void writeError(Response& resp, int status, std::string_view message);

}  // namespace zuv::api
