// The REGISTER entry: the stop bracket, the fixed sequence of checks, the dispatch, and
// the registrar's answers.

#include "zuv/registrar/register.h"

#include "base/fmt.h"
#include "base/strings.h"
#include "lumek/sip/server_transaction.h"
#include "zuv/kamailio/kamailio.h"
#include "zuv/registrar/limiter.h"
#include "zuv/sipcore/sipcore.h"
#include "zuv/store/store.h"

namespace zuv::registrar {

namespace log = base::log;
namespace sip = lumek::sip;
using boost::asio::awaitable;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<sip::Response> withRetryAfter(std::shared_ptr<sip::Response> res, int secs) {
  // Changes the given response and hands the same one back, so it may only wrap a response that
  // was just built, as its callers do.
  res->AppendHeader(sip::NewHeader("Retry-After", std::to_string(secs)));
  return res;
}

std::shared_ptr<sip::Response> answer(const sip::Request& req, int status,
                                      std::string_view reason) {
  return sip::NewResponseFromRequest(req, status, std::string(reason), std::nullopt);
}

}  // namespace

// req is copied into the base, not moved, because RequestLogger reads it in the same initializer.
RegisterHandling::RegisterHandling(Registrar& r, std::shared_ptr<sip::Request> req,
                                   std::shared_ptr<sip::ServerTransaction> tx)
    : Handling(&r.parts_, req, sipcore::RequestLogger(r.log_, *req)), r(r), tx(std::move(tx)) {}

// ---- answers ----

void RegisterHandling::respond(std::shared_ptr<sip::Response> res) {
  // An empty optional means that nothing was sent yet; otherwise it holds the outcome, with a set
  // error for a failed send. res is passed as a copy of the pointer because the task below may
  // still need it.
  if (std::optional<base::Error> sent = tx->TryRespondNow(res)) {
    if (*sent) log.Warn("register response not sent", {log::Err(*sent)});
    return;
  }
  // A transaction that must be awaited: sent from a task of its own.
  base::Spawn(r.ex_,
              [](std::shared_ptr<sip::ServerTransaction> tx, std::shared_ptr<sip::Response> res,
                 log::Logger l) -> awaitable<void> {
                // The task gets tx, res and the logger as parameters, not captures: the lambda is
                // gone once Spawn returns, while parameters live in the coroutine's frame. The
                // handling itself may have ended by then.
                if (base::Error err = co_await tx->Respond(std::move(res))) {
                  l.Warn("register response not sent", {log::Err(err)});
                }
              }(tx, std::move(res), log));
}

std::shared_ptr<sip::Response> RegisterHandling::own(int status, std::string_view reason) {
  return sipcore::Response{status, std::string(reason)}.ToTagged(*req, sipcore::NewTag());
}

// Like the other answering helpers, this counts the outcome and sends the response, so the caller
// has to stop afterwards.
void RegisterHandling::reply(int status, std::string_view reason) {
  r.metrics_.CountRegistration("rejected");
  respond(answer(*req, status, reason));
}

void RegisterHandling::accept(std::shared_ptr<sip::Response> res) {
  r.metrics_.CountRegistration("ok");
  respond(std::move(res));
}

void RegisterHandling::unavailable() {
  r.metrics_.CountRegistration("rejected");
  respond(withRetryAfter(answer(*req, 500, "Server Internal Error"), 5));
}

void RegisterHandling::rejectRateLimited() {
  r.metrics_.CountRegistration("rejected");
  respond(withRetryAfter(answer(*req, 503, "Service Unavailable"), 5));
}

void RegisterHandling::rejectStopping() { rejectRateLimited(); }

void RegisterHandling::replyPushNotSupported() {
  r.metrics_.CountRegistration("rejected");
  auto res = answer(*req, 555, "Push Notification Service Not Supported");
  res->AppendHeader(sip::NewHeader("Feature-Caps", pn::ServedFeatureCaps()));
  respond(std::move(res));
}

void RegisterHandling::replySubscriptionRefused() {
  r.metrics_.CountRegistration("rejected");
  auto res = answer(*req, 400, "Bad Push Parameters");
  res->AppendHeader(sip::NewHeader("Warning", "399 zuv \"push subscription host not allowed\""));
  respond(std::move(res));
}

void RegisterHandling::upstreamFailed(const base::Error& err) {
  log.Warn("upstream register failed", {log::Err(err)});
  r.metrics_.CountRegistration("upstream_error");
  // A transport error asks the app to try again after 5 s; any other failure is reported as a 504
  // without a Retry-After.
  if (base::Is(err, upstream::ErrTransport)) {
    respond(withRetryAfter(answer(*req, 500, "Server Internal Error"), 5));
  } else {
    respond(answer(*req, 504, "Server Time-out"));
  }
}

void RegisterHandling::relayRefusal(std::shared_ptr<sip::Response> res) {
  countAuthFailure(*res, "pbx_refused");
  // In SIP a 503 speaks for the server that sends it, so relaying the PBX's would tell the app
  // that this registrar is out of service. The PBX's 408 becomes 504 and its 503 becomes 500.
  if (res->StatusCode == 408 || res->StatusCode == 503) {
    // The status is changed on a clone, which leaves the response received from the PBX as it was.
    auto out = res->Clone();
    if (res->StatusCode == 408) {
      out->StatusCode = 504;
      out->Reason = "Server Time-out";
    } else {
      out->StatusCode = 500;
      out->Reason = "Server Internal Error";
    }
    r.metrics_.CountRegistration("upstream_error");
    respond(std::move(out));
    return;
  }
  // Other refusals go through unchanged. A 401 has to, since the app needs the PBX's challenge to
  // authenticate.
  respond(std::move(res));
}

void RegisterHandling::removeFailed(std::string_view key, const base::Error& err) {
  log.Error("binding not removed", {log::String("binding", key), log::Err(err)});
  r.metrics_.CountRegistration("rejected");
  respond(withRetryAfter(answer(*req, 500, "Server Internal Error"), 5));
}

// Asks for a retry after 1 s, not the 5 s of removeFailed.
void RegisterHandling::retryLater(const base::Error& err) {
  log.Warn("register retried", {log::Err("reason", err)});
  r.metrics_.CountRegistration("rejected");
  respond(withRetryAfter(answer(*req, 500, "Server Internal Error"), 1));
}

// ---- the entry ----

awaitable<void> Registrar::HandleRegister(std::shared_ptr<sip::Request> req,
                                          std::shared_ptr<sip::ServerTransaction> tx) {
  // A request from another side is left without an answer here.
  if (sipcore::SideOf(*req) != sipcore::SideApp) co_return;
  RegisterHandling h(*this, std::move(req), std::move(tx));
  // The handling is built before this, so a registrar that is stopping can still answer with a
  // 503. The entry stays held until the coroutine ends.
  base::TaskScope::Entry in = life_.Enter();
  if (!in) {
    h.rejectStopping();
    co_return;
  }
  // The 20 s cover the whole handling, store and PBX included, and derive from the registrar's own
  // context, so they end with it.
  auto [ctx, cancel] = clock::WithTimeout(life_.ctx(), *clock_, 20s);
  co_await h.run(ctx);
}

// Runs the checks in a fixed order and then picks one path. A step that yields nothing or returns
// true has already answered, so run just returns.
awaitable<void> RegisterHandling::run(base::Context ctx) {
  source = limiterKey(req->Source());
  // The limit comes first, so a flood from one source costs neither store lookups nor PBX traffic.
  if (!r.limiter_.allow(source)) {
    rejectRateLimited();
    co_return;
  }
  if (refuseUnrelayable()) co_return;
  auto up = co_await findUpstream(ctx);
  if (!up) co_return;
  // Must precede upstreamAORof, which uses the To header without checking it; contacts() has
  // refused a request without one.
  auto cs = contacts();
  if (!cs) co_return;
  auto a = upstreamAORof(*up);
  if (!a) co_return;
  if (refuseBanned(a->upstreamID, a->uri)) co_return;
  if (up->Mode == model::Mode::kManaged) {
    co_await managed(ctx, *up, *a, std::move(*cs));
    co_return;
  }
  bool wildcard = false;
  for (const auto& c : *cs) wildcard = wildcard || c->Address.Wildcard;
  if (wildcard) {
    // The contact count goes along so that a wildcard next to other contacts can be refused.
    co_await unregisterAll(ctx, *up, *a, cs->size());
  } else if (cs->size() > 1) {
    reply(400, "Too Many Contacts");
  } else if (cs->size() == 1) {
    // up may be moved because nothing reads it afterwards; a holds its own copy of the upstream's
    // ID.
    co_await passthrough(ctx, std::move(*up), *a, cs->front());
  } else {
    co_await query(ctx, *up);
  }
}

bool RegisterHandling::refuseUnrelayable() {
  auto res = sipcore::CheckMaxForwards(*req);
  // Later checks run only while no earlier one has produced a response, so the first failure
  // decides the answer.
  if (!res) res = sipcore::CheckProxyRequire(*req);
  if (!res) res = sipcore::CheckPushParamsInRequestURI(*req);
  if (!res) return false;
  r.metrics_.CountRegistration("rejected");
  respond(std::move(res));
  return true;
}

awaitable<std::optional<model::Upstream>> RegisterHandling::findUpstream(base::Context ctx) {
  std::string host = model::CanonicalHost(req->Recipient.Host);
  auto up = co_await r.store_->GetUpstreamByHost(ctx, host);
  if (up) co_return std::move(*up);
  // Only a host that the store does not know falls through to the domain claims. Any other store
  // error ends in a 500, so a failing store is not mistaken for an unknown domain.
  if (base::Is(up.error(), store::ErrNotFound)) co_return co_await claimedUpstream(ctx, host);
  log.Error("upstream lookup failed", {log::Err(up.error())});
  reply(500, "Server Internal Error");
  co_return std::nullopt;
}

awaitable<std::optional<model::Upstream>> RegisterHandling::claimedUpstream(base::Context ctx,
                                                                            std::string host) {
  if (!r.fed_) {
    reply(404, "Unknown Domain");
    co_return std::nullopt;
  }
  auto id = r.fed_->Claim(host);
  if (!id) {
    const base::Error& err = id.error();
    // An unclaimed domain gets a final 404; a tie or another claim error gets a 500 with
    // Retry-After, as it may pass.
    if (base::Is(err, kamailio::ErrUnclaimed)) {
      reply(404, "Unknown Domain");
    } else if (const auto* tie = base::As<kamailio::TiedError>(err)) {
      // The limiter is keyed by host, so repeated registrations for one tied domain don't flood
      // the log, and a tie on another domain has a key of its own.
      if (r.warns_.allow("tie|" + host)) {
        std::string ids;
        for (const auto& id : tie->UpstreamIDs) ids += (ids.empty() ? "" : ", ") + id;
        log.Warn("upstreams claim the same domain",
                 {log::String("upstreams", ids), log::String("domain", host)});
      }
      unavailable();
    } else {
      unavailable();
    }
    co_return std::nullopt;
  }
  auto up = co_await r.store_->GetUpstreamByID(ctx, *id);
  // The domain is claimed, so a failure to load its upstream, even a missing row, counts as
  // temporary and not as an unknown domain.
  if (!up) {
    log.Error("upstream lookup failed", {log::Err(up.error())});
    unavailable();
    co_return std::nullopt;
  }
  co_return std::move(*up);
}

std::optional<std::vector<std::shared_ptr<sip::ContactHeader>>> RegisterHandling::contacts() {
  const sip::ToHeader* to = req->To();
  if (!to) {
    reply(400, "Missing To");
    return std::nullopt;
  }
  if (to->Address.User.empty()) {
    reply(400, "Missing To User");
    return std::nullopt;
  }
  std::vector<std::shared_ptr<sip::ContactHeader>> out;
  for (const auto& h : req->GetHeaders("Contact")) {
    // Contact headers of another type are skipped. An empty list is a valid result, which run
    // treats as a query, whereas nullopt means that the request was answered.
    if (auto c = std::dynamic_pointer_cast<sip::ContactHeader>(h)) out.push_back(std::move(c));
  }
  return out;
}

std::optional<UpstreamAOR> RegisterHandling::upstreamAORof(const model::Upstream& up) {
  // Relies on contacts() having found a To header; there is no check here.
  const sip::ToHeader* to = req->To();
  auto aorText = model::AOR(to->Address.User, to->Address.Host);
  if (!aorText) {
    reply(400, "Bad Request");
    return std::nullopt;
  }
  return UpstreamAOR{up.ID, std::move(*aorText)};
}

awaitable<void> RegisterHandling::unregisterAll(base::Context ctx, const model::Upstream& up,
                                                const UpstreamAOR& a, size_t n) {
  auto expires = headerInt(*req, "Expires");
  // A wildcard must stand alone and carry "Expires: 0". With "Expires: 3600", or without the
  // header, the answer is 400 and the PBX is not asked.
  if (n > 1 || !expires || *expires != 0) {
    reply(400, "Invalid Wildcard");
    co_return;
  }
  upstream::RegisterInput in;
  in.Request = req;
  in.Upstream = up;
  in.Wildcard = true;
  // The PBX is asked first: if it refuses or can't be reached, the local bindings stay as they
  // are.
  auto res = co_await relayed(ctx, std::move(in));
  if (!res) co_return;
  // Locked only after the PBX has answered, so its reply time doesn't block others on this AOR.
  // removeLocked below runs under this lock.
  auto u = co_await r.aorLocks().lockCtx(ctx, aorKey(up.TenantID, a.uri));
  if (!u) {
    retryLater(u.error());
    co_return;
  }
  for (const auto& b : r.byUpstreamAOR(up.TenantID, a.upstreamID, a.uri)) {
    // The first failure stops the loop. Bindings removed before it stay removed, and the app's
    // next try deals with the rest.
    if (base::Error err = co_await r.removeLocked(ctx, b.Key)) {
      removeFailed(b.Key, err);
      co_return;
    }
    // The lease is dropped only after its binding has gone, so a failed removal keeps both.
    r.leases_.forget(b.Key);
  }
  accept(res->Response);
}

awaitable<void> RegisterHandling::query(base::Context ctx, const model::Upstream& up) {
  upstream::RegisterInput in;
  in.Request = req;
  in.Upstream = up;
  // A query takes no AOR lock and changes no binding here; it passes the PBX's answer on.
  in.Query = true;
  if (auto res = co_await relayed(ctx, std::move(in))) accept(res->Response);
}

awaitable<std::optional<upstream::RegisterResult>> RegisterHandling::relayed(
    base::Context ctx, upstream::RegisterInput in) {
  auto res = co_await r.fwd_->Register(ctx, std::move(in));
  if (!res) {
    upstreamFailed(res.error());
    co_return std::nullopt;
  }
  // Counted before the status is judged, so refusals are included. On success the caller still has
  // to answer the app.
  r.metrics_.CountUpstreamResponse("REGISTER", res->Response->StatusCode);
  if (!res->Response->IsSuccess()) {
    relayRefusal(res->Response);
    co_return std::nullopt;
  }
  co_return std::move(*res);
}

awaitable<void> RegisterHandling::passthrough(base::Context ctx, model::Upstream up,
                                              const UpstreamAOR& a,
                                              std::shared_ptr<sip::ContactHeader> c) {
  // The lock covers the making of the plan and is given back before the steps that follow, so they
  // don't start with the AOR locked.
  auto u = co_await r.aorLocks().lock(aorKey(up.TenantID, a.uri));
  // The plan takes the upstream over, and is made in place.
  Registration plan;
  const bool made = co_await newRegistration(ctx, plan, std::move(up), a, std::move(c));
  u.unlock();
  if (!made) co_return;
  // A query that carries push parameters and asks for a nonzero lifetime is answered by
  // answerQuery and doesn't reach registerAt.
  if (plan.params.Query && plan.hasPush && plan.requested != 0) {
    co_await answerQuery(ctx, plan);
    co_return;
  }
  // plan.version is passed on because the lock has been released since the plan was made. A true
  // result means that the registration has to be undone at the PBX.
  if (co_await registerAt(ctx, plan, plan.version.value)) co_await undoAtPBX(plan);
}

}  // namespace zuv::registrar
