// Requests inside a dialog set up through the gateway, from either side, and PBX requests to a
// device outside a dialog: the binding is found by the flow token the gateway left in its
// routes (else by the Request-URI), the sender is checked, and the request is relayed.

#include <cctype>

#include "base/sync.h"
#include "lumek/sip/transaction.h"
#include "zuv/router/relay.h"
#include "zuv/router/router.h"
#include "zuv/sipcore/sipcore.h"

namespace zuv::router {

namespace {

using namespace std::chrono_literals;
namespace lg = base::log;

constexpr auto kRelayWait = 32s;

}  // namespace

std::optional<model::Binding> Router::byKey(const std::string& token) const {
  // A binding's own key, the common case, without the per-user look-up's result around it;
  // one optional, returned in place.
  std::optional<model::Binding> b = reg_->ByKey(token);
  if (!b) b = std::move(lookUp(token).binding);
  return b;
}

boost::asio::awaitable<std::optional<model::Binding>> Router::resolve(
    const sip::Request& req, const std::optional<std::string>& token) {
  if (token) co_return byKey(*token);
  bool fromApp = sipcore::SideOf(req) == sipcore::SideApp;
  std::string source = req.Source();
  for (auto& b : reg_->ByContact(req.Recipient.Addr())) {
    if (fromApp ? onFlow(req, b) : co_await allow_->fromUpstream(b.UpstreamID, source)) {
      co_return std::move(b);
    }
  }
  co_return std::nullopt;
}

boost::asio::awaitable<void> Router::replyUnlessAck(const lg::Logger& log,
                                                    sip::ServerTransaction& tx,
                                                    const sip::Request& req, int status,
                                                    std::string_view reason) {
  if (req.IsAck()) co_return;
  co_await reply(log, tx, req, status, reason);
}

boost::asio::awaitable<Router::Target> Router::relayTarget(const sip::Request& req,
                                                           sip::Request& copy,
                                                           sip::ServerTransaction& tx,
                                                           const model::Binding& b,
                                                           const lg::Logger& log) {
  Target t;
  if (sipcore::SideOf(req) == sipcore::SideApp) {
    if (!onFlow(req, b) || !hasToTag(req)) {
      countFromApp(req, "forbidden");
      co_await replyUnlessAck(log, tx, req, 403, "Forbidden");
      co_return t;
    }
    if (!req.IsAck() && co_await refuseOverRate(req, tx, b, log)) co_return t;
    auto up = co_await upstreamOf(req, tx, b, log);
    if (!up) {
      countFromApp(req, "error");
      co_return t;
    }
    if (co_await refuseSIPS(req, copy, tx, b, *up, log)) co_return t;
    t = co_await nextHop(copy, *up, log);
    co_return t;
  }
  if (!co_await allow_->fromUpstream(b.UpstreamID, req.Source())) {
    co_await replyUnlessAck(log, tx, req, 403, "Forbidden");
    co_return t;
  }
  if (!core_->FlowAlive(b.Transport, b.RemoteAddr)) {
    log.Info("app flow closed; request not relayed", {lg::String("method", req.Method)});
    co_await replyUnlessAck(log, tx, req, 480, "Temporarily Unavailable");
    co_return t;
  }
  co_return Target{b.RemoteAddr, b.Transport, true};
}

bool Router::relayAckNow(const std::shared_ptr<sip::Request>& req) {
  if (!req->IsAck() || sipcore::SideOf(*req) != sipcore::SidePBX) return false;
  base::TaskScope::Entry in = tasks_.Enter();
  if (inOwnDialog(*req)) return true;
  auto copy = core_->CloneForRelay(*req);
  std::optional<std::string> token = core_->ProcessRoutes(*copy);
  if (!token) return false;  // found by its Request-URI, against the allow-lists
  std::optional<model::Binding> b = byKey(*token);
  if (!b) return true;
  std::optional<bool> allowed = allow_->fromUpstreamNow(b->UpstreamID, req->Source());
  if (!allowed) return false;
  if (!*allowed) return true;
  // The logger is made only for a line: almost every ACK is forwarded without one.
  auto log = [&] {
    return sipcore::RequestLogger(log_, *req).With({lg::String("binding", b->Key)});
  };
  targetApp(*copy, *b);
  if (!core_->FlowAlive(b->Transport, b->RemoteAddr)) {
    log().Info("app flow closed; request not relayed", {lg::String("method", req->Method)});
    return true;
  }
  // unrelayable refuses an ACK only for Max-Forwards 0.
  if (const sip::MaxForwardsHeader* mf = req->MaxForwards(); mf && mf->Val() == 0) {
    if (unrelayable(*req, log())) return true;
  }
  std::optional<base::Error> sent = core_->ForwardStatelessNow(copy, b->RemoteAddr, b->Transport);
  if (!sent) return false;
  if (*sent) log().Warn("forward ack failed", {lg::Err(*sent)});
  return true;
}

// A request relayed with no task (relayInDialogNow). Its responses come in the client
// transaction's callback; the first of its final response, the end of the client
// transaction, the 32 s wait and the router's shut-down decides, once, how it ends, as
// relayAndAnswer's waits do. The client transaction's callbacks hold it, it holds the client
// transaction weakly, and its timers hold it weakly: nothing outlives the client transaction.
class NowRelay : public std::enable_shared_from_this<NowRelay> {
 public:
  NowRelay(std::weak_ptr<Router> r, lg::Logger log, std::shared_ptr<sip::Request> req,
           std::shared_ptr<sip::ServerTx> tx, std::string bindingKey, base::TaskScope::Entry in)
      : r_(std::move(r)),
        log_(std::move(log)),
        req_(std::move(req)),
        tx_(std::move(tx)),
        bindingKey_(std::move(bindingKey)),
        in_(std::move(in)) {}

  // Once the relay is sent: the end of the client transaction, the wait and the shut-down.
  void start(const std::shared_ptr<sip::ClientTransaction>& ctx, Router& r) {
    std::weak_ptr<NowRelay> w = weak_from_this();
    auto wait = r.clock_->AfterFunc(kRelayWait, [w] {
      if (auto s = w.lock()) s->timedOut();
    });
    base::AfterFuncStop stop = base::AfterFunc(r.base_.ctx, [w] {
      if (auto s = w.lock()) s->shutDown();
    });
    bool over = false;
    {
      base::MutexLock lk(mu_);
      ctx_ = ctx;
      wait_ = std::move(wait);
      stop_ = std::move(stop);
      started_ = true;
      over = over_;
    }
    if (over) {  // decided before it was started: ended now
      release();
      return;
    }
    auto self = shared_from_this();
    if (!ctx->OnTerminate(
            [self](const std::string&, const base::Error& err) { self->ended(err); })) {
      ended(ctx->Err());
    }
  }

  void response(const std::shared_ptr<sip::Response>& res) {
    bool final = res->StatusCode >= 200;
    if (final ? !claim() : isOver()) return;
    if (auto r = r_.lock()) {
      if (base::Error err = r->core_->RelayResponseNow(res, *req_, *tx_)) {
        log().Warn("relay response failed", {lg::Err(err)});
      }
    }
    if (final) release();
  }

  // The relay could not be sent.
  void failed(const base::Error& err) {
    {
      base::MutexLock lk(mu_);
      started_ = true;
    }
    if (!claim()) return;
    log().Warn("relay request failed", {lg::Err(err)});
    reply(500, "Server Internal Error");
    release();
  }

 private:
  void ended(const base::Error& err) {
    if (!claim()) return;
    auto r = r_.lock();
    if (base::Is(err, sip::ErrTransactionTransportError)) {
      reply(500, "Server Internal Error");
    } else if (r && r->base_.ctx.Err()) {
      reply(503, "Service Unavailable");
    } else {
      log().Info("request timed out", {lg::String("method", req_->Method)});
    }
    release();
  }

  void timedOut() {
    if (!claim()) return;
    log().Info("request timed out", {lg::String("method", req_->Method)});
    release();
  }

  void shutDown() {
    if (!claim()) return;
    reply(503, "Service Unavailable");
    release();
  }

  bool claim() {
    base::MutexLock lk(mu_);
    return !std::exchange(over_, true);
  }
  bool isOver() const {
    base::MutexLock lk(mu_);
    return over_;
  }

  // After the decision: the client transaction terminated, the timers stopped, the router's
  // count left and the server transaction's end given back to it. Once the relay is started;
  // a decision before that is released by start.
  void release() {
    std::shared_ptr<sip::ClientTransaction> ctx;
    std::shared_ptr<clock::Timer> wait;
    base::AfterFuncStop stop;
    {
      base::MutexLock lk(mu_);
      if (!started_ || released_) return;
      released_ = true;
      ctx = ctx_.lock();
      wait = std::move(wait_);
      stop = std::move(stop_);
    }
    if (ctx) ctx->Terminate();
    if (wait) wait->Stop();
    (void)stop();
    in_.Reset();
    tx_->ReleaseEnd();
  }

  // As Router::reply, without a wait.
  void reply(int status, std::string_view reason) {
    auto res = sipcore::Response{status, std::string(reason)}.To(*req_);
    base::Error err = tx_->RespondNow(std::move(res));
    if (err && !base::Is(err, sip::ErrTransactionTerminated) &&
        !base::Is(err, sip::ErrTransactionCanceled)) {
      log().Warn("response not sent", {lg::Int("status", status), lg::Err(err)});
    }
  }

  // The request's logger, made only for a line.
  lg::Logger log() const {
    return sipcore::RequestLogger(log_, *req_).With({lg::String("binding", bindingKey_)});
  }

  const std::weak_ptr<Router> r_;
  const lg::Logger log_;
  const std::shared_ptr<sip::Request> req_;
  const std::shared_ptr<sip::ServerTx> tx_;
  const std::string bindingKey_;
  base::TaskScope::Entry in_;
  mutable base::Mutex mu_;
  bool over_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;
  bool released_ GUARDED_BY(mu_) = false;
  std::weak_ptr<sip::ClientTransaction> ctx_ GUARDED_BY(mu_);
  std::shared_ptr<clock::Timer> wait_ GUARDED_BY(mu_);
  base::AfterFuncStop stop_ GUARDED_BY(mu_);
};

bool Router::relayInDialogNow(const std::shared_ptr<sip::Request>& req,
                              const std::shared_ptr<sip::ServerTransaction>& tx) {
  if (req->IsAck() || req->IsInvite() || sipcore::SideOf(*req) != sipcore::SidePBX) return false;
  auto stx = std::dynamic_pointer_cast<sip::ServerTx>(tx);
  if (!stx || inOwnDialog(*req)) return false;
  auto copy = core_->CloneForRelay(*req);
  std::optional<std::string> token = core_->ProcessRoutes(*copy);
  if (!token) return false;
  std::optional<model::Binding> b = byKey(*token);
  if (!b) return false;
  std::optional<bool> allowed = allow_->fromUpstreamNow(b->UpstreamID, req->Source());
  if (!allowed || !*allowed || !core_->FlowAlive(b->Transport, b->RemoteAddr)) return false;
  if (sipcore::CheckMaxForwards(*req) || sipcore::CheckProxyRequire(*req)) return false;
  base::TaskScope::Entry in = tasks_.Enter();
  if (!in) return false;
  targetApp(*copy, *b);
  auto relay = std::make_shared<NowRelay>(weak_from_this(), log_, req, stx, b->Key, std::move(in));
  // The server transaction stays until the relay is through, past the handler's return.
  stx->HoldEnd();
  auto sent =
      core_->RelayNow(copy, b->RemoteAddr, b->Transport,
                      [relay](const std::shared_ptr<sip::Response>& res) { relay->response(res); });
  if (!sent) {
    stx->ReleaseEnd();
    return false;
  }
  if (!*sent) {
    relay->failed(sent->error());
  } else {
    relay->start(**sent, *this);
  }
  return true;
}

boost::asio::awaitable<void> Router::handleInDialog(std::shared_ptr<sip::Request> req,
                                                    std::shared_ptr<sip::ServerTransaction> tx) {
  base::TaskScope::Entry in = tasks_.Enter();
  lg::Logger log = sipcore::RequestLogger(log_, *req);
  if (inOwnDialog(*req)) {
    co_await replyUnlessAck(log, *tx, *req, 481, "Call/Transaction Does Not Exist");
    co_return;
  }
  auto copy = core_->CloneForRelay(*req);
  std::optional<std::string> token = core_->ProcessRoutes(*copy);
  auto b = co_await resolve(*req, token);
  if (!b) {
    co_await replyUnlessAck(log, *tx, *req, 481, "Call/Transaction Does Not Exist");
    co_return;
  }
  log = log.With({lg::String("binding", b->Key)});
  bool fromApp = sipcore::SideOf(*req) == sipcore::SideApp;
  if (!fromApp) targetApp(*copy, *b);
  Target t = co_await relayTarget(*req, *copy, *tx, *b, log);
  if (!t.ok) co_return;
  if (co_await refuseUnrelayable(*req, *tx, log)) co_return;
  if (fromApp) countFromApp(*req, "relayed");
  if (req->IsAck()) {
    if (base::Error err = co_await core_->ForwardStateless(copy, t.dest, t.transport)) {
      log.Warn("forward ack failed", {lg::Err(err)});
    }
    co_return;
  }
  co_await relayAndAnswer(req, tx, copy, t.dest, t.transport, log);
}

boost::asio::awaitable<void> Router::relayAndAnswer(std::shared_ptr<sip::Request> req,
                                                    std::shared_ptr<sip::ServerTransaction> tx,
                                                    std::shared_ptr<sip::Request> copy,
                                                    std::string dest, std::string transport,
                                                    lg::Logger log) {
  if (req->IsInvite()) {
    co_await relayInvite(req, tx, copy, dest, transport, log);
    co_return;
  }
  auto ctx = base_.ctx;
  auto sent = co_await core_->Relay(ctx, copy, dest, transport);
  if (!sent) {
    log.Warn("relay request failed", {lg::Err(sent.error())});
    co_await reply(log, *tx, *req, 500, "Server Internal Error");
    co_return;
  }
  auto ctxTx = *sent;
  struct TerminateOnExit {
    std::shared_ptr<sip::ClientTransaction> tx;
    ~TerminateOnExit() { tx->Terminate(); }
  } guard{ctxTx};
  auto [wait, stopWait] = clock::WithTimeout(ctx, *clock_, kRelayWait);
  for (;;) {
    auto res = co_await ctxTx->Responses().Receive(base::AnyOf(wait, ctxTx->Done()));
    if (res) {
      if (base::Error err = co_await core_->RelayResponse(*res, *req, *tx)) {
        log.Warn("relay response failed", {lg::Err(err)});
      }
      if ((*res)->StatusCode >= 200) co_return;
      continue;
    }
    if (ctxTx->Done().IsSet()) {
      if (base::Is(ctxTx->Err(), sip::ErrTransactionTransportError)) {
        co_await reply(log, *tx, *req, 500, "Server Internal Error");
      } else if (ctx.Err()) {
        co_await reply(log, *tx, *req, 503, "Service Unavailable");
      } else {
        log.Info("request timed out", {lg::String("method", req->Method)});
      }
      co_return;
    }
    if (ctx.Err()) {
      co_await reply(log, *tx, *req, 503, "Service Unavailable");
      co_return;
    }
    log.Info("request timed out", {lg::String("method", req->Method)});
    co_return;
  }
}

}  // namespace zuv::router
