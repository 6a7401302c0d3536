#pragma once

// Server transactions (RFC 3261 17.2 with the Accepted state of RFC 6026): the responses the
// user gives, answers to retransmitted requests, retransmission of a final non-2xx response to
// an INVITE over UDP until the ACK, "100 Trying" for an INVITE nobody answered within
// Timer_1xx, the 487 for a CANCEL, ACKs handed to the user, and the lingering timers.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/chan.h"
#include "lumek/sip/transaction.h"

namespace lumek::sip {

// An incoming transaction as the upper layers see it (the gateway's router implements it
// too, for the legs of forked calls).
class ServerTransaction {
 public:
  virtual ~ServerTransaction() = default;

  // ACKs of this transaction, handed over without ever blocking its machine.
  virtual base::Chan<std::shared_ptr<Request>>& Acks() = 0;
  // Raised when the transaction ends.
  virtual base::Signal Done() const = 0;
  // The error that ended it ("transaction canceled" once a CANCEL was handled).
  virtual base::Error Err() const = 0;
  // Chains a callback for a CANCEL of this transaction; false when it has ended or was
  // already cancelled.
  virtual bool OnCancel(FnTxCancel fn) = 0;
  // Chains a callback for the transaction's end; false (not kept) when it has ended.
  virtual bool OnTerminate(FnTxTerminate fn) = 0;
  // Sends a response in this transaction (a CANCEL's response goes straight to the
  // connection) and gives the transaction's error.
  virtual boost::asio::awaitable<base::Error> Respond(std::shared_ptr<Response> res) = 0;
  // Sends a response as Respond does, on the calling thread, where the transaction can do
  // so without a wait, and gives the transaction's error; nullopt (res left as it was)
  // where it cannot, and Respond is to be awaited instead.
  virtual std::optional<base::Error> TryRespondNow(std::shared_ptr<Response>& res) {
    (void)res;
    return std::nullopt;
  }
  // Ends the transaction at once.
  virtual void Terminate() = 0;
};

class ServerTx final : public BaseTx,
                       public ServerTransaction,
                       public std::enable_shared_from_this<ServerTx> {
 public:
  static std::shared_ptr<ServerTx> NewServerTx(std::string key, std::shared_ptr<Request> origin,
                                               ConnRef conn, TxEnv env);
  ServerTx(std::string key, std::shared_ptr<Request> origin, ConnRef conn, TxEnv env);

  // Installs the first state and starts the INVITE's 100 Trying timer. Never fails.
  base::Error Init();
  // A request whose server key matches: a retransmission, an ACK or a CANCEL. Runs the step
  // on the calling thread; never waits.
  base::Error Receive(std::shared_ptr<Request> req);
  // Feeds an input with an error (the layer's connection-closed path).
  void spinFsmWithError(FsmInput in, base::Error err);
  // Respond without waiting (the step runs on the calling thread).
  base::Error RespondNow(std::shared_ptr<Response> res);

  base::Chan<std::shared_ptr<Request>>& Acks() override;
  base::Signal Done() const override { return BaseTx::Done(); }
  base::Error Err() const override { return BaseTx::Err(); }
  bool OnCancel(FnTxCancel fn) override;
  bool OnTerminate(FnTxTerminate fn) override { return BaseTx::OnTerminate(std::move(fn)); }
  boost::asio::awaitable<base::Error> Respond(std::shared_ptr<Response> res) override;
  std::optional<base::Error> TryRespondNow(std::shared_ptr<Response>& res) override {
    return RespondNow(std::move(res));
  }
  void Terminate() override;
  // After the handler: over UDP, a transaction that holds a final response is left to its
  // timers; every other one is terminated.
  void TerminateGracefully();
  // The end after the handler waits for one more ReleaseEnd: for a handler that returns
  // without a task and answers later (a relay whose response comes in a callback).
  void HoldEnd() { endHolds_.fetch_add(1, std::memory_order_relaxed); }
  // Gives back the handler's hold (the server does, once the handler has returned) or one
  // taken by HoldEnd; the last one ends the transaction as TerminateGracefully does.
  void ReleaseEnd() {
    if (endHolds_.fetch_sub(1, std::memory_order_acq_rel) == 1) TerminateGracefully();
  }
  // Whether the machine holds a final response (status 200 or more), read under its lock.
  bool FinalResponseSent();

  sip::Connection* Connection() const { return conn_.get(); }
  bool Reliable() const { return reliable_; }

 private:
  using FsmContextState = FsmInput (ServerTx::*)(FsmInput);

  std::atomic<int> endHolds_{1};  // the handler's, and HoldEnd's

  struct StepIn {
    FsmInput in = fsm_input_none;
    std::shared_ptr<Response> res;
    std::shared_ptr<Request> req;
    base::Error err;
    TxTimer ServerTx::*timer = nullptr;  // for a timer's firing: which timer, and its arming
    uint64_t arm = 0;
  };
  // What a step leaves to run once the machine lock is released.
  struct AfterStep {
    std::vector<FnTxCancel> cancelCbs;
    std::shared_ptr<Request> cancel;
    std::vector<FnTxTerminate> terminateCbs;
    base::Error terminateErr;
    bool deleted = false;
    std::shared_ptr<Request> ack;  // to hand over to a reader of Acks
  };
  // Runs one step under the machine lock; the transaction's error as the step left it.
  base::Error spin(StepIn s);
  void runAfter(AfterStep& a);
  static void fireTimer(const std::weak_ptr<ServerTx>& w, StepIn s);
  void startTimerLocked(TxTimer ServerTx::*t, Duration d, FsmInput in) REQUIRES(mu_);
  // Starts timer t, or gives its input at once when d is 0, for this step to go on with.
  FsmInput startOrFireLocked(TxTimer ServerTx::*t, Duration d, FsmInput in) REQUIRES(mu_);
  void stop1xx();

  // States.
  FsmInput inviteStateProceeding(FsmInput in) REQUIRES(fsmMu_);
  FsmInput inviteStateCompleted(FsmInput in) REQUIRES(fsmMu_);
  FsmInput inviteStateConfirmed(FsmInput in) REQUIRES(fsmMu_);
  FsmInput inviteStateAccepted(FsmInput in) REQUIRES(fsmMu_);
  FsmInput stateTerminated(FsmInput in) REQUIRES(fsmMu_);
  FsmInput nonInviteStateTrying(FsmInput in) REQUIRES(fsmMu_);
  FsmInput nonInviteStateProceeding(FsmInput in) REQUIRES(fsmMu_);
  FsmInput nonInviteStateCompleted(FsmInput in) REQUIRES(fsmMu_);

  // Actions.
  void commitResp() REQUIRES(fsmMu_);
  bool passResp() REQUIRES(fsmMu_);
  FsmInput actRespond() REQUIRES(fsmMu_);
  // Sends the machine's final response and keeps only its wire form (non-INVITE Completed).
  bool passFinalAsWire() REQUIRES(fsmMu_);
  // The wire form again (a retransmitted request in non-INVITE Completed).
  FsmInput actRespondWire() REQUIRES(fsmMu_);
  // A failed send of the machine's response: logged, the transport error kept; false.
  bool sendFailed(const base::Error& err) REQUIRES(fsmMu_);
  FsmInput actFinal() REQUIRES(fsmMu_);
  FsmInput actCancel() REQUIRES(fsmMu_);
  FsmInput actTransErr() REQUIRES(fsmMu_);
  FsmInput actDelete() REQUIRES(fsmMu_);
  void ackSendAsync(std::shared_ptr<Request> ack);
  static boost::asio::awaitable<void> ackSend(std::shared_ptr<ServerTx> tx,
                                              std::shared_ptr<Request> ack);
  // Timer H in Completed: warns "ACK missed" (with the Call-ID of the final response).
  void logAckMissed() REQUIRES(fsmMu_);
  // Deletion: inside a step its callbacks wait for the step's end.
  bool deleteTx(const base::Error& err, AfterStep* after);

  // A final response was given: what the machine no longer needs goes (the request, the
  // CANCEL callbacks, and after a 2xx or an ACK the response too).
  void releaseAfterFinal(bool response) REQUIRES(fsmMu_);

  const bool reliable_;
  const RequestMethod method_;  // the origin's, kept once the origin is released
  // An INVITE's from the start; another's only once asked for (no ACK ever comes to it), so
  // that the many non-INVITE transactions kept for their timers do not carry a channel.
  // Never replaced once made.
  std::unique_ptr<base::Chan<std::shared_ptr<Request>>> acks_;

  // Under the state lock.
  std::vector<FnTxCancel> onCancel_ GUARDED_BY(mu_);
  // A final response was given: a CANCEL no longer applies.
  bool cancelDone_ GUARDED_BY(mu_) = false;
  TxTimer timerG_ GUARDED_BY(mu_), timerH_ GUARDED_BY(mu_), timerI_ GUARDED_BY(mu_),
      timerJ_ GUARDED_BY(mu_), timer1xx_ GUARDED_BY(mu_), timerL_ GUARDED_BY(mu_);
  Duration timerGTime_ GUARDED_BY(mu_){0}, timerITime_ GUARDED_BY(mu_){0},
      timerJTime_ GUARDED_BY(mu_){0};

  // Under the machine lock.
  FsmContextState fsmState_ GUARDED_BY(fsmMu_) = nullptr;
  bool finalSent_ GUARDED_BY(fsmMu_) = false;  // a final response was committed
  // The user's response of the current step.
  std::shared_ptr<Response> fsmNewResp_ GUARDED_BY(fsmMu_);
  // Non-INVITE Completed: the final response's bytes.
  std::optional<WireMessage> fsmWire_ GUARDED_BY(fsmMu_);
  // Of the current step: on spin's stack while the step runs (null between steps), so that
  // a transaction kept for its timers does not carry it.
  AfterStep* after_ GUARDED_BY(fsmMu_) = nullptr;
};

}  // namespace lumek::sip
