#pragma once

// The legs of a forked PBX INVITE and the fork that merges their answers (see fork.cc).

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async/chan.h"
#include "base/log/log.h"
#include "base/sync.h"
#include "lumek/sip/message.h"
#include "zuv/model/model.h"
#include "zuv/router/call_state.h"

namespace zuv::router {

class Router;
struct ForkCall;

// One device's leg: the server transaction its call handling answers on. Its lock stays: the
// leg's call asks Err and registers OnCancel at once, without waiting for the fork's task.
class LegTx final : public LegTransaction, public std::enable_shared_from_this<LegTx> {
 public:
  LegTx(std::shared_ptr<ForkCall> f, model::Binding b);

  // ---- ServerTransaction ----
  // Nothing is ever delivered here: the ACK of a 2xx comes as an in-dialog request.
  base::Chan<std::shared_ptr<sip::Request>>& Acks() override { return acks_; }
  base::Signal Done() const override { return done_.signal(); }
  base::Error Err() const override;
  bool OnCancel(sip::FnTxCancel fn) override;
  // The leg's end is seen through Done.
  bool OnTerminate(sip::FnTxTerminate) override { return false; }
  boost::asio::awaitable<base::Error> Respond(std::shared_ptr<sip::Response> res) override;
  void Terminate() override;

  // ---- LegTransaction ----
  FinalSignal decided() const override { return decided_; }
  std::shared_ptr<sip::Request> lastCancel() const override;

  const model::Binding& binding() const { return b_; }
  // Marks the leg cancelled with this CANCEL and hands back its callbacks; none when it has
  // ended or was cancelled before.
  std::optional<std::vector<sip::FnTxCancel>> markCancelled(std::shared_ptr<sip::Request> cancel);
  void replaceCancel(std::shared_ptr<sip::Request> cancel);
  // True when this call marked the leg's final answer.
  bool markFinal();
  bool endedOrFinal() const;
  // Ends the leg (an earlier error is kept).
  void end(const base::Error& err);

 private:
  const std::shared_ptr<ForkCall> f_;
  const model::Binding b_;
  FinalSignal decided_;
  base::Event done_;
  base::Chan<std::shared_ptr<sip::Request>> acks_{0};

  mutable base::Mutex mu_;
  std::vector<sip::FnTxCancel> onCancel_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  base::Error err_ GUARDED_BY(mu_);
  std::shared_ptr<sip::Request> cancelReq_ GUARDED_BY(mu_);
  bool final_ GUARDED_BY(mu_) = false;
};

// ---- the messages a fork's task takes ----

// An answer of a leg; the error its caller sees comes back on reply.
struct LegAnswer {
  std::shared_ptr<LegTx> leg;
  std::shared_ptr<sip::Response> res;
  std::shared_ptr<base::Chan<base::Error>> reply;
};
// The PBX cancelled the INVITE.
struct ForkCancelled {
  std::shared_ptr<sip::Request> cancel;
};
// A leg ended.
struct LegEnded {};
using ForkMsg = std::variant<LegAnswer, ForkCancelled, LegEnded>;

// A forked INVITE. It belongs to the task of the PBX's INVITE (newFork), which alone reads
// and changes the fork's state and answers the PBX; the legs and the PBX's CANCEL reach it by
// messages, so exactly one final answer reaches the PBX.
struct ForkCall {
  // legs: how many the fork has, for the room of its inbox.
  ForkCall(CallRouter& r, std::shared_ptr<sip::Request> req,
           std::shared_ptr<sip::ServerTransaction> tx, base::log::Logger log, std::string ownTag,
           size_t legs);

  CallRouter& r;
  const std::shared_ptr<sip::Request> req;
  const std::shared_ptr<sip::ServerTransaction> tx;
  const base::log::Logger log;
  const std::string ownTag;

  // ---- the fork's task only ----
  std::vector<std::shared_ptr<LegTx>> legs;
  int pending = 0;
  bool trying = false;
  bool ringing = false;
  bool answered = false;
  std::shared_ptr<sip::Response> best;

  // Hands m to the fork's task without waiting; false once the fork has ended (every leg
  // had ended), when m has nothing left to act on. The inbox has room for what every leg and
  // the PBX can have outstanding (an answer and its end per leg, one CANCEL).
  bool post(ForkMsg m);
  // A leg's answer, from the leg's task: what the leg's caller sees ("transaction terminated"
  // once the fork has ended).
  boost::asio::awaitable<base::Error> ask(std::shared_ptr<LegTx> leg,
                                          std::shared_ptr<sip::Response> res);
  // The fork's task: takes messages until every leg has ended, then refuses more and handles
  // what came in before.
  boost::asio::awaitable<void> serve();

  // A leg's answer (in the fork's task); what the leg's caller sees.
  boost::asio::awaitable<base::Error> respond(std::shared_ptr<LegTx> leg,
                                              std::shared_ptr<sip::Response> res);
  // The PBX's CANCEL (in the fork's task).
  void pbxCancel(std::shared_ptr<sip::Request> cancel);
  // The leg's handling ended (in the leg's task): without a final answer it counts as 500.
  boost::asio::awaitable<void> legOver(std::shared_ptr<LegTx> leg);
  // Ends every leg (in the fork's task).
  void end();

  // The CANCEL the PBX would send for its INVITE; and the same saying it was answered
  // elsewhere.
  std::shared_ptr<sip::Request> cancelRequest() const;
  std::shared_ptr<sip::Request> answeredElsewhereCancel() const;

 private:
  struct Cancelling {
    std::shared_ptr<LegTx> leg;
    std::vector<sip::FnTxCancel> callbacks;
  };
  boost::asio::awaitable<void> take(ForkMsg& m);
  bool provisional(const sip::Response& res);
  std::vector<std::shared_ptr<LegTx>> others(const std::shared_ptr<LegTx>& leg) const;
  boost::asio::awaitable<base::Error> final(std::shared_ptr<LegTx> leg,
                                            std::shared_ptr<sip::Response> res);
  std::vector<Cancelling> markCancelled(
      const std::vector<std::shared_ptr<LegTx>>& which,
      const std::function<std::shared_ptr<sip::Request>()>& cancel);
  void runCancels(std::vector<Cancelling> marked);
  bool allEnded() const;

  base::Chan<ForkMsg> inbox_;
};

}  // namespace zuv::router
