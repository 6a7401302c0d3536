/*
 * Runs the client side of a SIP transaction: it sends the request, resends it on unreliable
 * transports, acknowledges failed INVITEs and hands responses to the reader. Responses, timer
 * firings and errors all enter spin, which feeds them to the current state function under fsmMu_.
 * Work that calls out is collected in an AfterStep and run once that lock is released. mu_ guards
 * the timers, callbacks and unread responses, and is taken inside fsmMu_, never the other way
 * round. Init comes first; deletion happens once, through deleteTx.
 */
#include "lumek/sip/client_transaction.h"

#include <algorithm>
#include <optional>

#include "base/async/resume.h"
#include "base/fmt.h"

namespace lumek::sip {

namespace asio = boost::asio;
namespace log = base::log;

ClientTx::ClientTx(std::string key, std::shared_ptr<Request> origin, ConnRef conn, TxEnv env)
    : BaseTx(std::move(key), std::move(origin), std::move(conn), std::move(env)) {}

// Holds fsmMu_ across the send, so a response that arrives at once waits in spin until the timers
// are armed. If the send fails, no timer is started and the wrapped error goes to the caller.
base::Error ClientTx::Init() {
  auto self = shared_from_this();
  base::MutexLock guard(fsmMu_);
  fsmState_ =
      origin_->Method == INVITE ? &ClientTx::inviteStateCalling : &ClientTx::nonInviteStateCalling;
  if (base::Error err = conn_->Send(*origin_)) {
    return wrapTransportError(
        base::Errorf("fail to write request on init req=%q: %w", origin_->StartLine(), err));
  }
  {
    base::MutexLock lk(mu_);
    // Only an unreliable transport needs retransmission and a wait for repeated responses; Timer B
    // limits the wait for an answer on either kind.
    if (isUnreliable(origin_->Transport())) {
      timerATime_ = Timer_A;
      startTimerLocked(&ClientTx::timerA_, timerATime_, client_input_timer_a);
      timerDTime_ = Timer_D;
    }
    startTimerLocked(&ClientTx::timerB_, Timer_B, client_input_timer_b);
  }
  ZUV_LOG_DEBUG(log_, "Client transaction initialized", log::String("tx", key_));
  return base::Error();
}

// The caller holds mu_. The callback keeps only a weak reference, so an armed timer does not
// prolong the transaction's life, and passes on its arming number, by which spin recognises a
// stale firing. A closed transaction arms nothing.
void ClientTx::startTimerLocked(TxTimer ClientTx::*t, Duration d, FsmInput in) {
  if (closed_) return;
  std::weak_ptr<ClientTx> w = weak_from_this();
  (this->*t).Start(d, [w, t, in](uint64_t arm) {
    StepIn s{in, nullptr, base::Error(), t, arm};
    if (in == client_input_timer_b) {
      s.err = base::Errorf("Timer_B timed out. %w", ErrTransactionTimeout);
    }
    fireTimer(w, std::move(s));
  });
}

void ClientTx::fireTimer(const std::weak_ptr<ClientTx>& w, StepIn s) {
  // The tasks the step wakes (a caller awaiting the end) run only once this thread has let go
  // of the transaction: else the wheel's thread could drop the last reference after the
  // caller went on and destroyed the io_context that the transaction's executor belongs to.
  base::ResumeHere here;
  // The locked reference ends with this statement, before here is destroyed.
  if (auto tx = w.lock()) tx->spin(std::move(s));
}

void ClientTx::stopTimers(bool a, bool b) {
  base::MutexLock lk(mu_);
  if (a) timerA_.Stop();
  if (b) timerB_.Stop();
}

// Sorts by status class: 180 becomes the 1xx input, 200 the 2xx input and 487 the 300-plus input.
void ClientTx::Receive(std::shared_ptr<Response> res) {
  auto self = shared_from_this();
  FsmInput in = res->StatusCode < 200   ? client_input_1xx
                : res->StatusCode < 300 ? client_input_2xx
                                        : client_input_300_plus;
  spin(StepIn{in, std::move(res), base::Error(), nullptr, 0});
}

void ClientTx::spinFsmWithError(FsmInput in, base::Error err) {
  auto self = shared_from_this();
  spin(StepIn{in, nullptr, std::move(err), nullptr, 0});
}

// Runs one event to its end; fsmMu_ makes concurrent events take turns. after lives on this stack,
// so after_ is valid only while the lock is held.
void ClientTx::spin(StepIn s) {
  AfterStep after;
  {
    base::MutexLock guard(fsmMu_);
    if (s.timer) {
      base::MutexLock lk(mu_);
      if (!(this->*s.timer).Is(s.arm)) return;  // stopped or re-armed since it fired
    }
    after_ = &after;
    if (s.res) fsmResp_ = std::move(s.res);
    if (s.err) setErr(std::move(s.err));
    // An action may return a further input. A 486 to an INVITE over TCP gives the timer D input in
    // Completed, then delete in Terminated, then none.
    for (FsmInput in = s.in; in != fsm_input_none;) {
      in = (this->*fsmState_)(in);
      if (in == fsm_input_none && laterErr_) {
        // A send failed during the steps: the transport error comes after them.
        setErr(std::move(laterErr_));
        laterErr_ = base::Error();
        in = client_input_transport_err;
      }
    }
    releaseAfterFinal();
    after_ = nullptr;
  }
  // Outside the lock, because callbacks may call back into the transaction.
  runAfter(after);
}

// Later responses go to fn instead of the channel, except that an offer task already running first
// finishes its queue.
void ClientTx::OnResponse(FnTxResponse fn) {
  base::MutexLock lk(mu_);
  onResponse_ = std::move(fn);
}

// The response goes out before the deletion is announced, so a termination callback does not
// overtake it.
void ClientTx::runAfter(AfterStep& a) {
  if (a.offer) {
    bool direct = false;
    {
      base::MutexLock lk(mu_);
      direct = static_cast<bool>(onResponse_);
    }
    if (direct) {
      deliver();
    } else {
      spawnTx(env_, offer(shared_from_this()));
    }
  }
  for (auto& cb : a.retransmissionCbs) {
    if (cb) cb(a.retransmission);
  }
  if (a.deleted) {
    finishDelete(a.terminateCbs, a.terminateErr);
    ZUV_LOG_DEBUG(log_, "Client transaction destroyed", log::String("tx", key_));
  }
}

bool ClientTx::OnRetransmission(FnTxResponse fn) {
  base::MutexLock lk(mu_);
  if (closed_) return false;
  onRetransmission_.push_back(std::move(fn));
  return true;
}

// Takes no fsmMu_, so it can close the transaction while a step is running; that is why passUp and
// startTimerLocked test closed_. Unread responses are dropped.
void ClientTx::Terminate() {
  if (deleteTx(ErrTransactionTerminated, nullptr)) {
    base::MutexLock lk(mu_);
    sticky_ = ErrTransactionCanceled;
  }
}

// Only the first call closes and returns true. Within a step the callbacks are left in after;
// without one they run here.
bool ClientTx::deleteTx(const base::Error& err, AfterStep* after) {
  std::vector<FnTxTerminate> cbs;
  {
    base::MutexLock lk(mu_);
    if (!closeLocked(cbs)) return false;
    timerA_.Stop();
    timerB_.Stop();
    timerD_.Stop();
    // Timer M too: a firing after the deletion would do nothing.
    timerM_.Stop();
    timerAck_.Stop();
    unread_.clear();
  }
  if (after) {
    after->deleted = true;
    after->terminateCbs = std::move(cbs);
    after->terminateErr = err;
    return true;
  }
  finishDelete(cbs, err);
  ZUV_LOG_DEBUG(log_, "Client transaction destroyed", log::String("tx", key_));
  return true;
}

// ---- Actions ----

// Hands the step's response to a waiting reader, or queues it behind the unread ones for the
// task that offers them.
void ClientTx::passUp() {
  if (!fsmResp_) return;
  base::MutexLock lk(mu_);
  if (closed_) return;
  // The direct hand-over is tried only when nothing older is queued, which keeps the responses in
  // order.
  if (!onResponse_ && !offering_ && unread_.empty() &&
      responses_.TrySend(fsmResp_) != base::ErrWouldBlock) {
    return;  // taken by a waiting reader
  }
  unread_.push_back(fsmResp_);
  if (offering_) return;
  offering_ = true;
  after_->offer = true;  // started once the locks are released (a task may start inline)
}

// The front response stays in unread_ until a reader has taken it, so actDelete can see that one
// is still owed.
asio::awaitable<void> ClientTx::offer(std::shared_ptr<ClientTx> tx) {
  for (;;) {
    std::shared_ptr<Response> res;
    {
      base::MutexLock lk(tx->mu_);
      if (tx->unread_.empty()) {
        tx->offering_ = false;
        bool del = std::exchange(tx->deleteWhenRead_, false);
        // spin takes fsmMu_ and then mu_, so mu_ must be released first.
        lk.Unlock();
        if (del) tx->spin(StepIn{client_input_delete, nullptr, base::Error(), nullptr, 0});
        co_return;
      }
      res = tx->unread_.front();
    }
    base::Error err = co_await tx->responses_.Send(base::AnyOf(tx->scopeCtx(), tx->done_), res);
    base::MutexLock lk(tx->mu_);
    if (err) {  // ended: nobody reads any more
      tx->unread_.clear();
      tx->offering_ = false;
      co_return;
    }
    // deleteTx may have emptied the queue while the send was waiting.
    if (!tx->unread_.empty()) tx->unread_.pop_front();
  }
}

// Calls the handler in a loop that also picks up responses queued meanwhile; no lock is held
// during the call.
void ClientTx::deliver() {
  auto self = shared_from_this();
  for (;;) {
    std::shared_ptr<Response> res;
    FnTxResponse fn;
    {
      base::MutexLock lk(mu_);
      if (unread_.empty()) {
        offering_ = false;
        bool del = std::exchange(deleteWhenRead_, false);
        lk.Unlock();
        if (del) spin(StepIn{client_input_delete, nullptr, base::Error(), nullptr, 0});
        return;
      }
      res = std::move(unread_.front());
      unread_.pop_front();
      fn = onResponse_;
    }
    fn(res);
  }
}

// A failure is only noted in laterErr_; spin turns it into a transport error after the current
// step.
void ClientTx::resend() {
  if (done_.IsSet() || !origin_) return;
  if (base::Error err = conn_->Send(*origin_)) {
    ZUV_LOG_DEBUG(log_, "Fail to resend request", log::Err("error", err),
                  log::String("req", origin_->StartLine()));
    laterErr_ = wrapTransportError(err);
  }
}

// Needs both the request and the final response, which is why INVITE's Completed state keeps them.
void ClientTx::ack() {
  auto req = newAckRequestNon2xx(*origin_, *fsmResp_, std::nullopt);
  req->setRemoteAddress(origin_->remoteAddress());
  fsmAck_ = req;
  if (base::Error err = conn_->Send(*req)) {
    log_.Error("send ACK request failed",
               {log::String("tx", key_), log::String("invite_request", origin_->Short()),
                log::String("invite_response", fsmResp_->Short()),
                log::String("ack_request", req->Short())});
    laterErr_ = wrapTransportError(err);
  }
}

// A retransmitted final response: the ACK again, T2 later (at once when none was sent yet).
void ClientTx::reAck() {
  if (!fsmAck_) {
    ack();
    return;
  }
  log_.Error("ACK loop retransimission. Resending after T2", {log::String("tx", key_)});
  base::MutexLock lk(mu_);
  // A burst of repeated responses within T2 leads to one ACK, since a running timer is not
  // restarted.
  if (!timerAck_.Running()) startTimerLocked(&ClientTx::timerAck_, T2, client_input_ack_again);
}

// After a final 2xx, or a non-INVITE's final response, the machine only absorbs retransmitted
// responses (each handed over in its step): the request and the response go.
void ClientTx::releaseAfterFinal() {
  if (fsmState_ != &ClientTx::inviteStateAccepted &&
      fsmState_ != &ClientTx::nonInviteStateCompleted && fsmState_ != &ClientTx::stateTerminated)
    return;
  fsmResp_.reset();
  if (origin_) releaseOrigin();
}

// Timer M keeps the transaction to absorb repeated 2xx responses; no ACK is sent from here.
FsmInput ClientTx::actInvite2xx() {
  fsmState_ = &ClientTx::inviteStateAccepted;
  passUp();
  base::MutexLock lk(mu_);
  timerA_.Stop();
  timerB_.Stop();
  startTimerLocked(&ClientTx::timerM_, Timer_M, client_input_timer_m);
  return fsm_input_none;
}

FsmInput ClientTx::actInviteFinal() {
  fsmState_ = &ClientTx::inviteStateCompleted;
  ack();
  passUp();
  base::MutexLock lk(mu_);
  timerA_.Stop();
  timerB_.Stop();
  // Timer D is 0 on a reliable transport: the transaction ends in this step.
  if (timerDTime_ <= Duration::zero()) return client_input_timer_d;
  startTimerLocked(&ClientTx::timerD_, timerDTime_, client_input_timer_d);
  return fsm_input_none;
}

FsmInput ClientTx::actNonInviteFinal() {
  fsmState_ = &ClientTx::nonInviteStateCompleted;
  passUp();
  base::MutexLock lk(mu_);
  timerA_.Stop();
  timerB_.Stop();
  // With no wait set, the delete input goes straight to the Completed state chosen above.
  if (timerDTime_ <= Duration::zero()) return client_input_delete;
  startTimerLocked(&ClientTx::timerD_, timerDTime_, client_input_timer_d);
  return fsm_input_none;
}

FsmInput ClientTx::actTimerA(bool invite) {
  {
    base::MutexLock lk(mu_);
    // From 500 ms with T2 at 4 s, an INVITE waits 1, 2, 4, 8 s and so on, while other requests
    // stay at 4 s.
    timerATime_ = invite ? 2 * timerATime_ : std::min<Duration>(2 * timerATime_, T2);
    startTimerLocked(&ClientTx::timerA_, timerATime_, client_input_timer_a);
  }
  resend();
  return fsm_input_none;
}

void ClientTx::passUpRetransmission() {
  if (!fsmResp_) return;
  std::vector<FnTxResponse> cbs;
  {
    base::MutexLock lk(mu_);
    cbs = onRetransmission_;
  }
  if (cbs.empty()) {
    ZUV_LOG_DEBUG(log_, "skipped response. Retransimission", log::String("tx", key_));
    return;
  }
  // The callbacks run once the step has ended.
  for (auto& cb : cbs) after_->retransmissionCbs.push_back(std::move(cb));
  after_->retransmission = fsmResp_;
}

// Timer B or a transport error: Timer A stops, and the transaction is deleted.
FsmInput ClientTx::actEnd() {
  fsmState_ = &ClientTx::stateTerminated;
  // Timer B may fire while actDelete waits for a reader; stateTerminated ignores it.
  stopTimers(true, false);
  return client_input_delete;
}

FsmInput ClientTx::actDelete() {
  {
    // A response not yet taken is the reader's: the end waits until it is read (or
    // Terminate ends it), so that a reader never sees the end before the final response.
    base::MutexLock lk(mu_);
    if (!unread_.empty()) {
      deleteWhenRead_ = true;
      return fsm_input_none;
    }
  }
  // Through after_, so that termination callbacks run after fsmMu_ is released.
  deleteTx(deleteErr(), after_);
  return fsm_input_none;
}

// ---- INVITE machine ----

FsmInput ClientTx::inviteStateCalling(FsmInput in) {
  switch (in) {
    case client_input_1xx:
      fsmState_ = &ClientTx::inviteStateProceeding;
      passUp();
      // Timer B stops too: once a provisional response has come, an INVITE may ring without limit.
      stopTimers(true, true);
      return fsm_input_none;
    case client_input_2xx:
      return actInvite2xx();
    case client_input_300_plus:
      return actInviteFinal();
    case client_input_timer_a:
      return actTimerA(true);
    case client_input_timer_b:
    case client_input_transport_err:
      return actEnd();
  }
  return fsm_input_none;
}

FsmInput ClientTx::inviteStateProceeding(FsmInput in) {
  switch (in) {
    case client_input_1xx:
      passUp();
      stopTimers(true, false);
      return fsm_input_none;
    case client_input_2xx:
      return actInvite2xx();
    case client_input_300_plus:
      return actInviteFinal();
    case client_input_timer_b:
    case client_input_transport_err:
      return actEnd();
  }
  return fsm_input_none;
}

FsmInput ClientTx::inviteStateCompleted(FsmInput in) {
  // Inputs not listed, such as a late 1xx or 2xx, are ignored.
  switch (in) {
    case client_input_300_plus:
      reAck();
      return fsm_input_none;
    case client_input_ack_again:
      ack();
      return fsm_input_none;
    case client_input_timer_d:
      fsmState_ = &ClientTx::stateTerminated;
      return client_input_delete;
    case client_input_transport_err:
      return actEnd();
  }
  return fsm_input_none;
}

FsmInput ClientTx::inviteStateAccepted(FsmInput in) {
  switch (in) {
    case client_input_2xx:
      ZUV_LOG_DEBUG(log_, "retransimission 2xx detected", log::String("tx", key_));
      passUpRetransmission();
      return fsm_input_none;
    case client_input_timer_m:
      fsmState_ = &ClientTx::stateTerminated;
      return client_input_delete;
    // The final response is already handed over, so the error does not end the transaction; Timer
    // M does.
    case client_input_transport_err:
      log_.Warn("client transport error detected. Waiting for retransmission",
                {log::String("tx", key_)});
      stopTimers(true, false);
      return fsm_input_none;
  }
  return fsm_input_none;
}

// ---- Non-INVITE machine ----

FsmInput ClientTx::nonInviteStateCalling(FsmInput in) {
  switch (in) {
    case client_input_1xx:
      fsmState_ = &ClientTx::nonInviteStateProceeding;
      passUp();
      // Unlike for INVITE, Timer B runs on, so a provisional response does not extend the total
      // wait.
      stopTimers(true, false);
      return fsm_input_none;
    case client_input_2xx:
    case client_input_300_plus:
      return actNonInviteFinal();
    case client_input_timer_a:
      return actTimerA(false);
    case client_input_timer_b:
    case client_input_transport_err:
      return actEnd();
  }
  return fsm_input_none;
}

FsmInput ClientTx::nonInviteStateProceeding(FsmInput in) {
  switch (in) {
    case client_input_1xx:
      passUp();
      stopTimers(true, false);
      return fsm_input_none;
    case client_input_2xx:
    case client_input_300_plus:
      return actNonInviteFinal();
    case client_input_timer_a:
      return actTimerA(false);
    case client_input_timer_b:
    case client_input_transport_err:
      return actEnd();
  }
  return fsm_input_none;
}

FsmInput ClientTx::nonInviteStateCompleted(FsmInput in) {
  // Repeated final responses and transport errors fall through and change nothing.
  switch (in) {
    case client_input_timer_d:
    case client_input_delete:
      fsmState_ = &ClientTx::stateTerminated;
      return actDelete();
  }
  return fsm_input_none;
}

FsmInput ClientTx::stateTerminated(FsmInput in) {
  // Delete arrives here a second time when it was put off for an unread response and the queue has
  // since emptied.
  if (in == client_input_delete) return actDelete();
  return fsm_input_none;
}

}  // namespace lumek::sip
