// The operator's endpoints (bootstrap, certificate reload, REGISTER bans) and the tenant's
// view of itself.

#include "base/json/json.h"
#include "zuv/api/api.h"

namespace zuv::api {

// Creates the first tenant and its API key; once the store holds a tenant, the answer is 409. The
// body is optional, and an empty name becomes "default".
Awaitable<void> Server::bootstrap(Request& req, Response& resp) {
  if (!operatorCheck(req, resp, "bootstrap")) co_return;
  BootstrapRequest body;
  if (!decodeOptional(req, resp, body)) co_return;
  if (body.Name.empty()) body.Name = "default";

  // The lock is held from the count to the insert, until the coroutine ends; without it two
  // concurrent calls could both count zero tenants and both create one.
  auto guard = co_await bootstrapMu_.Lock(req.Ctx);
  if (!guard) {
    internalError(resp, req, "", guard.error());
    co_return;
  }
  auto count = co_await store_->CountTenants(req.Ctx);
  if (!count) {
    internalError(resp, req, "", count.error());
    co_return;
  }
  if (*count > 0) {
    writeError(resp, 409, "already bootstrapped");
    co_return;
  }
  model::Tenant tenant;
  // The ID comes first because the data key is made for it and the later error reports name it.
  tenant.ID = model::NewID();
  tenant.Name = body.Name;
  auto dataKey = vault_.NewDataKey(tenant.ID);
  if (!dataKey) {
    internalError(resp, req, tenant.ID, dataKey.error());
    co_return;
  }
  tenant.DataKey = std::move(*dataKey);
  // The store gets the hash, so the answer below is where the caller receives the plain key; the
  // log line names just the tenant.
  std::string key = model::RandomToken(32);
  if (auto err = co_await store_->CreateTenantWithAPIKey(req.Ctx, tenant, hashAPIKey(key))) {
    internalError(resp, req, tenant.ID, err);
    co_return;
  }
  log_.Info("bootstrapped", {base::log::String("tenant", tenant.ID)});
  base::json::Writer w;
  w.BeginObject().Key("tenant_id").String(tenant.ID).Key("api_key").String(key).EndObject();
  writeJSON(resp, 201, w.str());
}

Awaitable<void> Server::reloadTLS(Request& req, Response& resp) {
  if (!operatorCheck(req, resp, "reload the certificate")) co_return;
  if (!reloadCert_) {
    writeError(resp, 404, "not found");
    co_return;
  }
  // A failed reload answers that the old certificate stays, so the hook must leave it in place
  // whenever it returns nothing.
  auto notAfter = reloadCert_();
  if (!notAfter) {
    writeError(resp, 422, "the certificate files are not a valid pair; the old certificate stays");
    co_return;
  }
  base::json::Writer w;
  w.BeginObject().Key("not_after").String(formatTime(*notAfter)).EndObject();
  writeJSON(resp, 200, w.str());
}

Awaitable<void> Server::listRegisterBans(Request& req, Response& resp) {
  if (!operatorCheck(req, resp, "list REGISTER bans")) co_return;
  std::vector<Ban> bans;
  // Without a ban table the answer is still 200, with an empty list.
  if (bans_) bans = bans_->Bans();
  base::json::Writer w;
  w.BeginObject().Key("bans").BeginArray();
  for (const auto& b : bans) {
    w.BeginObject()
        .Key("source")
        .String(b.Source)
        .Key("banned_until")
        .String(formatTime(b.Until))
        .Key("aor")
        .String(b.AOR)
        .EndObject();
  }
  w.EndArray().EndObject();
  writeJSON(resp, 200, w.str());
}

Awaitable<void> Server::liftRegisterBan(Request& req, Response& resp) {
  if (!operatorCheck(req, resp, "lift REGISTER bans")) co_return;
  // The router has already decoded the segment, so an escaped %2F arrives as a slash and a prefix
  // length stays part of the source.
  std::string source(req.PathValue("source"));
  if (bans_ && bans_->LiftBan(source)) {
    log_.Info("register ban lifted", {base::log::String("banned_source", source)});
    resp.Status = 204;
    co_return;
  }
  writeError(resp, 404, "the source is not banned");
}

Awaitable<void> Server::getTenant(Request&, Response& resp, const model::Tenant& t) {
  base::json::Writer w;
  w.BeginObject()
      .Key("id")
      .String(t.ID)
      .Key("name")
      .String(t.Name)
      .Key("created_at")
      .String(formatTime(t.CreatedAt))
      .EndObject();
  writeJSON(resp, 200, w.str());
  // Nothing is awaited here, so this statement is what makes the function a coroutine.
  co_return;
}

}  // namespace zuv::api
