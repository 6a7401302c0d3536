#include "lumek/sip/client_transaction.h"

#include <algorithm>
#include <optional>

#include "base/fmt.h"

namespace lumek::sip {

namespace asio = boost::asio;
namespace log = base::log;

ClientTx::ClientTx(std::string key, std::shared_ptr<Request> origin, ConnectionPtr conn, txEnv env)
    : baseTx(std::move(key), std::move(origin), std::move(conn), std::move(env)) {}

asio::awaitable<base::Error> ClientTx::Init() {
  auto self = shared_from_this();
  auto guard = co_await fsmMu_.Lock(base::Context());
  fsmState_ =
      origin_->Method == INVITE ? &ClientTx::inviteStateCalling : &ClientTx::nonInviteStateCalling;
  if (base::Error err = co_await conn_->WriteMsg(*origin_)) {
    co_return wrapTransportError(
        base::Errorf("fail to write request on init req=%q: %w", origin_->StartLine(), err));
  }
  {
    std::lock_guard lk(mu_);
    if (isUnreliable(origin_->Transport())) {
      timerATime_ = Timer_A;
      startTimerLocked(&ClientTx::timerA_, timerATime_, client_input_timer_a);
      timerDTime_ = Timer_D;
    }
    startTimerLocked(&ClientTx::timerB_, Timer_B, client_input_timer_b);
  }
  log_.Debug("Client transaction initialized", {log::String("tx", key_)});
  co_return base::Error();
}

void ClientTx::startTimerLocked(txTimer ClientTx::*t, Duration d, fsmInput in) {
  if (closed_) return;
  std::weak_ptr<ClientTx> w = weak_from_this();
  (this->*t).Start(env_, d, [w, t, in](uint64_t arm) {
    stepIn s{in, nullptr, base::Error(), t, arm};
    if (in == client_input_timer_b) {
      s.err = base::Errorf("Timer_B timed out. %w", ErrTransactionTimeout);
    }
    return fireTimer(w, std::move(s));
  });
}

asio::awaitable<void> ClientTx::fireTimer(std::weak_ptr<ClientTx> w, stepIn s) {
  if (auto tx = w.lock()) co_await tx->spin(std::move(s));
}

void ClientTx::stopTimers(bool a, bool b) {
  std::lock_guard lk(mu_);
  if (a) timerA_.Stop();
  if (b) timerB_.Stop();
}

void ClientTx::transportErrorLater(base::Error err) {
  spawnTx(env_, fireTimer(weak_from_this(),
                          stepIn{client_input_transport_err, nullptr, std::move(err), nullptr, 0}));
}

asio::awaitable<void> ClientTx::Receive(std::shared_ptr<Response> res) {
  auto self = shared_from_this();
  fsmInput in = res->StatusCode < 200   ? client_input_1xx
                : res->StatusCode < 300 ? client_input_2xx
                                        : client_input_300_plus;
  co_await spin(stepIn{in, std::move(res), base::Error(), nullptr, 0});
}

asio::awaitable<void> ClientTx::spinFsmWithError(fsmInput in, base::Error err) {
  auto self = shared_from_this();
  co_await spin(stepIn{in, nullptr, std::move(err), nullptr, 0});
}

asio::awaitable<void> ClientTx::spin(stepIn s) {
  auto guard = co_await fsmMu_.Lock(base::Context());
  if (s.timer) {
    std::lock_guard lk(mu_);
    if (!(this->*s.timer).Is(s.arm)) co_return;  // stopped or re-armed since it fired
  }
  if (s.res) fsmResp_ = std::move(s.res);
  if (s.err) setErr(std::move(s.err));
  for (fsmInput in = s.in; in != fsm_input_none;) in = co_await (this->*fsmState_)(in);
}

bool ClientTx::OnRetransmission(FnTxResponse fn) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  onRetransmission_.push_back(std::move(fn));
  return true;
}

void ClientTx::Terminate() {
  if (deleteTx(ErrTransactionTerminated)) {
    std::lock_guard lk(mu_);
    sticky_ = ErrTransactionCanceled;
  }
}

bool ClientTx::deleteTx(const base::Error& err) {
  std::vector<FnTxTerminate> cbs;
  {
    std::lock_guard lk(mu_);
    if (!closeLocked(cbs)) return false;
    timerA_.Stop();
    timerB_.Stop();
    timerD_.Stop();
    // Timer M too: a firing after the deletion would do nothing, and a stopped timer lets
    // the owner's tasks end at once.
    timerM_.Stop();
  }
  finishDelete(cbs, err);
  log_.Debug("Client transaction destroyed", {log::String("tx", key_)});
  return true;
}

// ---- Actions ----

// Offers the step's response and waits until a reader takes it or the transaction ends.
asio::awaitable<void> ClientTx::passUp() {
  if (!fsmResp_) co_return;
  (void)co_await responses_.Send(base::AnyOf(base::Context(), done_), fsmResp_);
}

asio::awaitable<void> ClientTx::resend() {
  if (done_.IsSet()) co_return;
  if (base::Error err = co_await conn_->WriteMsg(*origin_)) {
    log_.Debug("Fail to resend request",
               {log::Err("error", err), log::String("req", origin_->StartLine())});
    transportErrorLater(wrapTransportError(err));
  }
}

asio::awaitable<void> ClientTx::ack() {
  auto req = newAckRequestNon2xx(*origin_, *fsmResp_, std::nullopt);
  req->setRemoteAddress(origin_->remoteAddress());
  fsmAck_ = req;
  if (base::Error err = co_await conn_->WriteMsg(*req)) {
    log_.Error("send ACK request failed",
               {log::String("tx", key_), log::String("invite_request", origin_->Short()),
                log::String("invite_response", fsmResp_->Short()),
                log::String("ack_request", req->Short())});
    transportErrorLater(wrapTransportError(err));
  }
}

asio::awaitable<void> ClientTx::reAck() {
  if (fsmAck_) {
    log_.Error("ACK loop retransimission. Resending after T2", {log::String("tx", key_)});
    auto [ctx, cancel] = base::WithTimeout(base::Context(), T2.Get());
    if (!co_await done_.Wait(ctx)) co_return;  // ended first
  }
  co_await ack();
}

asio::awaitable<fsmInput> ClientTx::actInvite2xx() {
  fsmState_ = &ClientTx::inviteStateAccepted;
  co_await passUp();
  std::lock_guard lk(mu_);
  timerA_.Stop();
  timerB_.Stop();
  startTimerLocked(&ClientTx::timerM_, Timer_M, client_input_timer_m);
  co_return fsm_input_none;
}

asio::awaitable<fsmInput> ClientTx::actInviteFinal() {
  fsmState_ = &ClientTx::inviteStateCompleted;
  co_await ack();
  co_await passUp();
  std::lock_guard lk(mu_);
  timerA_.Stop();
  timerB_.Stop();
  startTimerLocked(&ClientTx::timerD_, timerDTime_, client_input_timer_d);
  co_return fsm_input_none;
}

asio::awaitable<fsmInput> ClientTx::actNonInviteFinal() {
  fsmState_ = &ClientTx::nonInviteStateCompleted;
  co_await passUp();
  std::lock_guard lk(mu_);
  timerA_.Stop();
  timerB_.Stop();
  if (timerDTime_ <= Duration::zero()) co_return client_input_delete;
  startTimerLocked(&ClientTx::timerD_, timerDTime_, client_input_timer_d);
  co_return fsm_input_none;
}

asio::awaitable<fsmInput> ClientTx::actTimerA(bool invite) {
  {
    std::lock_guard lk(mu_);
    timerATime_ = invite ? 2 * timerATime_ : std::min<Duration>(2 * timerATime_, T2);
    startTimerLocked(&ClientTx::timerA_, timerATime_, client_input_timer_a);
  }
  co_await resend();
  co_return fsm_input_none;
}

void ClientTx::passUpRetransmission() {
  if (!fsmResp_) return;
  std::vector<FnTxResponse> cbs;
  {
    std::lock_guard lk(mu_);
    cbs = onRetransmission_;
  }
  if (cbs.empty()) {
    log_.Debug("skipped response. Retransimission", {log::String("tx", key_)});
    return;
  }
  for (auto& cb : cbs) {
    if (cb) cb(fsmResp_);
  }
}

// Timer B or a transport error: Timer A stops, and the transaction is deleted.
fsmInput ClientTx::actEnd() {
  fsmState_ = &ClientTx::stateTerminated;
  stopTimers(true, false);
  return client_input_delete;
}

fsmInput ClientTx::actDelete() {
  deleteTx(deleteErr());
  return fsm_input_none;
}

// ---- INVITE machine ----

asio::awaitable<fsmInput> ClientTx::inviteStateCalling(fsmInput in) {
  switch (in) {
    case client_input_1xx:
      fsmState_ = &ClientTx::inviteStateProceeding;
      co_await passUp();
      stopTimers(true, true);
      co_return fsm_input_none;
    case client_input_2xx:
      co_return co_await actInvite2xx();
    case client_input_300_plus:
      co_return co_await actInviteFinal();
    case client_input_timer_a:
      co_return co_await actTimerA(true);
    case client_input_timer_b:
    case client_input_transport_err:
      co_return actEnd();
  }
  co_return fsm_input_none;
}

asio::awaitable<fsmInput> ClientTx::inviteStateProceeding(fsmInput in) {
  switch (in) {
    case client_input_1xx:
      co_await passUp();
      stopTimers(true, false);
      co_return fsm_input_none;
    case client_input_2xx:
      co_return co_await actInvite2xx();
    case client_input_300_plus:
      co_return co_await actInviteFinal();
    case client_input_timer_b:
    case client_input_transport_err:
      co_return actEnd();
  }
  co_return fsm_input_none;
}

asio::awaitable<fsmInput> ClientTx::inviteStateCompleted(fsmInput in) {
  switch (in) {
    case client_input_300_plus:
      co_await reAck();
      co_return fsm_input_none;
    case client_input_timer_d:
      fsmState_ = &ClientTx::stateTerminated;
      co_return client_input_delete;
    case client_input_transport_err:
      co_return actEnd();
  }
  co_return fsm_input_none;
}

asio::awaitable<fsmInput> ClientTx::inviteStateAccepted(fsmInput in) {
  switch (in) {
    case client_input_2xx:
      log_.Debug("retransimission 2xx detected", {log::String("tx", key_)});
      passUpRetransmission();
      co_return fsm_input_none;
    case client_input_timer_m:
      fsmState_ = &ClientTx::stateTerminated;
      co_return client_input_delete;
    case client_input_transport_err:
      log_.Warn("client transport error detected. Waiting for retransmission",
                {log::String("tx", key_)});
      stopTimers(true, false);
      co_return fsm_input_none;
  }
  co_return fsm_input_none;
}

// ---- Non-INVITE machine ----

asio::awaitable<fsmInput> ClientTx::nonInviteStateCalling(fsmInput in) {
  switch (in) {
    case client_input_1xx:
      fsmState_ = &ClientTx::nonInviteStateProceeding;
      co_await passUp();
      stopTimers(true, false);
      co_return fsm_input_none;
    case client_input_2xx:
    case client_input_300_plus:
      co_return co_await actNonInviteFinal();
    case client_input_timer_a:
      co_return co_await actTimerA(false);
    case client_input_timer_b:
    case client_input_transport_err:
      co_return actEnd();
  }
  co_return fsm_input_none;
}

asio::awaitable<fsmInput> ClientTx::nonInviteStateProceeding(fsmInput in) {
  switch (in) {
    case client_input_1xx:
      co_await passUp();
      stopTimers(true, false);
      co_return fsm_input_none;
    case client_input_2xx:
    case client_input_300_plus:
      co_return co_await actNonInviteFinal();
    case client_input_timer_a:
      co_return co_await actTimerA(false);
    case client_input_timer_b:
    case client_input_transport_err:
      co_return actEnd();
  }
  co_return fsm_input_none;
}

asio::awaitable<fsmInput> ClientTx::nonInviteStateCompleted(fsmInput in) {
  switch (in) {
    case client_input_timer_d:
    case client_input_delete:
      fsmState_ = &ClientTx::stateTerminated;
      co_return actDelete();
  }
  co_return fsm_input_none;
}

asio::awaitable<fsmInput> ClientTx::stateTerminated(fsmInput in) {
  if (in == client_input_delete) co_return actDelete();
  co_return fsm_input_none;
}

}  // namespace lumek::sip
