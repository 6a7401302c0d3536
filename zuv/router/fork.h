#pragma once

// The legs of a forked PBX INVITE and the fork that merges their answers (see fork.cc).

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>  // std::unique_lock
#include <optional>
#include <string>
#include <vector>

#include "base/async/chan.h"
#include "base/log/log.h"
#include "base/sync.h"
#include "lumek/sip/message.h"
#include "zuv/model/model.h"
#include "zuv/router/call_state.h"

namespace zuv::router {

class Router;
struct forkCall;

// One device's leg: the server transaction its call handling answers on.
class legTx final : public legTransaction, public std::enable_shared_from_this<legTx> {
 public:
  legTx(std::shared_ptr<forkCall> f, model::Binding b);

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

  // ---- legTransaction ----
  finalSignal decided() const override { return decided_; }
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
  const std::shared_ptr<forkCall> f_;
  const model::Binding b_;
  finalSignal decided_;
  base::Event done_;
  base::Chan<std::shared_ptr<sip::Request>> acks_{0};

  mutable base::Mutex mu_;
  std::vector<sip::FnTxCancel> onCancel_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  base::Error err_ GUARDED_BY(mu_);
  std::shared_ptr<sip::Request> cancelReq_ GUARDED_BY(mu_);
  bool final_ GUARDED_BY(mu_) = false;
};

struct forkCall {
  forkCall(callRouter& r, std::shared_ptr<sip::Request> req,
           std::shared_ptr<sip::ServerTransaction> tx, base::log::Logger log, std::string ownTag);

  callRouter& r;
  const std::shared_ptr<sip::Request> req;
  const std::shared_ptr<sip::ServerTransaction> tx;
  const base::log::Logger log;
  const std::string ownTag;

  base::Mutex mu;
  std::vector<std::shared_ptr<legTx>> legs GUARDED_BY(mu);
  int pending GUARDED_BY(mu) = 0;
  bool trying GUARDED_BY(mu) = false;
  bool ringing GUARDED_BY(mu) = false;
  bool answered GUARDED_BY(mu) = false;
  std::shared_ptr<sip::Response> best GUARDED_BY(mu);

  // A leg's answer; what the leg's caller sees.
  boost::asio::awaitable<base::Error> respond(std::shared_ptr<legTx> leg,
                                              std::shared_ptr<sip::Response> res);
  // The PBX's CANCEL, from inside its transaction's step.
  void pbxCancel(std::shared_ptr<sip::Request> cancel);
  // The leg's handling ended: without a final answer it counts as 500.
  boost::asio::awaitable<void> legOver(std::shared_ptr<legTx> leg);
  // Ends every leg.
  void end();

  // The CANCEL the PBX would send for its INVITE; and the same saying it was answered
  // elsewhere.
  std::shared_ptr<sip::Request> cancelRequest() const;
  std::shared_ptr<sip::Request> answeredElsewhereCancel() const;

 private:
  struct cancelling {
    std::shared_ptr<legTx> leg;
    std::vector<sip::FnTxCancel> callbacks;
  };
  bool provisionalLocked(const sip::Response& res) REQUIRES(mu);
  std::vector<std::shared_ptr<legTx>> othersLocked(const std::shared_ptr<legTx>& leg) const
      REQUIRES(mu);
  // Takes over respond's lock and releases it before its first wait.
  boost::asio::awaitable<base::Error> final(std::unique_lock<base::Mutex> lk,
                                            std::shared_ptr<legTx> leg,
                                            std::shared_ptr<sip::Response> res);
  std::vector<cancelling> markCancelledLocked(
      const std::vector<std::shared_ptr<legTx>>& which,
      const std::function<std::shared_ptr<sip::Request>()>& cancel) REQUIRES(mu);
  void runCancels(std::vector<cancelling> marked);
};

}  // namespace zuv::router
