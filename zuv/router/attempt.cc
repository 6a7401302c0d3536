// One delivery attempt: a PBX's INVITE sent to one app flow and watched until it ends, with
// its provisional timer, Timer C and give-up timer, the CANCEL toward the app, and the verdict
// on every answer of the app (what the PBX gets to see).

#include "base/strings.h"
#include "lumek/sip/transaction.h"
#include "zuv/router/relay.h"
#include "zuv/router/router.h"
#include "zuv/sipcore/sipcore.h"

namespace zuv::router {

namespace {

using namespace std::chrono_literals;
namespace lg = base::log;

constexpr auto kTimerC = 210s;
constexpr auto kGiveUp = 32s;

enum class Verdict { drop, relay, final, hangUp };

void stop(std::optional<SignalTimer>& t) { SignalTimer::stop(t); }

base::Signal sig(const std::optional<SignalTimer>& t) { return SignalTimer::of(t); }

// The verdicts run in the call's task, which alone reads and changes the call's state.

void cancelOthers(Router& r, InviteCall& c, const std::shared_ptr<Attempt>& a) {
  for (const auto& other : c.state.running) {
    if (other != a) r.cancelAttempt(other, nullptr, c.log);
  }
}

void choose(Router& r, InviteCall& c, const std::shared_ptr<Attempt>& a) {
  c.state.carrier = a;
  cancelOthers(r, c, a);
}

void settle(Router& r, InviteCall& c) {
  c.markAnswered("delivered");
  r.removeCall(c);
}

Verdict verdictAfterFinal(const InviteCall& c, const sip::Response& res) {
  if (!res.IsSuccess()) return Verdict::drop;
  std::string tag = toTag(res);
  if (!tag.empty() && tag == c.state.dialogTag) return Verdict::drop;
  return Verdict::hangUp;
}

Verdict verdictBeforeFinal(Router& r, InviteCall& c, const std::shared_ptr<Attempt>& a,
                           const sip::Response& res) {
  CallState& st = c.state;
  if (a->cancelWanted.load() && !res.IsSuccess()) return Verdict::drop;
  if (res.StatusCode == 482 && st.running.size() > 1) {
    c.log.Info("merged request dropped; another attempt has the INVITE");
    if (st.carrier == a) st.carrier = nullptr;
    return Verdict::drop;
  }
  if (res.IsSuccess()) {
    if (!st.carrier) st.carrier = a;
    cancelOthers(r, c, a);
    st.dialogTag = toTag(res);
    settle(r, c);
    return Verdict::final;
  }
  if (!st.carrier) choose(r, c, a);
  if (st.carrier != a) return Verdict::drop;
  if (res.StatusCode < 200) return Verdict::relay;
  settle(r, c);
  return Verdict::final;
}

Verdict verdictFor(Router& r, InviteCall& c, const std::shared_ptr<Attempt>& a,
                   const sip::Response& res) {
  c.state.awake = true;
  // Any answer, a 100 included, ends a hold still in the bucket.
  if (!c.state.pbxCancelled) c.takeHold("delivered");
  if (res.StatusCode == 100) return Verdict::drop;
  if (c.state.answered || c.state.pbxCancelled) return verdictAfterFinal(c, res);
  return verdictBeforeFinal(r, c, a, res);
}

void hangUpLate(Router& r, InviteCall& c, const std::shared_ptr<Attempt>& a,
                std::shared_ptr<sip::Response> res) {
  c.log.Info("app answered after the call ended; hanging up");
  r.spawn(r.hangUpApp(a, std::move(res), c.log));
}

// The PBX cancelled: runs inside its transaction's step, so it only marks, signals and posts.
void pbxCancel(Router& r, InviteCall& c, const std::shared_ptr<Attempt>& a,
               std::shared_ptr<sip::Request> cancel) {
  if (cancel) c.pbxCancelReq.store(cancel);
  c.decided.set();
  // The attempt still runs, so the call's task takes messages until it has ended.
  (void)c.post(AttemptCancelled{});
  r.cancelAttempt(a, std::move(cancel), c.log);
}

class AttemptLoop {
 public:
  AttemptLoop(Router& r, std::shared_ptr<InviteCall> c, std::shared_ptr<Attempt> a,
              base::Context ctx)
      : r_(r), c_(std::move(c)), a_(std::move(a)), ctx_(std::move(ctx)) {}

  std::shared_ptr<sip::ClientTransaction> clientTx;
  std::optional<SignalTimer> provisional, giveUp, timerC;

  boost::asio::awaitable<void> markStale() {
    if (!provisional) co_return;
    stop(provisional);
    (void)co_await c_->deliver(AttemptStale{});
  }

  boost::asio::awaitable<bool> step() {
    if (auto ready = clientTx->Responses().TryReceive()) co_return co_await respond(*ready);
    base::Context any = base::AnyOf(ctx_, sig(giveUp), sig(timerC), a_->abandoned.signal(),
                                    cancelSentSeen_ ? base::Signal() : a_->cancelSent.signal(),
                                    wantedSeen_ ? base::Signal() : a_->wanted.signal(),
                                    pbxDoneSeen_ ? base::Signal() : c_->tx->Done(),
                                    clientTx->Done(), sig(provisional));
    auto got = co_await clientTx->Responses().Receive(any);
    if (got) co_return co_await respond(*got);
    if (ctx_.Err()) {
      r_.cancelAttempt(a_, nullptr, c_->log);
      co_return true;
    }
    if (giveUp && giveUp->fired.IsSet()) {
      a_->cancelled.store(true);
      co_return true;
    }
    if (timerC && timerC->fired.IsSet()) co_return co_await timerCFired();
    if (a_->abandoned.IsSet()) co_return true;
    if (!cancelSentSeen_ && a_->cancelSent.IsSet()) {
      cancelSentSeen_ = true;
      startGiveUp();
      co_return false;
    }
    if (!wantedSeen_ && a_->wanted.IsSet()) {
      wantedSeen_ = true;
      if (!giveUp) startGiveUp();
      co_return false;
    }
    if (!pbxDoneSeen_ && c_->tx->Done().IsSet()) {
      pbxDoneSeen_ = true;
      (void)co_await c_->deliver(PbxDone{});
      co_return false;
    }
    if (clientTx->Done().IsSet()) {
      a_->transportFailed.store(base::Is(clientTx->Err(), sip::ErrTransactionTransportError));
      co_await markStale();
      co_return true;
    }
    if (provisional && provisional->fired.IsSet()) co_return co_await provisionalTimeout();
    co_return false;
  }

  void startGiveUp() {
    stop(giveUp);
    giveUp = SignalTimer::start(r_.clk(), kGiveUp);
  }

  void resetTimerC() {
    stop(timerC);
    timerC = SignalTimer::start(r_.clk(), kTimerC);
  }

 private:
  boost::asio::awaitable<bool> respond(std::shared_ptr<sip::Response> res) {
    stop(provisional);
    if (res->StatusCode >= 200) {
      a_->cancelled.store(true);
    } else {
      a_->provisional.store(true);
      if (res->StatusCode != 100) resetTimerC();
      if (a_->cancelWanted.load()) r_.sendCancel(a_, c_->pbxCancelReq.load(), c_->log);
    }
    // The call's task decides what the PBX sees; the attempt goes on once it has. A final
    // answer ends the attempt: only its end follows it into the call's inbox, which keeps
    // their order, so it waits for nothing.
    bool isFinal = res->StatusCode >= 200;
    if (co_await c_->deliver(AppAnswer{a_, std::move(res)}) && !isFinal) {
      (void)co_await a_->handled.Receive(base::Context());
    }
    co_return isFinal;
  }

  boost::asio::awaitable<bool> provisionalTimeout() {
    if (auto ready = clientTx->Responses().TryReceive()) co_return co_await respond(*ready);
    co_await markStale();
    co_return false;
  }

  boost::asio::awaitable<bool> timerCFired() {
    if (auto ready = clientTx->Responses().TryReceive()) co_return co_await respond(*ready);
    stop(timerC);
    a_->timerCFired.store(true);
    r_.cancelAttempt(a_, nullptr, c_->log);
    co_return false;
  }

  Router& r_;
  std::shared_ptr<InviteCall> c_;
  std::shared_ptr<Attempt> a_;
  base::Context ctx_;
  bool cancelSentSeen_ = false, wantedSeen_ = false, pbxDoneSeen_ = false;
};

}  // namespace

boost::asio::awaitable<void> Router::run(std::shared_ptr<InviteCall> c, std::shared_ptr<Attempt> a,
                                         clock::Duration provisional) {
  auto [ctx, cancel] = base::WithCancel(base_.ctx);
  AttemptLoop loop(*this, c, a, ctx);
  loop.timerC = SignalTimer::start(*clock_, kTimerC);
  if (provisional > clock::Duration::zero()) {
    loop.provisional = SignalTimer::start(*clock_, provisional);
  }
  std::exception_ptr failed;
  try {
    std::weak_ptr<Router> wr = weak_from_this();
    std::weak_ptr<InviteCall> wc = c;
    std::weak_ptr<Attempt> wa = a;
    bool watching = c->tx->OnCancel([wr, wc, wa](const std::shared_ptr<sip::Request>& req) {
      auto r = wr.lock();
      auto call = wc.lock();
      auto at = wa.lock();
      if (r && call && at) pbxCancel(*r, *call, at, req);
    });
    if (!watching || c->decided.isSet()) {
      if (!watching && base::Is(c->tx->Err(), sip::ErrTransactionCanceled)) {
        pbxCancel(*this, *c, a, nullptr);
      }
    } else if (auto tx = co_await core_->Relay(ctx, a->out, a->b.RemoteAddr, a->b.Transport); !tx) {
      c->log.Warn("relay to app failed", {lg::Err(tx.error())});
      a->transportFailed.store(true);
      co_await loop.markStale();
    } else {
      loop.clientTx = *tx;
      forwardLate2xx(*loop.clientTx);
      while (!co_await loop.step()) {
      }
    }
  } catch (...) {
    failed = std::current_exception();
  }
  if (loop.clientTx) {
    a->cancelled.store(true);
    stop(loop.giveUp);
    loop.clientTx->Terminate();
  }
  stop(loop.provisional);
  stop(loop.timerC);
  cancel();
  (void)co_await c->deliver(AttemptEnded{a});
  if (failed) std::rethrow_exception(failed);
}

boost::asio::awaitable<void> Router::fromApp(std::shared_ptr<InviteCall> c,
                                             std::shared_ptr<Attempt> a,
                                             std::shared_ptr<sip::Response> res) {
  Router& r = *this;
  Verdict v = verdictFor(r, *c, a, *res);
  if (v == Verdict::hangUp) {
    hangUpLate(r, *c, a, res);
  } else if (v != Verdict::drop) {
    auto up = res->CloneShared();
    base::Error err = co_await r.sip().RelayResponse(up, *c->req, *c->tx);
    if (!err && res->IsSuccess()) {
      // A 2xx of another dialog that comes after the attempt has ended is acknowledged and
      // ended, as one that comes while it runs. The record is kept for 32 s after the call:
      // it holds what that needs, not the attempt (whose INVITE shares the text of the
      // messages it was made from).
      std::weak_ptr<Router> wr = r.weak_from_this();
      r.recordAnswerSent(*res, *c->req, *up,
                         [wr, seed = DialogSeed::of(*a->out), addr = a->b.RemoteAddr,
                          transport = a->b.Transport,
                          log = c->log](std::shared_ptr<sip::Response> other) {
                           auto self = wr.lock();
                           if (!self) return;
                           auto invite = seed.invite();
                           if (!invite) {
                             log.Warn("late answer not hung up: request URI not parsed",
                                      {lg::String("uri", seed.uri)});
                             return;
                           }
                           log.Info("app answered after the call ended; hanging up");
                           self->spawn(self->hangUpFlow(std::move(invite), addr, transport,
                                                        std::move(other), log));
                         });
    } else if (err && res->IsSuccess() && base::Is(err, sip::ErrTransactionTransportError)) {
      c->log.Warn("relay response to upstream failed",
                  {lg::Int("status", res->StatusCode), lg::Err(err)});
      r.spawn(r.hangUpApp(a, res, c->log));
    } else if (err && res->IsSuccess()) {
      hangUpLate(r, *c, a, res);
    } else if (err && !c->tx->Err()) {
      c->log.Warn("relay response to upstream failed", {lg::Err(err)});
    }
    if (v == Verdict::final) c->closeDone();
  }
}

void Router::forwardLate2xx(sip::ClientTransaction& tx) {
  // Until the transaction is ended, a 2xx after the first one (a retransmission, or another
  // dialog's) reaches it and not the stray hook: it takes the same road.
  std::weak_ptr<Router> wr = weak_from_this();
  (void)tx.OnRetransmission([wr](const std::shared_ptr<sip::Response>& res) {
    if (auto r = wr.lock()) r->forwardRetransmitted2xx(res);
  });
}

void Router::cancelAttempt(const std::shared_ptr<Attempt>& a, std::shared_ptr<sip::Request> cancel,
                           const lg::Logger& log) {
  if (!a->cancelWanted.exchange(true)) a->wanted.Set();
  sendCancel(a, std::move(cancel), log);
}

void Router::sendCancel(const std::shared_ptr<Attempt>& a, std::shared_ptr<sip::Request> cancel,
                        const lg::Logger& log) {
  // Before a provisional answer no CANCEL may go out: the first one sends it.
  if (!a->provisional.load()) return;
  if (a->cancelled.exchange(true)) return;
  if (core_->FlowAlive(a->b.Transport, a->b.RemoteAddr)) {
    a->cancelSent.Set();
    spawn(cancelTo(a->out, a->b.RemoteAddr, a->b.Transport, std::move(cancel), log));
  } else {
    log.Info("app flow closed; attempt ended without a CANCEL");
    a->abandoned.Set();
  }
}

void Router::recordAnswerSent(const sip::Response& res, const sip::Request& invite,
                              const sip::Response& sent,
                              std::function<void(std::shared_ptr<sip::Response>)> otherDialog) {
  auto key = answerKeyOf(res);
  if (!key || !res.IsSuccess()) return;
  // Where the relayed copy went serves a UDP requester, which the SIP core answers at its
  // Via's port when it asked for no rport; a stream requester is reached only over the
  // connection it came on, known by its source address.
  std::string to = invite.Source();
  if (base::EqualFold(invite.Transport(), "UDP") && !sent.Destination().empty()) {
    to = sent.Destination();
  }
  answered_.record(
      *key, {res.Source(), std::move(to), invite.Transport(), {}, 0, std::move(otherDialog), false},
      clock_->Now());
}

}  // namespace zuv::router
