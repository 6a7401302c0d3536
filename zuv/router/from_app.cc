// Requests an app starts toward its PBX: found by the connection they came on, checked,
// record-routed on both sides with the binding's flow token, and relayed to the next hop that
// the app's upstream allows.

#include <array>

#include "base/strings.h"
#include "lumek/sip/transaction.h"
#include "zuv/router/relay.h"
#include "zuv/router/router.h"
#include "zuv/sipcore/sipcore.h"
#include "zuv/store/store.h"

namespace zuv::router {

namespace {

using namespace std::chrono_literals;
namespace lg = base::log;

// The steps that can refuse a request send their own answer, so handleFromApp just stops when one
// reports a refusal; an ACK is dropped unanswered, because SIP has no response to one. The cheap
// checks run first: the rate limit comes before the store is read, and the copy to relay is made
// once the upstream is known. The request stays as received for answering, while routes, next hop
// and Record-Route are worked out on the copy. Several of the steps also serve requests inside a
// dialog.
constexpr auto kUpstreamLookup = 5s;

// ACK is missing because countFromApp skips it. A method outside the table, such as REGISTER, is
// counted as "other", which keeps the set of metric labels fixed whatever apps send.
constexpr std::array<std::string_view, 11> kAppMethods = {
    "INVITE", "MESSAGE", "SUBSCRIBE", "OPTIONS", "REFER", "PUBLISH",
    "INFO",   "NOTIFY",  "BYE",       "UPDATE",  "PRACK"};

// Returns the table's own text and not m, so the result stays valid after the request is gone. The
// comparison is case-sensitive: "invite" gives "other".
std::string_view appMethod(std::string_view m) {
  for (auto k : kAppMethods) {
    if (k == m) return k;
  }
  return "other";
}

// The binding a request from an app speaks for: of the bindings on its connection, the one whose
// AOR is the request's From, since a softphone may register several accounts over one
// connection (the latest-registered such one; equal times: the smaller key); else the
// latest-registered binding on the connection.
std::optional<model::Binding> bindingFor(const sip::Request& req, const Registrar& reg) {
  auto latest = reg.ByFlow(req.Transport(), req.Source());
  const sip::FromHeader* f = req.From();
  if (!latest || !f) return latest;
  auto aor = model::AOR(f->Address.User, f->Address.Host);
  if (!aor || *aor == latest->AOR) return latest;
  std::optional<model::Binding> best;
  // The search stays in the tenant of the connection's latest binding, so the same AOR under
  // another tenant is not picked.
  for (auto& b : reg.ByAOR(latest->TenantID, *aor)) {
    // The same account may be registered from another device too; its binding there is no
    // candidate.
    if (!onFlow(req, b)) continue;
    // With (time 10, key "b"), (20, "z") and (20, "a") in turn, best becomes "b", then "z" as
    // later, then "a" as the smaller key at an equal time. The result does not depend on the
    // registrar's order.
    if (!best || b.LastRegisterAt > best->LastRegisterAt ||
        (b.LastRegisterAt == best->LastRegisterAt && b.Key < best->Key)) {
      best = std::move(b);
    }
  }
  return best ? best : latest;
}

}  // namespace

void Router::countFromApp(const sip::Request& req, std::string_view result) const {
  if (req.IsAck()) return;
  metrics_.CountAppRequest(appMethod(req.Method), result);
}

boost::asio::awaitable<bool> Router::refuseOverRate(const sip::Request& req,
                                                    sip::ServerTransaction& tx,
                                                    const model::Binding& b,
                                                    const lg::Logger& log) {
  // The limit is kept per binding key, so two accounts sharing one connection do not use up each
  // other's allowance.
  if (appRate_.allow(b.Key)) co_return false;
  countFromApp(req, "rate_limited");
  if (req.IsAck()) co_return true;
  auto res = sipcore::Response{503, "Service Unavailable"}.To(req);
  res->AppendHeader(sip::NewHeader("Retry-After", "1"));
  if (base::Error err = co_await tx.Respond(std::move(res))) {
    log.Warn("response not sent", {lg::Int("status", 503), lg::Err(err)});
  }
  co_return true;
}

namespace {

boost::asio::awaitable<void> respondLogged(sip::ServerTransaction& tx,
                                           std::shared_ptr<sip::Response> res,
                                           const lg::Logger& log) {
  // Read before the response is moved into Respond; the log line below still needs it.
  int status = res->StatusCode;
  base::Error err = co_await tx.Respond(std::move(res));
  // A transaction that ended before the answer went out is an ordinary race and is not logged.
  if (err && !base::Is(err, sip::ErrTransactionTerminated)) {
    log.Warn("response not sent", {lg::Int("status", status), lg::Err(err)});
  }
}

}  // namespace

boost::asio::awaitable<bool> Router::refusePushParams(const sip::Request& req,
                                                      sip::ServerTransaction& tx,
                                                      const lg::Logger& log) {
  // False means "carry on": an ACK is let through unchecked here, not dropped.
  if (req.IsAck()) co_return false;
  auto res = sipcore::CheckPushParamsInRequestURI(req);
  if (!res) co_return false;
  countFromApp(req, "forbidden");
  log.Info("request refused",
           {lg::Int("status", res->StatusCode), lg::String("reason", res->Reason)});
  co_await respondLogged(tx, std::move(res), log);
  co_return true;
}

// Yields nothing once the failure has been answered, so a caller must not answer again. It does
// not count the request either; the callers count it as "error".
boost::asio::awaitable<std::optional<model::Upstream>> Router::upstreamOf(
    const sip::Request& req, sip::ServerTransaction& tx, const model::Binding& b,
    const lg::Logger& log) {
  auto [ctx, cancel] = clockContext(kUpstreamLookup);
  auto up = co_await store_->GetUpstreamByID(ctx, b.UpstreamID);
  if (up) co_return std::move(*up);
  // Only a missing upstream gives 404. Any other store failure is logged as an error and gives
  // 500.
  if (base::Is(up.error(), store::ErrNotFound)) {
    co_await replyUnlessAck(log, tx, req, 404, "Not Found");
  } else {
    log.Error("upstream lookup failed", {lg::Err(up.error())});
    co_await replyUnlessAck(log, tx, req, 500, "Server Internal Error");
  }
  co_return std::nullopt;
}

boost::asio::awaitable<bool> Router::refuseSIPS(const sip::Request& req, const sip::Request& copy,
                                                sip::ServerTransaction& tx, const model::Binding& b,
                                                const model::Upstream& up, const lg::Logger& log) {
  // Upstreams speak UDP or TCP only: every sips request of an app ends here.
  if (!core_->SecureRequest(copy) || model::String(up.Transport) == "tls") co_return false;
  countFromApp(req, "error");
  // sipsLog_ thins out the warning only; each refused request is still counted, and answered
  // unless it is an ACK.
  if (sipsLog_.allow(b.Key)) log.Warn("sips request refused; the upstream has no TLS");
  if (!req.IsAck()) co_await respondLogged(tx, core_->SIPSNeedsTLS(req), log);
  co_return true;
}

bool Router::isZuv(const sip::Uri& uri) const {
  return namesZuv(
      uri, [this](const sip::Uri& u) { return core_->IsOwnURI(u); },
      [this](const sip::Uri& u) { return core_->OnOwnPort(u); }, isLocalAddr);
}

boost::asio::awaitable<Router::Target> Router::nextHop(sip::Request& copy,
                                                       const model::Upstream& up,
                                                       const lg::Logger& log) {
  // The allow-list is read (and maybe reloaded) first; the choice itself waits for nothing.
  std::map<std::string, bool> inside;
  // Keeps one verdict per host, so a host named in both the Request-URI and a Route is asked about
  // once. The coroutine uses its captures and host by reference, so it must be awaited at once, as
  // both calls do.
  auto check = [&](const std::string& host) -> boost::asio::awaitable<void> {
    if (!inside.contains(host)) inside[host] = co_await allow_->within(up, host);
  };
  co_await check(copy.Recipient.Host);
  for (const auto& h : copy.GetHeaders("Route")) {
    if (auto r = std::dynamic_pointer_cast<sip::RouteHeader>(h)) co_await check(r->Address.Host);
  }
  auto hopped = router::nextHop(
      copy, up,
      [&](std::string_view host) {
        // A host that was not looked up above counts as outside the allow-list.
        auto it = inside.find(std::string(host));
        return it != inside.end() && it->second;
      },
      [this](const sip::Uri& u) { return isZuv(u); });
  for (const auto& u : hopped.dropped) {
    log.Warn("route dropped", {lg::String("method", copy.Method),
                               lg::String("host", u.Host + ":" + std::to_string(u.Port)),
                               lg::String("upstream", up.ID)});
  }
  co_return Target{hopped.to.dest, hopped.to.transport, true};
}

boost::asio::awaitable<void> Router::handleFromApp(std::shared_ptr<sip::Request> req,
                                                   std::shared_ptr<sip::ServerTransaction> tx) {
  // Held until the coroutine ends. It is taken before isStopping is read, so a request that passes
  // that test is already counted among the router's tasks.
  base::TaskScope::Entry in = tasks_.Enter();
  lg::Logger log = sipcore::RequestLogger(log_, *req);
  if (isStopping()) {
    co_await replyUnlessAck(log, *tx, *req, 503, "Service Unavailable");
    co_return;
  }
  auto b = bindingFor(*req, *reg_);
  if (!b) {
    countFromApp(*req, "forbidden");
    co_await replyUnlessAck(log, *tx, *req, 403, "Forbidden");
    co_return;
  }
  log = log.With({lg::String("binding", b->Key)});
  if (co_await refuseOverRate(*req, *tx, *b, log)) co_return;
  if (co_await refuseUnrelayable(*req, *tx, log)) co_return;
  if (co_await refusePushParams(*req, *tx, log)) co_return;
  auto up = co_await upstreamOf(*req, *tx, *b, log);
  // upstreamOf has sent the answer; just the count is left to do.
  if (!up) {
    countFromApp(*req, "error");
    co_return;
  }
  auto copy = core_->CloneForRelay(*req);
  (void)core_->ProcessRoutes(*copy);
  if (co_await refuseSIPS(*req, *copy, *tx, *b, *up, log)) co_return;
  // Past refuseSIPS this can be true only for an upstream on TLS. It is read before nextHop, which
  // may change the copy.
  bool secure = core_->SecureRequest(*copy);
  Target t = co_await nextHop(*copy, *up, log);
  // Each prepend goes on top, so the copy leaves with the PBX-side entry first, the app-side entry
  // second and any earlier ones below. The PBX-side entry needs the transport nextHop chose, so it
  // cannot be built sooner.
  copy->PrependHeader(core_->RecordRouteAppFor(b->Key, req->Transport(), secure));
  copy->PrependHeader(core_->RecordRoutePBX(b->Key, t.transport));
  // Counted before sending: "relayed" means the request passed the checks, not that the PBX got
  // it.
  countFromApp(*req, "relayed");
  co_await relayAndAnswer(req, tx, copy, t.dest, t.transport, log);
}

}  // namespace zuv::router
