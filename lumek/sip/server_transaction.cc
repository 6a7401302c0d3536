#include "lumek/sip/server_transaction.h"

#include <algorithm>
#include <optional>

#include "base/async/resume.h"
#include "base/fmt.h"

namespace lumek::sip {

namespace asio = boost::asio;
namespace log = base::log;

std::shared_ptr<ServerTx> ServerTx::NewServerTx(std::string key, std::shared_ptr<Request> origin,
                                                ConnRef conn, TxEnv env) {
  return std::make_shared<ServerTx>(std::move(key), std::move(origin), std::move(conn),
                                    std::move(env));
}

ServerTx::ServerTx(std::string key, std::shared_ptr<Request> origin, ConnRef conn, TxEnv env)
    : BaseTx(std::move(key), std::move(origin), std::move(conn), std::move(env)),
      reliable_(!isUnreliable(origin_->Transport())),
      method_(origin_->Method) {
  if (method_ == INVITE) acks_ = std::make_unique<base::Chan<std::shared_ptr<Request>>>(0);
}

base::Chan<std::shared_ptr<Request>>& ServerTx::Acks() {
  if (method_ == INVITE) return *acks_;
  base::MutexLock lk(mu_);
  if (!acks_) acks_ = std::make_unique<base::Chan<std::shared_ptr<Request>>>(0);
  return *acks_;
}

base::Error ServerTx::Init() {
  {
    base::MutexLock guard(fsmMu_);
    fsmState_ =
        method_ == INVITE ? &ServerTx::inviteStateProceeding : &ServerTx::nonInviteStateTrying;
  }
  {
    base::MutexLock lk(mu_);
    if (!reliable_) {
      timerGTime_ = Timer_G;
      timerITime_ = Timer_I;
      timerJTime_ = Timer_J;
    }
    if (method_ == INVITE) {
      if (!closed_) {
        std::weak_ptr<ServerTx> w = weak_from_this();
        // The arming is checked under the machine lock, so a response given meanwhile (which
        // stops the timer) is never followed by the 100.
        timer1xx_.Start(Timer_1xx, [w](uint64_t arm) {
          auto tx = w.lock();
          if (!tx) return;
          auto origin = tx->Origin();  // released once a final response went
          if (!origin) return;
          StepIn s{server_input_user_1xx,
                   NewResponseFromRequest(*origin, 100, "Trying", std::nullopt),
                   nullptr,
                   base::Error(),
                   &ServerTx::timer1xx_,
                   arm};
          tx->spin(std::move(s));
        });
      }
    }
  }
  ZUV_LOG_DEBUG(log_, "Server transaction initialized", log::String("tx", key_));
  return {};
}

void ServerTx::stop1xx() {
  base::MutexLock lk(mu_);
  timer1xx_.Stop();
}

void ServerTx::startTimerLocked(TxTimer ServerTx::*t, Duration d, FsmInput in) {
  if (closed_) return;
  std::weak_ptr<ServerTx> w = weak_from_this();
  (this->*t).Start(d, [w, t, in](uint64_t arm) {
    fireTimer(w, StepIn{in, nullptr, nullptr, base::Error(), t, arm});
  });
}

FsmInput ServerTx::startOrFireLocked(TxTimer ServerTx::*t, Duration d, FsmInput in) {
  // Timers I and J are 0 on a reliable transport (RFC 3261 17.2.1, 17.2.2): the transaction
  // ends in this step, without a trip through the timer thread.
  if (d <= Duration::zero()) return in;
  startTimerLocked(t, d, in);
  return fsm_input_none;
}

void ServerTx::fireTimer(const std::weak_ptr<ServerTx>& w, StepIn s) {
  // The tasks the step wakes (a caller awaiting the end) run only once this thread has let go
  // of the transaction: else the wheel's thread could drop the last reference after the
  // caller went on and destroyed the io_context that the transaction's executor belongs to.
  base::ResumeHere here;
  if (auto tx = w.lock()) tx->spin(std::move(s));
}

base::Error ServerTx::Receive(std::shared_ptr<Request> req) {
  auto self = shared_from_this();
  stop1xx();
  FsmInput in;
  if (req->Method == method_) {
    in = server_input_request;
  } else if (req->Method == ACK) {
    in = server_input_ack;
  } else if (req->Method == CANCEL) {
    in = server_input_cancel;
  } else {
    return base::Error::New("unexpected message error");
  }
  spin(StepIn{in, nullptr, std::move(req), base::Error(), nullptr, 0});
  return base::Error();
}

void ServerTx::spinFsmWithError(FsmInput in, base::Error err) {
  auto self = shared_from_this();
  spin(StepIn{in, nullptr, nullptr, std::move(err), nullptr, 0});
}

base::Error ServerTx::RespondNow(std::shared_ptr<Response> res) {
  auto self = shared_from_this();
  if (res->IsCancel()) return conn_->Send(*res);
  stop1xx();
  FsmInput in = res->StatusCode < 200   ? server_input_user_1xx
                : res->StatusCode < 300 ? server_input_user_2xx
                                        : server_input_user_300_plus;
  // The error as this step left it: a final response on a reliable transport ends the
  // transaction in this step (Timer J is 0).
  return spin(StepIn{in, std::move(res), nullptr, base::Error(), nullptr, 0});
}

asio::awaitable<base::Error> ServerTx::Respond(std::shared_ptr<Response> res) {
  co_return RespondNow(std::move(res));
}

base::Error ServerTx::spin(StepIn s) {
  AfterStep after;
  base::Error err;
  {
    base::MutexLock guard(fsmMu_);
    if (s.timer) {
      base::MutexLock lk(mu_);
      if (!(this->*s.timer).Is(s.arm)) return errLocked();  // stopped or re-armed since it fired
    }
    after_ = &after;
    const bool responding = s.res != nullptr;
    fsmNewResp_ = std::move(s.res);
    if (s.req) {
      if (s.req->Method == ACK) {
        fsmAck_ = std::move(s.req);
      } else if (s.req->Method == CANCEL) {
        fsmCancel_ = std::move(s.req);
      }
    }
    if (s.err) setErr(std::move(s.err));
    for (FsmInput in = s.in; in != fsm_input_none;) in = (this->*fsmState_)(in);
    fsmNewResp_.reset();
    after_ = nullptr;
    err = Err();
    // A final response on a reliable transport ends the transaction in its own step (Timer J
    // is 0): that end is the response's success, not its failure.
    if (responding && after.deleted && err == ErrTransactionTerminated) err = base::Error();
  }
  runAfter(after);
  return err;
}

void ServerTx::runAfter(AfterStep& a) {
  for (auto& cb : a.cancelCbs) {
    if (cb) cb(a.cancel);
  }
  if (a.ack) ackSendAsync(std::move(a.ack));
  if (a.deleted) {
    ZUV_LOG_DEBUG(log_, "Server transaction destroyed", log::String("tx", key_));
    finishDelete(a.terminateCbs, a.terminateErr);
  }
}

bool ServerTx::OnCancel(FnTxCancel fn) {
  base::MutexLock lk(mu_);
  if (closed_) return false;
  if (!cancelDone_) onCancel_.push_back(std::move(fn));
  return errLocked() != ErrTransactionCanceled;
}

void ServerTx::Terminate() {
  ZUV_LOG_DEBUG(log_, "Server transaction terminating", log::String("tx", key_));
  if (deleteTx(ErrTransactionTerminated, nullptr)) {
    base::MutexLock lk(mu_);
    sticky_ = ErrTransactionTerminated;
  }
}

bool ServerTx::FinalResponseSent() {
  base::MutexLock guard(fsmMu_);
  return finalSent_;
}

void ServerTx::releaseAfterFinal(bool response) {
  std::vector<FnTxCancel> cbs;
  {
    base::MutexLock lk(mu_);
    cancelDone_ = true;
    cbs = std::move(onCancel_);
    onCancel_.clear();
  }
  releaseOrigin();
  if (response) fsmResp_.reset();
}

void ServerTx::TerminateGracefully() {
  auto self = shared_from_this();
  if (!reliable_ && FinalResponseSent()) {
    ZUV_LOG_DEBUG(log_, "Server transaction retained for timer termination",
                  log::String("tx", key_));
    return;
  }
  Terminate();
}

bool ServerTx::deleteTx(const base::Error& err, AfterStep* after) {
  std::vector<FnTxTerminate> cbs;
  {
    base::MutexLock lk(mu_);
    if (!closeLocked(cbs)) return false;
    timerI_.Stop();
    timerG_.Stop();
    timerH_.Stop();
    timerJ_.Stop();
    timer1xx_.Stop();
    // Timer L too: a firing after the deletion would do nothing, and a stopped timer lets
    // the owner's tasks end at once.
    timerL_.Stop();
  }
  if (after) {
    after->deleted = true;
    after->terminateCbs = std::move(cbs);
    after->terminateErr = err;
    return true;
  }
  ZUV_LOG_DEBUG(log_, "Server transaction destroyed", log::String("tx", key_));
  finishDelete(cbs, err);
  return true;
}

// ---- Actions ----

// The user's response of this step becomes the machine's response. A response that the state
// ignores is never committed, so it cannot replace the one that was sent.
void ServerTx::commitResp() {
  if (!fsmNewResp_) return;
  fsmResp_ = std::move(fsmNewResp_);
  if (fsmResp_->StatusCode >= 200) finalSent_ = true;
}

bool ServerTx::passResp() {
  if (!fsmResp_) return true;
  if (base::Error err = conn_->Send(*fsmResp_)) return sendFailed(err);
  return true;
}

bool ServerTx::passFinalAsWire() {
  if (reliable_) return passResp();  // Timer J is 0: nothing is kept
  auto w = conn_->Wire(*fsmResp_);
  base::Error err = w ? conn_->SendWire(*w, fsmResp_.get()) : w.error();
  if (err) return sendFailed(err);
  fsmWire_ = std::move(*w);
  fsmResp_.reset();
  return true;
}

bool ServerTx::sendFailed(const base::Error& err) {
  ZUV_LOG_DEBUG(log_, "fail to pass response", log::Err("error", err),
                log::String("res", fsmResp_ ? fsmResp_->StartLine() : std::string()),
                log::String("tx", key_));
  setErr(wrapTransportError(err));
  return false;
}

FsmInput ServerTx::actRespond() { return passResp() ? fsm_input_none : server_input_transport_err; }

FsmInput ServerTx::actRespondWire() {
  if (!fsmWire_) return fsm_input_none;
  if (base::Error err = conn_->SendWire(*fsmWire_)) {
    sendFailed(err);
    return server_input_transport_err;
  }
  return fsm_input_none;
}

FsmInput ServerTx::actFinal() {
  if (!passResp()) return server_input_transport_err;
  base::MutexLock lk(mu_);
  if (!reliable_) {
    if (!timerG_.Running()) {
      startTimerLocked(&ServerTx::timerG_, timerGTime_, server_input_timer_g);
    } else {
      timerGTime_ = std::min<Duration>(2 * timerGTime_, T2);
      startTimerLocked(&ServerTx::timerG_, timerGTime_, server_input_timer_g);
    }
  }
  if (!timerH_.Running()) startTimerLocked(&ServerTx::timerH_, Timer_H, server_input_timer_h);
  return fsm_input_none;
}

FsmInput ServerTx::actCancel() {
  if (!fsmCancel_) return fsm_input_none;
  ZUV_LOG_DEBUG(log_, "Passing 487 on CANCEL", log::String("tx", key_));
  fsmResp_ = NewResponseFromRequest(*origin_, 487, "Request Terminated", std::nullopt);
  finalSent_ = true;
  {
    base::MutexLock lk(mu_);
    fsmErr_ = ErrTransactionCanceled;
    after_->cancelCbs = onCancel_;
  }
  after_->cancel = std::move(fsmCancel_);  // the callbacks run once the step has ended
  return server_input_user_300_plus;
}

FsmInput ServerTx::actTransErr() {
  ZUV_LOG_DEBUG(log_, "Transport error. Transaction will terminate", log::Err("fsmError", Err()),
                log::String("tx", key_));
  return server_input_delete;
}

FsmInput ServerTx::actDelete() {
  deleteTx(deleteErr(), after_);
  return fsm_input_none;
}

void ServerTx::ackSendAsync(std::shared_ptr<Request> ack) {
  if (!ack) return;
  if (Acks().TrySend(ack) != base::ErrWouldBlock) return;  // taken by a waiting reader
  spawnTx(env_, ackSend(shared_from_this(), std::move(ack)));
}

asio::awaitable<void> ServerTx::ackSend(std::shared_ptr<ServerTx> tx,
                                        std::shared_ptr<Request> ack) {
  base::Error err = co_await tx->Acks().Send(base::AnyOf(tx->scopeCtx(), tx->done_), ack);
  // Unread at the end: the ACK came, and the transaction absorbed it (the usual case for the
  // ACK of a non-2xx final response, which the user rarely reads). Not a missed ACK.
  if (err) ZUV_LOG_DEBUG(tx->log_, "ACK not read", log::String("tx", tx->key_));
}

void ServerTx::logAckMissed() {
  const CallIDHeader* callID = fsmResp_ ? fsmResp_->CallID() : nullptr;
  log_.Warn("ACK missed",
            {log::String("callid", callID ? std::string(callID->Text()) : std::string()),
             log::String("tx", key_)});
}

// ---- INVITE machine ----

FsmInput ServerTx::inviteStateProceeding(FsmInput in) {
  switch (in) {
    case server_input_request:
      return actRespond();  // the last response again, if any
    case server_input_cancel:
      return actCancel();
    case server_input_user_1xx:
      commitResp();
      return actRespond();
    case server_input_user_2xx: {
      fsmState_ = &ServerTx::inviteStateAccepted;
      commitResp();
      bool sent = passResp();
      // Accepted absorbs retransmitted INVITEs and hands ACKs over: it needs neither the
      // request nor the response (a later 2xx of the user is sent as it comes).
      releaseAfterFinal(true);
      // Timer L starts whatever the send's outcome: Accepted ignores the transport error,
      // and without Timer L a transaction over UDP whose first 2xx failed would never end.
      {
        base::MutexLock lk(mu_);
        startTimerLocked(&ServerTx::timerL_, Timer_L, server_input_timer_l);
      }
      return sent ? fsm_input_none : server_input_transport_err;
    }
    case server_input_user_300_plus:
      fsmState_ = &ServerTx::inviteStateCompleted;
      commitResp();
      releaseAfterFinal(false);  // the response stays for its retransmissions
      return actFinal();
    case server_input_transport_err:
      fsmState_ = &ServerTx::stateTerminated;
      return actTransErr();
  }
  return fsm_input_none;
}

FsmInput ServerTx::inviteStateCompleted(FsmInput in) {
  switch (in) {
    case server_input_request:
      return actRespond();
    case server_input_ack: {
      fsmState_ = &ServerTx::inviteStateConfirmed;
      FsmInput next;
      {
        base::MutexLock lk(mu_);
        timerG_.Stop();
        timerH_.Stop();
        next = startOrFireLocked(&ServerTx::timerI_, timerITime_, server_input_timer_i);
      }
      after_->ack = std::move(fsmAck_);
      fsmResp_.reset();  // Confirmed only absorbs ACKs
      return next;
    }
    case server_input_timer_g:
      return actFinal();
    case server_input_timer_h:  // no ACK came for the final response
      logAckMissed();
      fsmState_ = &ServerTx::stateTerminated;
      return actDelete();
    case server_input_transport_err:
      fsmState_ = &ServerTx::stateTerminated;
      return actTransErr();
  }
  return fsm_input_none;
}

FsmInput ServerTx::inviteStateConfirmed(FsmInput in) {
  if (in == server_input_timer_i) {
    fsmState_ = &ServerTx::stateTerminated;
    return actDelete();
  }
  return fsm_input_none;
}

FsmInput ServerTx::inviteStateAccepted(FsmInput in) {
  switch (in) {
    case server_input_ack:
      after_->ack = std::move(fsmAck_);
      return fsm_input_none;
    case server_input_user_2xx: {
      commitResp();
      FsmInput next = actRespond();  // a failed send is ignored here; Timer L ends it
      fsmResp_.reset();
      return next;
    }
    case server_input_timer_l:
      fsmState_ = &ServerTx::stateTerminated;
      return actDelete();
  }
  return fsm_input_none;
}

FsmInput ServerTx::stateTerminated(FsmInput in) {
  if (in == server_input_delete) return actDelete();
  return fsm_input_none;
}

// ---- Non-INVITE machine ----

FsmInput ServerTx::nonInviteStateTrying(FsmInput in) {
  switch (in) {
    case server_input_user_1xx:
      fsmState_ = &ServerTx::nonInviteStateProceeding;
      commitResp();
      return actRespond();
    case server_input_user_2xx:
    case server_input_user_300_plus: {
      fsmState_ = &ServerTx::nonInviteStateCompleted;
      commitResp();
      releaseAfterFinal(false);
      // Only the response's bytes stay, for retransmitted requests.
      if (!passFinalAsWire()) return server_input_transport_err;
      base::MutexLock lk(mu_);
      return startOrFireLocked(&ServerTx::timerJ_, timerJTime_, server_input_timer_j);
    }
    case server_input_transport_err:
      fsmState_ = &ServerTx::stateTerminated;
      return actTransErr();
  }
  return fsm_input_none;
}

FsmInput ServerTx::nonInviteStateProceeding(FsmInput in) {
  switch (in) {
    case server_input_request:
      return actRespond();
    case server_input_user_1xx:
      commitResp();
      return actRespond();
    case server_input_user_2xx:
    case server_input_user_300_plus: {
      fsmState_ = &ServerTx::nonInviteStateCompleted;
      commitResp();
      releaseAfterFinal(false);
      // Only the response's bytes stay, for retransmitted requests.
      if (!passFinalAsWire()) return server_input_transport_err;
      base::MutexLock lk(mu_);
      return startOrFireLocked(&ServerTx::timerJ_, timerJTime_, server_input_timer_j);
    }
    case server_input_transport_err:
      fsmState_ = &ServerTx::stateTerminated;
      return actTransErr();
  }
  return fsm_input_none;
}

FsmInput ServerTx::nonInviteStateCompleted(FsmInput in) {
  switch (in) {
    case server_input_request:
      return actRespondWire();
    case server_input_timer_j:
      fsmState_ = &ServerTx::stateTerminated;
      return actDelete();
    case server_input_transport_err:
      fsmState_ = &ServerTx::stateTerminated;
      return actTransErr();
  }
  return fsm_input_none;
}

}  // namespace lumek::sip
