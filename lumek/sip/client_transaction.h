#pragma once

// Client transactions (RFC 3261 17.1 with the Accepted state of RFC 6026): retransmission of
// the request over UDP, responses handed to the user through a rendezvous, the ACK of a final
// non-2xx response to an INVITE, Timer M after a 2xx, and the Timer B time-out.
//
// A user reads Responses until it has the final response it needs or the transaction ends:
//
//   auto res = co_await tx->Responses().Receive(base::AnyOf(ctx, tx->Done()));
//
// A response the machine was told it handed over is the reader's; an unread response stalls
// the machine (no timer step, no further response) until it is read or Terminate ends it.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/async/chan.h"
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

class ClientTx final : public baseTx,
                       public ClientTransaction,
                       public std::enable_shared_from_this<ClientTx> {
 public:
  ClientTx(std::string key, std::shared_ptr<Request> origin, ConnectionPtr conn, txEnv env);

  // Sends the request and starts the timers; the error of the first write, wrapped as a
  // transport error.
  boost::asio::awaitable<base::Error> Init();
  // A response whose client key matches.
  boost::asio::awaitable<void> Receive(std::shared_ptr<Response> res);
  // Feeds an input with an error (the layer's connection-closed path).
  boost::asio::awaitable<void> spinFsmWithError(fsmInput in, base::Error err);

  base::Signal Done() const override { return baseTx::Done(); }
  base::Error Err() const override { return baseTx::Err(); }
  bool OnRetransmission(FnTxResponse fn) override;
  bool OnTerminate(FnTxTerminate fn) override { return baseTx::OnTerminate(std::move(fn)); }
  base::Chan<std::shared_ptr<Response>>& Responses() override { return responses_; }
  void Terminate() override;

  const ConnectionPtr& Connection() const { return conn_; }

 private:
  using fsmContextState = boost::asio::awaitable<fsmInput> (ClientTx::*)(fsmInput);

  struct stepIn {
    fsmInput in = fsm_input_none;
    std::shared_ptr<Response> res;
    base::Error err;
    txTimer ClientTx::*timer = nullptr;  // for a timer's firing: which timer, and its arming
    uint64_t arm = 0;
  };
  boost::asio::awaitable<void> spin(stepIn s);
  static boost::asio::awaitable<void> fireTimer(std::weak_ptr<ClientTx> w, stepIn s);
  void startTimerLocked(txTimer ClientTx::*t, Duration d, fsmInput in);
  void stopTimers(bool a, bool b);
  // Feeds the transport error from a task of its own, after the current steps.
  void transportErrorLater(base::Error err);

  // States.
  boost::asio::awaitable<fsmInput> inviteStateCalling(fsmInput in);
  boost::asio::awaitable<fsmInput> inviteStateProceeding(fsmInput in);
  boost::asio::awaitable<fsmInput> inviteStateCompleted(fsmInput in);
  boost::asio::awaitable<fsmInput> inviteStateAccepted(fsmInput in);
  boost::asio::awaitable<fsmInput> nonInviteStateCalling(fsmInput in);
  boost::asio::awaitable<fsmInput> nonInviteStateProceeding(fsmInput in);
  boost::asio::awaitable<fsmInput> nonInviteStateCompleted(fsmInput in);
  boost::asio::awaitable<fsmInput> stateTerminated(fsmInput in);

  // Actions.
  boost::asio::awaitable<void> passUp();
  boost::asio::awaitable<void> resend();
  boost::asio::awaitable<void> ack();
  boost::asio::awaitable<void> reAck();
  boost::asio::awaitable<fsmInput> actInvite2xx();
  boost::asio::awaitable<fsmInput> actInviteFinal();
  boost::asio::awaitable<fsmInput> actNonInviteFinal();
  boost::asio::awaitable<fsmInput> actTimerA(bool invite);
  void passUpRetransmission();
  fsmInput actEnd();
  fsmInput actDelete();
  bool deleteTx(const base::Error& err);

  base::Chan<std::shared_ptr<Response>> responses_{0};

  // Guarded by the state lock.
  std::vector<FnTxResponse> onRetransmission_;
  txTimer timerA_, timerB_, timerD_, timerM_;
  Duration timerATime_{0}, timerDTime_{0};

  // Guarded by the machine lock.
  fsmContextState fsmState_ = nullptr;
};

}  // namespace lumek::sip
