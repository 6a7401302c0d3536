// The stateful relay of an INVITE that is not a PBX's new call to a device: an app's new call
// toward its PBX, and re-INVITEs in either direction. Timer C, the requester's CANCEL, a
// bounded wait for the far end once a CANCEL is wanted, a 2xx that crosses the end of the
// request, and shut-down.

#include <cctype>

#include "lumek/sip/transaction.h"
#include "zuv/router/relay.h"
#include "zuv/router/router.h"
#include "zuv/sipcore/sipcore.h"

namespace zuv::router {

namespace {

using namespace std::chrono_literals;
namespace lg = base::log;

// One task drives each relay: run sends the INVITE, then repeats step, which waits for a response
// or an event and handles it, until a step reports the end. The requester's CANCEL comes in
// through a callback that touches just the shared RequesterSide and wakes the task. A CANCEL from
// the requester and an expired Timer C lead to the same path, which cancels the far end as soon as
// a provisional response permits it. The shared answered flag settles who gives the requester its
// final answer, so a late failure response is not sent on top of an earlier answer.
constexpr auto kTimerC = 210s;
// Runs from the moment a CANCEL is wanted and starts afresh when it is sent. Wanted at 0 s and
// sent at 20 s, after a late 180, the wait ends at 52 s.
constexpr auto kGiveUp = 32s;

// What the requester's CANCEL callback shares with the relay's task.
struct RequesterSide {
  std::atomic<std::shared_ptr<sip::Request>> received;
  // Whoever turns this from false to true owns the final answer. A 2xx sets it too, but passes
  // whatever it was.
  std::atomic<bool> answered{false};
  base::Event wanted;

  void cancel(std::shared_ptr<sip::Request> req) {
    if (req) received.store(std::move(req));
    // The transaction layer answered the INVITE 487 when it took the CANCEL.
    answered.store(true);
    // Set last, so the task it wakes finds the CANCEL and the answered flag already stored.
    wanted.Set();
  }
};

class InviteRelay {
 public:
  InviteRelay(Router& r, std::shared_ptr<sip::Request> req, std::shared_ptr<sip::Request> out,
              std::shared_ptr<sip::ServerTransaction> tx, std::string dest, std::string transport,
              lg::Logger log)
      : r_(r),
        req_(std::move(req)),
        out_(std::move(out)),
        tx_(std::move(tx)),
        dest_(std::move(dest)),
        transport_(std::move(transport)),
        log_(std::move(log)),
        side_(std::make_shared<RequesterSide>()) {}

  boost::asio::awaitable<void> run() {
    // Started before the send, so time spent sending counts toward Timer C.
    timerC_ = SignalTimer::start(r_.clk(), kTimerC);
    auto sent = co_await r_.sip().Relay(r_.base(), out_, dest_, transport_);
    if (!sent) {
      log_.Warn("relay request failed", {lg::Err(sent.error())});
      stopTimers();
      co_await r_.reply(log_, *tx_, *req_, 500, "Server Internal Error");
      co_return;
    }
    clientTx_ = *sent;
    r_.forwardLate2xx(*clientTx_);
    // The callback holds the shared side weakly: a CANCEL that comes after the relay is gone does
    // nothing.
    std::weak_ptr<RequesterSide> w = side_;
    bool watching = tx_->OnCancel([w](const std::shared_ptr<sip::Request>& c) {
      if (auto s = w.lock()) s->cancel(c);
    });
    // The CANCEL may have been taken before the callback was registered. It is then acted on here,
    // without the request itself, so received stays null.
    if (!watching && base::Is(tx_->Err(), sip::ErrTransactionCanceled)) side_->cancel(nullptr);
    std::exception_ptr failed;
    try {
      while (!co_await step()) {
      }
    } catch (...) {
      // Kept and thrown again below, so that the timers and the client transaction are ended on
      // this path too.
      failed = std::current_exception();
    }
    stopTimers();
    clientTx_->Terminate();
    if (failed) std::rethrow_exception(failed);
  }

 private:
  void stopTimers() {
    SignalTimer::stop(timerC_);
    SignalTimer::stop(giveUp_);
  }

  // Takes a queued response without waiting, or null. The handlers of timers and endings call it
  // first, so a response that arrived at the same moment wins over them.
  std::shared_ptr<sip::Response> waiting() {
    auto got = clientTx_->Responses().TryReceive();
    return got ? *got : nullptr;
  }

  boost::asio::awaitable<bool> step() {
    if (auto res = waiting()) co_return co_await respond(res);
    // wanted stays set once set. After it has been seen an empty signal takes its place; otherwise
    // each later wait would return at once and the loop would spin.
    base::Context any = base::AnyOf(r_.base(), clientTx_->Done(),
                                    wantedSeen_ ? base::Signal() : side_->wanted.signal(),
                                    SignalTimer::of(timerC_), SignalTimer::of(giveUp_));
    auto got = co_await clientTx_->Responses().Receive(any);
    if (got) co_return co_await respond(*got);
    // The far end never finished after the CANCEL was wanted. The 408 reaches the requester after
    // Timer C; after its own CANCEL, answered is already set and answer sends nothing.
    if (giveUp_ && giveUp_->fired.IsSet()) {
      cancelled_ = true;
      co_await answer(408, "Request Timeout");
      co_return true;
    }
    if (timerC_ && timerC_->fired.IsSet()) co_return co_await timerCFired();
    if (!wantedSeen_ && side_->wanted.IsSet()) {
      wantedSeen_ = true;
      co_return co_await want();
    }
    if (clientTx_->Done().IsSet()) co_return co_await transactionDone();
    if (r_.base().Err()) co_return co_await stop();
    co_return false;
  }

  boost::asio::awaitable<bool> respond(std::shared_ptr<sip::Response> res) {
    if (res->StatusCode >= 200) {
      // With a final response in hand there is nothing left to cancel.
      cancelled_ = true;
      co_await relay(std::move(res));
      co_return true;
    }
    provisional_ = true;
    // A 100 permits a CANCEL but does not extend Timer C. A 180 arriving at 100 s moves the expiry
    // from 210 s to 310 s.
    if (res->StatusCode != 100) {
      SignalTimer::stop(timerC_);
      timerC_ = SignalTimer::start(r_.clk(), kTimerC);
    }
    co_await relay(std::move(res));
    // A CANCEL wanted before any provisional response has been waiting for this one.
    if (cancelWanted_) co_return co_await sendCancel();
    co_return false;
  }

  boost::asio::awaitable<void> relay(std::shared_ptr<sip::Response> res) {
    bool pass = false;
    if (res->IsSuccess()) {
      // A 2xx is never held back, even after the requester's CANCEL.
      side_->answered.store(true);
      pass = true;
    } else if (res->StatusCode >= 200) {
      // A 486 passes if nothing has answered yet and claims the answer in the same step; after a
      // CANCEL it is dropped, as the requester already has its 487. Provisional responses only
      // read the flag.
      pass = !side_->answered.exchange(true);
    } else {
      pass = !side_->answered.load();
    }
    if (!pass) co_return;
    // A clone is relayed, because the far end's own response is still needed to record the answer
    // or hang up.
    auto up = res->CloneShared();
    base::Error err = co_await r_.sip().RelayResponse(up, *req_, *tx_);
    if (!err && res->IsSuccess()) {
      r_.recordAnswerSent(*res, *req_, *up);
    } else if (err && res->IsSuccess()) {
      log_.Info("answer crossed the end of the request; hanging up",
                {lg::Int("status", res->StatusCode), lg::Err(err)});
      // The far end has accepted the call but the requester could not be told, so the call must be
      // ended there or it would stay up alone.
      hangUp(std::move(res));
    } else if (err) {
      log_.Warn("relay response failed", {lg::Err(err)});
    }
  }

  // Compares without regard to case, so "wss" counts. The cast to unsigned char is needed because
  // toupper is undefined for negative values.
  bool towardApp() const {
    std::string t;
    for (char c : transport_) t += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return t == "TLS" || t == "WSS";
  }

  bool flowAlive() const { return !towardApp() || r_.sip().FlowAlive(transport_, dest_); }

  void hangUp(std::shared_ptr<sip::Response> ok) {
    if (!flowAlive()) {
      log_.Info("app flow closed; answer not hung up");
      return;
    }
    r_.spawn(r_.hangUp(out_, std::move(ok), dest_, transport_, log_));
  }

  // Runs its course once: a Timer C expiry after the requester's CANCEL, or the reverse, changes
  // nothing. The give-up timer starts even if no CANCEL can be sent yet, so a silent far end
  // cannot hold the relay open.
  boost::asio::awaitable<bool> want() {
    if (cancelWanted_) co_return false;
    cancelWanted_ = true;
    SignalTimer::stop(giveUp_);
    giveUp_ = SignalTimer::start(r_.clk(), kGiveUp);
    co_return co_await sendCancel();
  }

  boost::asio::awaitable<bool> sendCancel() {
    // A CANCEL may only follow a provisional answer; the give-up timer bounds the wait.
    if (!provisional_ || cancelled_) co_return false;
    // Set before sending, so further provisional responses do not bring a second CANCEL.
    cancelled_ = true;
    if (!flowAlive()) {
      log_.Info("app flow closed; INVITE ended without a CANCEL");
      co_await answer(408, "Request Timeout");
      co_return true;
    }
    // Sent from a task of its own, so the relay goes on reading responses meanwhile. The
    // requester's CANCEL is null here when Timer C was the cause.
    r_.spawn(r_.cancelTo(out_, dest_, transport_, side_->received.load(), log_));
    SignalTimer::stop(giveUp_);
    giveUp_ = SignalTimer::start(r_.clk(), kGiveUp);
    co_return false;
  }

  boost::asio::awaitable<bool> timerCFired() {
    if (auto res = waiting()) co_return co_await respond(res);
    // Its fired signal has been used; left in place it would end the next wait at once.
    SignalTimer::stop(timerC_);
    co_return co_await want();
  }

  boost::asio::awaitable<bool> transactionDone() {
    // The transaction can end with its last response still queued; that response decides the
    // outcome, not the error.
    if (auto res = waiting()) co_return co_await respond(res);
    if (r_.base().Err()) co_return co_await stop();
    cancelled_ = true;
    Status s = failedRelayResponse(clientTx_->Err());
    co_await answer(s.code, s.reason);
    co_return true;
  }

  boost::asio::awaitable<bool> stop() {
    if (auto res = waiting()) {
      // A final response already queued is still delivered during shut-down. A provisional one is
      // passed on and makes the CANCEL below permissible.
      if (res->StatusCode >= 200) co_return co_await respond(res);
      provisional_ = true;
      co_await relay(res);
    }
    if (provisional_ && !cancelled_ && flowAlive()) {
      cancelled_ = true;
      auto c = newCancel(*out_);
      c->SetDestination(dest_);
      c->SetTransport(transport_);
      // Awaited here and not spawned as in sendCancel, so the write has been tried before the
      // relay ends.
      if (base::Error err = co_await r_.sip().WriteRequest(std::move(c), false)) {
        log_.Warn("cancel failed",
                  {lg::String("dest", dest_), lg::String("by", "zuv"), lg::Err(err)});
      }
    }
    co_await answer(503, "Service Unavailable");
    co_return true;
  }

  boost::asio::awaitable<void> answer(int code, std::string reason) {
    // Does nothing if a final answer was given already, for example the 487 to a cancelled INVITE,
    // so callers need not check.
    if (side_->answered.exchange(true)) co_return;
    co_await r_.reply(log_, *tx_, *req_, code, reason);
  }

  Router& r_;
  const std::shared_ptr<sip::Request> req_;
  const std::shared_ptr<sip::Request> out_;
  const std::shared_ptr<sip::ServerTransaction> tx_;
  const std::string dest_, transport_;
  const lg::Logger log_;
  const std::shared_ptr<RequesterSide> side_;
  std::shared_ptr<sip::ClientTransaction> clientTx_;
  std::optional<SignalTimer> giveUp_, timerC_;
  // Marks the requester's CANCEL event as consumed. cancelWanted_ is wider, as Timer C sets it
  // too.
  bool wantedSeen_ = false;
  // cancelled_ means that no CANCEL may be sent any more: one was sent, or the INVITE has ended
  // without it. The relay's task alone uses these flags, so they need no lock.
  bool provisional_ = false, cancelWanted_ = false, cancelled_ = false;
};

}  // namespace

boost::asio::awaitable<void> Router::relayInvite(std::shared_ptr<sip::Request> req,
                                                 std::shared_ptr<sip::ServerTransaction> tx,
                                                 std::shared_ptr<sip::Request> copy,
                                                 std::string dest, std::string transport,
                                                 lg::Logger log) {
  // The relay lives in this coroutine's frame, so run must be awaited to its end before the frame
  // goes.
  InviteRelay relay(*this, std::move(req), std::move(copy), std::move(tx), std::move(dest),
                    std::move(transport), std::move(log));
  co_await relay.run();
}

}  // namespace zuv::router
