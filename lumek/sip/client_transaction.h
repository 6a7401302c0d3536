#pragma once

// Client transactions (RFC 3261 17.1 with the Accepted state of RFC 6026): retransmission of
// the request over UDP, responses handed to the user through a rendezvous, the ACK of a final
// non-2xx response to an INVITE, Timer M after a 2xx, and the Timer B time-out.
//
// A user reads Responses until it has the final response it needs or the transaction ends:
//
//   auto res = co_await tx->Responses().Receive(base::AnyOf(ctx, tx->Done()));
//
// Responses are handed over in the order they came, each to one reader. The machine never
// waits for a reader: a response that finds no reader waiting is queued in the transaction
// and offered by a task of its own (started only then) until it is taken or the transaction
// ends, while the machine goes on with its timers and later responses. The end of a
// transaction waits until its responses have been taken (or Terminate ends it).
//
// A user that needs no task (a relay that passes each response on at once) sets OnResponse
// before Init instead: each response is handed to it on the thread that stepped the machine,
// once the machine's locks are released, one at a time and in the order they came; nothing
// goes to Responses then.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/async/chan.h"
#include "base/async/lazy_deque.h"
#include "lumek/sip/transaction.h"

namespace lumek::sip {

class ClientTransaction {
 public:
  virtual ~ClientTransaction() = default;

  // Raised when the transaction ends.
  virtual base::Signal Done() const = 0;
  // The error that ended it; "transaction canceled" after Terminate.
  virtual base::Error Err() const = 0;
  // Chains a callback for 2xx responses that arrive after the first 2xx of an INVITE; false
  // once ended.
  virtual bool OnRetransmission(FnTxResponse fn) = 0;
  // Chains a callback for the transaction's end; false (not kept) once ended.
  virtual bool OnTerminate(FnTxTerminate fn) = 0;
  // Every response handed up (capacity 0: each waits until it is taken).
  virtual base::Chan<std::shared_ptr<Response>>& Responses() = 0;
  // Ends the transaction at once.
  virtual void Terminate() = 0;
};

class ClientTx final : public BaseTx,
                       public ClientTransaction,
                       public std::enable_shared_from_this<ClientTx> {
 public:
  ClientTx(std::string key, std::shared_ptr<Request> origin, ConnRef conn, TxEnv env);

  // Sends the request and starts the timers; the error of the first write, wrapped as a
  // transport error. Never waits.
  base::Error Init();
  // Hands every response to fn instead of Responses (set before Init; fn must not wait).
  void OnResponse(FnTxResponse fn);
  // A response whose client key matches; the step runs on the calling thread.
  void Receive(std::shared_ptr<Response> res);
  // Feeds an input with an error (the layer's connection-closed path).
  void spinFsmWithError(FsmInput in, base::Error err);

  base::Signal Done() const override { return BaseTx::Done(); }
  base::Error Err() const override { return BaseTx::Err(); }
  bool OnRetransmission(FnTxResponse fn) override;
  bool OnTerminate(FnTxTerminate fn) override { return BaseTx::OnTerminate(std::move(fn)); }
  base::Chan<std::shared_ptr<Response>>& Responses() override { return responses_; }
  void Terminate() override;

  sip::Connection* Connection() const { return conn_.get(); }

 private:
  using FsmContextState = FsmInput (ClientTx::*)(FsmInput);

  struct StepIn {
    FsmInput in = fsm_input_none;
    std::shared_ptr<Response> res;
    base::Error err;
    TxTimer ClientTx::*timer = nullptr;  // for a timer's firing: which timer, and its arming
    uint64_t arm = 0;
  };
  // What a step leaves to run once the machine lock is released.
  struct AfterStep {
    std::vector<FnTxResponse> retransmissionCbs;
    std::shared_ptr<Response> retransmission;
    std::vector<FnTxTerminate> terminateCbs;
    base::Error terminateErr;
    bool deleted = false;
    bool offer = false;  // start the task that offers the unread responses
  };
  void spin(StepIn s);
  void runAfter(AfterStep& a);
  static void fireTimer(const std::weak_ptr<ClientTx>& w, StepIn s);
  void startTimerLocked(TxTimer ClientTx::*t, Duration d, FsmInput in) REQUIRES(mu_);
  void stopTimers(bool a, bool b);

  // States.
  FsmInput inviteStateCalling(FsmInput in) REQUIRES(fsmMu_);
  FsmInput inviteStateProceeding(FsmInput in) REQUIRES(fsmMu_);
  FsmInput inviteStateCompleted(FsmInput in) REQUIRES(fsmMu_);
  FsmInput inviteStateAccepted(FsmInput in) REQUIRES(fsmMu_);
  FsmInput nonInviteStateCalling(FsmInput in) REQUIRES(fsmMu_);
  FsmInput nonInviteStateProceeding(FsmInput in) REQUIRES(fsmMu_);
  FsmInput nonInviteStateCompleted(FsmInput in) REQUIRES(fsmMu_);
  FsmInput stateTerminated(FsmInput in) REQUIRES(fsmMu_);

  // Actions.
  void passUp() REQUIRES(fsmMu_);
  static boost::asio::awaitable<void> offer(std::shared_ptr<ClientTx> tx);
  // The unread responses to onResponse_, on this thread, until none is left.
  void deliver();
  void resend() REQUIRES(fsmMu_);
  void ack() REQUIRES(fsmMu_);
  void reAck() REQUIRES(fsmMu_);
  void releaseAfterFinal() REQUIRES(fsmMu_);
  FsmInput actInvite2xx() REQUIRES(fsmMu_);
  FsmInput actInviteFinal() REQUIRES(fsmMu_);
  FsmInput actNonInviteFinal() REQUIRES(fsmMu_);
  FsmInput actTimerA(bool invite) REQUIRES(fsmMu_);
  void passUpRetransmission() REQUIRES(fsmMu_);
  FsmInput actEnd() REQUIRES(fsmMu_);
  FsmInput actDelete() REQUIRES(fsmMu_);
  // Deletion: inside a step its callbacks wait for the step's end.
  bool deleteTx(const base::Error& err, AfterStep* after);

  base::Chan<std::shared_ptr<Response>> responses_{0};

  // Under the state lock.
  std::vector<FnTxResponse> onRetransmission_ GUARDED_BY(mu_);
  TxTimer timerA_ GUARDED_BY(mu_), timerB_ GUARDED_BY(mu_), timerD_ GUARDED_BY(mu_),
      timerM_ GUARDED_BY(mu_), timerAck_ GUARDED_BY(mu_);
  Duration timerATime_ GUARDED_BY(mu_){0}, timerDTime_ GUARDED_BY(mu_){0};
  // Responses no reader has taken yet.
  base::LazyDeque<std::shared_ptr<Response>> unread_ GUARDED_BY(mu_);
  bool offering_ GUARDED_BY(mu_) = false;        // a task (or deliver) offers unread_
  FnTxResponse onResponse_ GUARDED_BY(mu_);      // set: responses go to it, not to responses_
  bool deleteWhenRead_ GUARDED_BY(mu_) = false;  // the end waits for unread_ to be taken

  // Under the machine lock.
  FsmContextState fsmState_ GUARDED_BY(fsmMu_) = nullptr;
  // A transport error fed after the current input's steps.
  base::Error laterErr_ GUARDED_BY(fsmMu_);
  // Of the current step: on spin's stack while the step runs (null between steps), so that
  // a transaction kept for its timers does not carry it.
  AfterStep* after_ GUARDED_BY(fsmMu_) = nullptr;
};

}  // namespace lumek::sip
