// The Server: construction, the route table and router, authentication, the JSON envelope
// and the shared answers.

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "base/async/panic.h"
#include "base/encoding/rfc3339.h"
#include "base/fmt.h"
#include "base/json/json.h"
#include "base/netip/netip.h"
#include "zuv/api/api.h"
#include "zuv/api/router.h"

namespace zuv::api {

// Answers HTTP requests under /api/v1 by turning one route table into a router. A request first
// matches a path and method, then passes the tenant key or operator token check, then has its body
// read if the route takes one, and only then reaches its handler. Handlers fill their request
// structs through Describe and decodeBody, and answer through writeJSON or writeError, so
// successes and failures share the same headers and trailing newline. Helpers that return false or
// an empty optional have already written the answer, so the caller must stop there. The Server
// must be owned by a shared_ptr, because the route closures keep it alive.
bool validHostName(std::string_view h) {
  // ^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (h.empty() || !alnum(h.front()) || !alnum(h.back())) return false;
  return std::all_of(h.begin(), h.end(), [&](char c) { return alnum(c) || c == '.' || c == '-'; });
}

bool validHost(std::string_view canonical) {
  // An address is settled here, since an IPv6 text such as "::1" would fail the host name rule on
  // its colons. One with a zone, such as "fe80::1%eth0", is refused and never retried as a name.
  if (auto a = base::netip::ParseAddr(canonical)) return a->Zone().empty();
  return validHostName(canonical);
}

std::string formatTime(model::Time t) {
  // A default-constructed time stands for "not set" and is written as year 1. Formatted normally
  // it would read as 1970, the epoch of the clock.
  if (t == model::Time{}) return "0001-01-01T00:00:00Z";
  return base::FormatRFC3339Nano(t);
}

model::Bytes hashAPIKey(std::string_view key) {
  // SHA-256 yields 32 bytes and EVP_Digest writes straight into this buffer, so the size has to
  // match the digest. The result is raw bytes, not hex.
  model::Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(key.data(), key.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

void writeJSON(Response& resp, int status, std::string json) {
  resp.SetHeader("Content-Type", "application/json");
  // Answers can carry secrets, such as the new key from bootstrap, so no cache may keep them.
  resp.SetHeader("Cache-Control", "no-store");
  resp.Status = status;
  // Each JSON body ends in one newline, which also counts towards Content-Length.
  json += '\n';
  resp.Body = std::move(json);
}

void writeError(Response& resp, int status, std::string_view message) {
  base::json::Writer w;
  // The writer escapes the message, so text echoed from a request, such as unknown field "extra",
  // can't break the JSON.
  w.BeginObject().Key("error").String(message).EndObject();
  writeJSON(resp, status, w.str());
}

// ---- request bodies

void CreateAppRequest::Describe(Fields& f) {
  // These names are the whole accepted vocabulary: decoding refuses a member that isn't added here
  // as an unknown field. A new field therefore needs a line here as well as a struct member.
  f.Add("platform", Platform);
  f.Add("bundle_id", BundleID);
  f.Add("apns_team_id", APNsTeamID);
  f.Add("apns_key_id", APNsKeyID);
  f.Add("apns_key_pem", APNsKeyPEM);
  f.Add("apns_environment", APNsEnvironment);
  f.Add("fcm_project_id", FCMProjectID);
  f.Add("fcm_project_number", FCMProjectNumber);
  f.Add("fcm_service_account_json", FCMServiceAccountJSON);
  f.Add("vapid_subject", VAPIDSubject);
  f.Add("vapid_private_key_pem", VAPIDPrivateKeyPEM);
  f.Add("delivery_mode", DeliveryMode);
  f.Add("managed_refresh_push", ManagedRefreshPush);
}

// A patch can name just these four. Sending platform or bundle_id fails as an unknown field
// instead of being silently ignored.
void PatchAppRequest::Describe(Fields& f) {
  f.Add("delivery_mode", DeliveryMode);
  f.Add("managed_refresh_push", ManagedRefreshPush);
  f.Add("vapid_subject", VAPIDSubject);
  f.Add("vapid_private_key_pem", VAPIDPrivateKeyPEM);
}

void KamailioRequest::Describe(Fields& f) {
  f.Add("driver", Driver);
  f.Add("host", Host);
  f.Add("port", Port);
  f.Add("user", User);
  f.Add("password", Password);
  f.Add("database", Database);
  f.Add("tls", TLS);
  f.Add("use_domain", UseDomain);
  f.Add("subscriber_table", SubscriberTable);
  f.Add("username_column", UsernameColumn);
  f.Add("domain_column", DomainColumn);
  f.Add("password_column", PasswordColumn);
  f.Add("ha1_column", HA1Column);
  f.Add("domain_table", DomainTable);
  f.Add("domain_table_column", DomainTableColumn);
}

void BearerRequest::Describe(Fields& f) {
  f.Add("issuer", Issuer);
  f.Add("audience", Audience);
  f.Add("jwks_url", JWKSURL);
}

namespace {

// The members an upstream's create and patch bodies share; the two differ only in which of
// them are optional.
template <class R>
void describeUpstream(Fields& f, R& r) {
  // Add picks its decoding from the member's type, so the same line serves a required field in one
  // struct and an optional one in the other. A field added here must exist in both structs.
  f.Add("name", r.Name);
  f.Add("host", r.Host);
  f.Add("port", r.Port);
  f.Add("transport", r.Transport);
  f.Add("max_expires", r.MaxExpires);
  f.Add("invite_source_cidrs", r.InviteSourceCIDRs);
  f.Add("strict_path", r.StrictPath);
  f.Add("contact_strategy", r.ContactStrategy);
  f.Add("keepalive_seconds", r.KeepaliveSeconds);
  f.Add("realm", r.Realm);
  f.Add("mode", r.Mode);
  f.Add("managed_registration", r.ManagedRegistration);
  f.Add("user_source", r.UserSource);
  f.Add("kamailio", r.Kamailio);
  f.Add("app_auth", r.AppAuth);
  f.Add("bearer", r.Bearer);
}

}  // namespace

// A snapshot's upstream starts from this same list, so a field added to it also becomes valid in a
// config sync.
void CreateUpstreamRequest::Describe(Fields& f) { describeUpstream(f, *this); }

void PatchUpstreamRequest::Describe(Fields& f) { describeUpstream(f, *this); }

void CreateUserRequest::Describe(Fields& f) {
  f.Add("username", Username);
  f.Add("auth_username", AuthUsername);
  f.Add("password", Password);
  f.Add("enabled", Enabled);
}

// There is no username here, so a patch that tries to rename a user is refused as having an
// unknown field.
void PatchUserRequest::Describe(Fields& f) {
  f.Add("password", Password);
  f.Add("enabled", Enabled);
  f.Add("auth_username", AuthUsername);
}

void RevocationRequest::Describe(Fields& f) {
  f.Add("username", Username);
  f.Add("domain", Domain);
}

// ---- the server

namespace {

// Runs inside the initializer list because vault_ is built from a value and can't start out empty.
// The store is a pointer, so its check can wait for the constructor body.
secrets::Vault requireVault(const std::optional<secrets::Vault>& v) {
  if (!v) base::Panic("api: the vault is required");
  return *v;
}

}  // namespace

// Optional parts get a working default where there is one: the default logger, the registrar as
// the source of bans, and a flow check that answers false. Hooks without a default stay empty and
// are tested where they are used.
Server::Server(Options o)
    : store_(std::move(o.Store)),
      vault_(requireVault(o.Vault)),
      reg_(std::move(o.Registrar)),
      log_(o.Logger.handler() ? o.Logger : base::log::Default()),
      clock_(std::move(o.Clock)),
      operatorToken_(std::move(o.OperatorToken)),
      reloadCert_(std::move(o.ReloadCert)),
      upstreamsChanged_(std::move(o.UpstreamsChanged)),
      appsChanged_(std::move(o.AppsChanged)),
      bans_(o.Bans ? std::move(o.Bans) : std::shared_ptr<RegisterBans>(reg_)),
      flowAlive_(o.FlowAlive ? std::move(o.FlowAlive)
                             : [](std::string_view, std::string_view) { return false; }),
      checkKamailio_(std::move(o.CheckKamailio)),
      testPusher_(std::move(o.TestPusher)) {
  if (!store_) base::Panic("api: the store is required");
  // With neither a clock nor an executor, clock_ stays null, and detachedBudget then falls back to
  // the steady clock.
  if (!clock_ && o.Executor) clock_ = clock::NewRealClock(*o.Executor);
}

// Shared ownership is required, not a convenience: Handler calls shared_from_this, which throws
// for a Server that no shared_ptr owns.
std::shared_ptr<Server> New(Options o) { return std::make_shared<Server>(std::move(o)); }

std::vector<Server::Route> Server::routes() const {
  // The bodies the handlers decode: 1 MiB, the whole tenant of a sync 16 MiB.
  constexpr int64_t kBody = 1 << 20, kSync = 16 << 20;
  // Each row sets one of the two handler pointers: the first for operator or open routes, the
  // second for routes that need a tenant. A row without a size never has its body read before the
  // handler. A row of the first kind with a size also needs its action text, which completes the
  // 403 message if no token is configured. The size for config/sync must agree with the limit its
  // handler decodes with.
  return {
      {"POST", "/api/v1/bootstrap", &Server::bootstrap, nullptr, kBody, "bootstrap"},
      {"POST", "/api/v1/tls/reload", &Server::reloadTLS, nullptr},
      {"GET", "/api/v1/register-bans", &Server::listRegisterBans, nullptr},
      {"DELETE", "/api/v1/register-bans/{source}", &Server::liftRegisterBan, nullptr},
      {"GET", "/api/v1/tenant", nullptr, &Server::getTenant},
      {"POST", "/api/v1/apps", nullptr, &Server::createApp, kBody},
      {"GET", "/api/v1/apps", nullptr, &Server::listApps},
      {"PATCH", "/api/v1/apps/{id}", nullptr, &Server::patchApp, kBody},
      {"GET", "/api/v1/apps/{id}/vapid-key", nullptr, &Server::getVAPIDKey},
      {"POST", "/api/v1/upstreams", nullptr, &Server::createUpstream, kBody},
      {"GET", "/api/v1/upstreams", nullptr, &Server::listUpstreams},
      {"PATCH", "/api/v1/upstreams/{id}", nullptr, &Server::patchUpstream, kBody},
      {"DELETE", "/api/v1/upstreams/{id}", nullptr, &Server::deleteUpstream},
      {"POST", "/api/v1/upstreams/{id}/users", nullptr, &Server::createUser, kBody},
      {"GET", "/api/v1/upstreams/{id}/users", nullptr, &Server::listUsers},
      {"POST", "/api/v1/upstreams/{id}/revocations", nullptr, &Server::revoke, kBody},
      {"PATCH", "/api/v1/users/{id}", nullptr, &Server::patchUser, kBody},
      {"DELETE", "/api/v1/users/{id}", nullptr, &Server::deleteUser},
      {"GET", "/api/v1/bindings", nullptr, &Server::listBindings},
      {"DELETE", "/api/v1/bindings/{key}", nullptr, &Server::deleteBinding},
      {"POST", "/api/v1/bindings/{key}/test-push", nullptr, &Server::testPush},
      {"GET", "/api/v1/push-events", nullptr, &Server::listPushEvents},
      {"POST", "/api/v1/config/sync", nullptr, &Server::syncConfig, kSync},
      {"GET", "/api/v1/config/export", nullptr, &Server::exportConfig},
  };
}

api::Handler Server::Handler() {
  auto router = std::make_shared<Router>();
  // Each closure holds this pointer, so the Server lives as long as the returned handler does.
  auto self = shared_from_this();
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> methods;
  for (const auto& r : routes()) {
    if (r.plain) {
      auto h = r.plain;
      router->Handle(r.method + " " + r.path,
                     [self, h, body = r.body, action = r.action](
                         Request& req, Response& resp) -> Awaitable<void> {
                       // The token is checked before the read, so a refused request costs none of
                       // its body. Routes without a body skip this step and leave the check to
                       // their handler.
                       if (body > 0) {
                         // The handler checks again; on this pass it writes nothing.
                         if (!self->operatorCheck(req, resp, action)) co_return;
                         // A failed read ends the request here, and the handler never sees a
                         // partial body.
                         if (!co_await req.ReadBody(body)) co_return;
                       }
                       co_await ((*self).*h)(req, resp);
                     });
    } else {
      auto h = r.tenant;
      router->Handle(r.method + " " + r.path,
                     [self, h, body = r.body](Request& req, Response& resp) -> Awaitable<void> {
                       co_await self->auth(h, req, resp, body);
                     });
    }
    // Must come before the lookup below, which creates the entry. It records a path once even if
    // several methods share it, so its 405 fallback is registered once.
    if (!methods.contains(r.path)) order.push_back(r.path);
    auto& m = methods[r.path];
    m.push_back(r.method);
    // GET handlers also serve HEAD, so Allow has to name both.
    if (r.method == "GET") m.push_back("HEAD");
  }
  for (const auto& path : order) {
    auto m = methods[path];
    // Sorting makes Allow independent of the table's order. For /api/v1/apps the table gives POST,
    // GET, HEAD, and the header reads "GET, HEAD, POST".
    std::sort(m.begin(), m.end());
    std::string allow;
    for (const auto& x : m) allow += (allow.empty() ? "" : ", ") + x;
    // Registered without a method, this entry catches whatever the method entries for the same
    // path didn't take. It runs before any authentication.
    router->Handle(path, [allow](Request&, Response& resp) -> Awaitable<void> {
      resp.SetHeader("Allow", allow);
      writeError(resp, 405, "method not allowed");
      co_return;
    });
  }
  // The last resort for paths that match no route, also reached without authentication.
  router->Handle("/", [](Request&, Response& resp) -> Awaitable<void> {
    writeError(resp, 404, "not found");
    co_return;
  });
  return [router](Request& req, Response& resp) -> Awaitable<void> {
    co_await router->Serve(req, resp);
  };
}

namespace {

// A missing header, a malformed one and an unknown key get the same answer, so the caller can't
// tell which it was.
void unauthorized(Response& resp) {
  resp.SetHeader("WWW-Authenticate", "Bearer");
  writeError(resp, 401, "missing or unknown API key");
}

}  // namespace

Awaitable<void> Server::auth(TenantHandler h, Request& req, Response& resp, int64_t body) {
  std::string_view v = req.HeaderValue("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  // The scheme is matched with exact case and one space. In "Bearer  key" the second space becomes
  // part of the key, whose hash then finds no tenant. A bare "Bearer " is refused without asking
  // the store.
  if (!v.starts_with(kPrefix) || v.size() == kPrefix.size()) {
    unauthorized(resp);
    co_return;
  }
  auto tenant =
      co_await store_->FindTenantByAPIKeyHash(req.Ctx, hashAPIKey(v.substr(kPrefix.size())));
  if (!tenant) {
    // Only a clean "not found" means a bad key. Any other store error is a 500, so clients don't
    // discard good keys during an outage.
    if (base::Is(tenant.error(), store::ErrNotFound)) {
      unauthorized(resp);
    } else {
      internalError(resp, req, "", tenant.error());
    }
    co_return;
  }
  // The tenant is known by now, so an unauthenticated caller can't make the server read a large
  // body.
  if (body > 0 && !co_await req.ReadBody(body)) co_return;
  co_await ((*this).*h)(req, resp, *tenant);
}

bool Server::operatorCheck(const Request& req, Response& resp, std::string_view action) const {
  // This test must stay ahead of the comparison: with an empty token, the header "Bootstrap "
  // followed by nothing would have equal length and compare as a match.
  if (operatorToken_.empty()) {
    writeError(resp, 403, "set ZUV_BOOTSTRAP_TOKEN to " + std::string(action));
    return false;
  }
  std::string_view v = req.HeaderValue("Authorization");
  constexpr std::string_view kPrefix = "Bootstrap ";
  bool pass = false;
  if (v.starts_with(kPrefix)) {
    std::string_view given = v.substr(kPrefix.size());
    // Lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
    // sides. It takes the same time wherever the bytes differ, unlike a plain comparison.
    pass = given.size() == operatorToken_.size() &&
           CRYPTO_memcmp(given.data(), operatorToken_.data(), given.size()) == 0;
  }
  if (!pass) {
    resp.SetHeader("WWW-Authenticate", "Bootstrap");
    writeError(resp, 401, "missing or wrong bootstrap token");
  }
  return pass;
}

bool Server::decodeBody(Request& req, Response& resp, const std::function<void(Fields&)>& describe,
                        bool allowEmpty, int64_t limit) const {
  DecodeFailure f;
  // A cut-off body that still fits the limit would otherwise be parsed as if it were whole and
  // reported as broken JSON. A longer one goes to DecodeJSON, which is given the limit too.
  if (req.BodyTruncated && static_cast<int64_t>(req.Body.size()) <= limit) {
    // The server stopped reading past its own cap, which is above every limit.
    f.kind = DecodeFailure::kTooLarge;
    f.limit = limit < 0 ? 0 : limit;
  } else {
    f = DecodeJSON(req.Body, describe, allowEmpty, limit);
  }
  if (f.kind == DecodeFailure::kNone) return true;
  // Oversized bodies also answer 400, with the size limit in the message.
  writeError(resp, 400, "invalid JSON body: " + jsonError(f));
  return false;
}

void Server::internalError(Response& resp, const Request& req, std::string_view tenantID,
                           const base::Error& err) const {
  // The error's own text goes to the log alone; the client gets a fixed sentence, since store
  // errors can hold internal details.
  log_.Error("api request failed",
             {base::log::String("method", req.Method), base::log::String("route", req.Pattern),
              base::log::String("tenant", tenantID), base::log::Err(err)});
  writeError(resp, 500, "internal error");
}

std::optional<int64_t> Server::queryLimit(const Request& req, Response& resp) const {
  std::string v = req.Query("limit");
  // A missing limit and an empty one both mean 100.
  if (v.empty()) return 100;
  std::string_view s = v;
  // from_chars doesn't accept a plus sign, so one is removed: "+5" gives 5. A lone "+" leaves
  // nothing and is caught by the empty test below.
  if (s.front() == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Comparing end with the end of the text refuses trailing characters, as in "10x". A number too
  // large for 64 bits sets ec. 1 and 1000 are both accepted.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n < 1 || n > 1000) {
    writeError(resp, 400, base::Sprintf("limit must be from 1 to %d", 1000));
    return std::nullopt;
  }
  return n;
}

Awaitable<void> Server::upstreamsChanged() const {
  if (upstreamsChanged_) co_await upstreamsChanged_();
}

void Server::appsChanged(std::vector<std::string> ids) const {
  // Unlike upstreamsChanged this is a plain call, so the hook runs to its end before the request
  // goes on.
  if (appsChanged_) appsChanged_(ids);
}

}  // namespace zuv::api
