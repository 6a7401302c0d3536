// Bindings (from the registrar's cache), push events and test pushes.

#include "base/json/json.h"
#include "zuv/api/api.h"

namespace zuv::api {

Awaitable<void> Server::listBindings(Request& req, Response& resp, const model::Tenant& t) {
  auto limit = queryLimit(req, resp);
  if (!limit) co_return;
  BindingPage page;
  if (reg_) page = reg_->BindingsFor(t.ID, req.Query("after"), *limit);
  base::json::Writer w;
  w.BeginObject().Key("items").BeginArray();
  for (const auto& b : page.Items) {
    w.BeginObject();
    w.Key("key").String(b.Key);
    w.Key("app_id").String(b.AppID);
    w.Key("upstream_id").String(b.UpstreamID);
    w.Key("aor").String(b.AOR);
    w.Key("contact_uri").String(b.ContactURI);
    w.Key("platform").String(model::String(b.Platform));
    w.Key("provider").String(model::String(b.Provider));
    w.Key("sandbox").Bool(b.Sandbox);
    w.Key("transport").String(b.Transport);
    w.Key("remote_addr").String(b.RemoteAddr);
    w.Key("app_expires").String(formatTime(b.AppExpires));
    w.Key("upstream_expires").String(formatTime(b.UpstreamExpires));
    w.Key("last_register_at").String(formatTime(b.LastRegisterAt));
    if (!b.DeadReason.empty()) w.Key("dead_reason").String(b.DeadReason);
    w.Key("flow_alive").Bool(flowAlive_(b.Transport, b.RemoteAddr));
    w.EndObject();
  }
  w.EndArray().Key("next").String(page.Next).EndObject();
  writeJSON(resp, 200, w.str());
}

Awaitable<void> Server::deleteBinding(Request& req, Response& resp, const model::Tenant& t) {
  base::Result<bool> found = false;
  if (reg_) found = co_await reg_->Delete(req.Ctx, t.ID, req.PathValue("key"));
  if (!found) {
    internalError(resp, req, t.ID, found.error());
  } else if (*found) {
    resp.Status = 204;
  } else {
    writeError(resp, 404, "no such binding");
  }
}

Awaitable<void> Server::listPushEvents(Request& req, Response& resp, const model::Tenant& t) {
  auto limit = queryLimit(req, resp);
  if (!limit) co_return;
  auto events = co_await store_->ListPushEvents(req.Ctx, t.ID, *limit);
  if (!events) {
    internalError(resp, req, t.ID, events.error());
    co_return;
  }
  base::json::Writer w;
  w.BeginObject().Key("items").BeginArray();
  for (const auto& e : *events) {
    w.BeginObject();
    w.Key("id").Int(e.ID);
    w.Key("binding_key").String(e.BindingKey);
    w.Key("type").String(model::String(e.Type));
    w.Key("provider").String(model::String(e.Provider));
    w.Key("push_type").String(e.PushType);
    w.Key("status_code").Int(e.StatusCode);
    w.Key("latency_ms").Int(e.LatencyMS);
    if (!e.Error.empty()) w.Key("error").String(e.Error);
    if (!e.CallID.empty()) w.Key("call_id").String(e.CallID);
    w.Key("created_at").String(formatTime(e.CreatedAt));
    w.EndObject();
  }
  w.EndArray().EndObject();
  writeJSON(resp, 200, w.str());
}

Awaitable<void> Server::testPush(Request& req, Response& resp, const model::Tenant& t) {
  if (!testPusher_) {
    writeError(resp, 404, "not found");
    co_return;
  }
  TestPushResult r = co_await testPusher_->TestPush(req.Ctx, t.ID, req.PathValue("key"));
  if (r.Err) {
    if (base::Is(r.Err, ErrNoSuchBinding)) {
      writeError(resp, 404, "no such binding");
    } else if (base::Is(r.Err, ErrNoSilentPush)) {
      writeError(resp, 409,
                 "the binding has no push token that takes a silent push: no push parameters, a "
                 "dead token, or no remote token on iOS");
    } else if (base::Is(r.Err, ErrCallPushLimit)) {
      writeError(resp, 429, "the binding reached call_push_rate_per_binding");
    } else {
      internalError(resp, req, t.ID, r.Err);
    }
    co_return;
  }
  const push::Result& p = r.Result;
  std::string result = p.TokenDead() ? "dead" : p.Err ? "error" : "ok";
  base::json::Writer w;
  w.BeginObject();
  w.Key("result").String(result);
  w.Key("status_code").Int(p.StatusCode);
  if (!p.PushType.empty()) w.Key("push_type").String(p.PushType);
  if (p.Err) w.Key("error").String(p.Err.Text());
  w.EndObject();
  writeJSON(resp, 200, w.str());
}

}  // namespace zuv::api
