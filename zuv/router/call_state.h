#pragma once

// The router's record of one INVITE from a PBX toward one device, and every change of the
// call's state. The flags live under the call's own lock; the transitions that decide what
// happens next (the ...Locked ones) change them and return the work that follows (answers,
// the end of the call, tasks to start) as a `work` value, which the caller runs once the lock
// is released. Nothing that sends, waits or calls out runs under the call's lock. Lock order:
// the call's lock, then the bucket's or the router's; never the reverse.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/context.h"
#include "base/log/log.h"
#include "base/sync.h"
#include "lumek/sip/header.h"
#include "lumek/sip/message.h"
#include "lumek/sip/server_transaction.h"
#include "zuv/bucket/bucket.h"
#include "zuv/clock/clock.h"
#include "zuv/model/model.h"
#include "zuv/telemetry/metrics.h"

namespace zuv::router {

namespace sip = lumek::sip;

struct inviteCall;

// A signal set once when a call's outcome is decided; copies share it.
class finalSignal {
 public:
  void set() const { ch_.Set(); }
  bool isSet() const { return ch_.IsSet(); }
  base::Signal signal() const { return ch_; }

 private:
  base::Event ch_;
};

inline finalSignal newFinalSignal() { return finalSignal(); }

// One INVITE relayed to one app flow. The delivery code runs and cancels it; the call makes
// it and reads transportFailed and timerCFired. The flags are set from several tasks, some
// without the call's lock (a PBX CANCEL), hence atomic.
struct attempt {
  std::shared_ptr<sip::Request> out;
  model::Binding b;
  std::atomic<bool> cancelWanted{false};
  std::atomic<bool> provisional{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> transportFailed{false};
  std::atomic<bool> timerCFired{false};
  base::Event wanted, cancelSent, abandoned;
};

std::shared_ptr<attempt> newAttempt(std::shared_ptr<sip::Request> out, model::Binding b);

// The transaction a fork gives each of its legs: a server transaction that also carries the
// leg's final signal (set by the fork too) and the CANCEL the leg recorded.
class legTransaction : public sip::ServerTransaction {
 public:
  virtual finalSignal decided() const = 0;
  virtual std::shared_ptr<sip::Request> lastCancel() const = 0;
};

// What the call uses of the gateway's SIP core.
class callCore {
 public:
  virtual ~callCore() = default;
  // The answer to req with the To tag replaced by tag (none for a 100).
  virtual std::shared_ptr<sip::Response> ToTagged(int status, std::string_view reason,
                                                  const sip::Request& req,
                                                  std::string_view tag) const = 0;
  virtual sip::HeaderPtr RecordRouteAppFor(std::string_view token, std::string_view transport,
                                           bool secure) const = 0;
  virtual sip::HeaderPtr RecordRoutePBX(std::string_view token,
                                        std::string_view transport) const = 0;
  virtual sip::HeaderPtr ContactPBX(std::string_view token, std::string_view transport) const = 0;
  virtual std::shared_ptr<sip::Request> CloneForRelay(const sip::Request& req) const = 0;
  virtual bool SecureRequest(const sip::Request& req) const = 0;
  virtual bool HasOptionTag(const sip::headers& m, std::string_view name,
                            std::string_view tag) const = 0;
  virtual std::string NewTag() const = 0;
};

// The router's held limits.
struct heldLimits {
  size_t perBinding = 0;
  size_t total = 0;
};

// What the call uses of its router.
class callRouter {
 public:
  virtual ~callRouter() = default;
  virtual const callCore& core() const = 0;
  // The root of every call's context.
  virtual base::Context base() const = 0;
  virtual bucket::Bucket& bucket() = 0;
  virtual heldLimits maxHeld() const = 0;
  virtual telemetry::Metrics metrics() const = 0;
  // Takes the call out of the call table when it is still the one under its hold key.
  virtual void removeCall(const inviteCall& call) = 0;
  // Runs a counted task of the router beside the caller.
  virtual void spawn(boost::asio::awaitable<void> task) = 0;
  virtual void observeHold(std::string_view outcome, const bucket::Entry& e) = 0;
  // Records that the call ended while the device slept (told at its next REGISTER).
  virtual void recordEnded(const std::string& bindingKey, const sip::Request& invite) = 0;
  // The missed-call push (cancel: the CANCEL that ended the call, or none).
  virtual boost::asio::awaitable<void> sendMissed(std::shared_ptr<sip::Request> invite,
                                                  std::shared_ptr<sip::Request> cancel,
                                                  model::Binding b) = 0;
  // An attempt's run toward its app (provisional: zero for none; fallback fires when the app
  // gave no first answer in time, or its flow failed first).
  virtual boost::asio::awaitable<void> run(std::shared_ptr<inviteCall> call,
                                           std::shared_ptr<attempt> a, clock::Duration provisional,
                                           base::Event fallback) = 0;
  // Withdraws an attempt (cancel: the PBX's CANCEL, or none); may run under the call's lock,
  // so it only marks and signals.
  virtual void cancelAttempt(const std::shared_ptr<attempt>& a,
                             std::shared_ptr<sip::Request> cancel,
                             const base::log::Logger& log) = 0;
};

// "SIP;cause=<status>;text=\"<text>\"" as a Reason header.
sip::HeaderPtr reasonHeader(int status, std::string_view text);
// The parts of s between the separators that lie outside double quotes (inside them a
// backslash escapes the next character); at least one part; balanced is false when s ends
// inside quotes. The parts view into s.
struct splitResult {
  std::vector<std::string_view> parts;
  bool balanced = true;
};
splitResult splitUnquoted(std::string_view s, char sep);
// One Reason value of protocol SIP with cause 200.
bool isAnsweredElsewhere(std::string_view value);
// A Reason header of the request (a CANCEL) says the call was answered on another device.
bool answeredElsewhere(const sip::Request* req);

// An answer the gateway gives the PBX itself.
struct answer {
  int status = 0;
  std::string reason;
  std::vector<sip::HeaderPtr> headers;
};

// The work a locked transition leaves for after the unlock, run in order.
class work {
 public:
  void then(std::function<void()> fn) { steps_.push_back({std::move(fn), std::nullopt}); }
  void thenRespond(answer a) { steps_.push_back({nullptr, std::move(a)}); }
  void then(work w) {
    for (auto& s : w.steps_) steps_.push_back(std::move(s));
  }
  bool empty() const { return steps_.empty(); }

 private:
  friend struct inviteCall;
  struct step {
    std::function<void()> fn;
    std::optional<answer> reply;
  };
  std::vector<step> steps_;
};

// One INVITE toward one device. Made by newInviteCall and shared by the tasks that follow it.
struct inviteCall : std::enable_shared_from_this<inviteCall> {
  inviteCall(callRouter& r, std::shared_ptr<sip::Request> req, std::shared_ptr<sip::Request> fwd,
             std::shared_ptr<sip::ServerTransaction> tx, base::log::Logger log, std::string holdKey,
             std::string tag);

  callRouter& r;
  const std::shared_ptr<sip::Request> req;  // the INVITE as the PBX sent it
  const std::shared_ptr<sip::Request> fwd;  // the relay copy pointed at the device
  const std::shared_ptr<sip::ServerTransaction> tx;
  const base::log::Logger log;
  base::Context ctx;  // under the router's base; cancelled when the call is done
  const std::string holdKey;
  const std::string ownTag;
  base::Event done;
  finalSignal decided;

  mutable base::Mutex mu;
  std::set<std::shared_ptr<attempt>> running GUARDED_BY(mu);
  std::shared_ptr<attempt> carrier GUARDED_BY(mu);
  bool awake GUARDED_BY(mu) = false;
  bool holding GUARDED_BY(mu) = false;
  bool answered GUARDED_BY(mu) = false;
  model::Binding held GUARDED_BY(mu);
  std::string contact GUARDED_BY(mu);
  clock::Time holdUntil GUARDED_BY(mu);
  bool pushed GUARDED_BY(mu) = false;
  bool endedEarly GUARDED_BY(mu) = false;
  std::string dialogTag GUARDED_BY(mu);
  std::optional<model::Binding> forwardedTo GUARDED_BY(mu);
  bool silentEndTold GUARDED_BY(mu) = false;

  // Written without the lock by the PBX's CANCEL callback.
  std::atomic<bool> pbxCancelled{false};
  std::atomic<std::shared_ptr<sip::Request>> pbxCancelReq;

  // ---- transitions that take the lock ----

  // Starts an attempt toward the binding; gives its fall-back signal.
  boost::asio::awaitable<base::Event> start(model::Binding b, clock::Duration provisional);
  // Holds the INVITE for the binding; false when the call goes on another way (answered,
  // refused, or carried by an attempt).
  boost::asio::awaitable<bool> hold(model::Binding b, bool pushable);
  // The call push went out: 180 while held (none when the INVITE requires 100rel).
  boost::asio::awaitable<void> ringing();
  // The device came back: an attempt over its new flow, when still holding.
  boost::asio::awaitable<void> forward(model::Binding b);
  struct timeOutResult {
    bool pushed = false;
    bool held = false;
  };
  // The hold time ran out: 480 "device did not wake", when still holding.
  boost::asio::awaitable<timeOutResult> timeOut();
  // Answers with the given answer when still holding; true when it did.
  boost::asio::awaitable<bool> fail(std::string outcome, answer a);
  struct cancelHeldResult {
    std::optional<bucket::Entry> entry;
    bool pushed = false;
  };
  // The PBX cancelled a held call: takes its entry out of the bucket and settles the call
  // without an answer (the transaction layer answers).
  cancelHeldResult cancelHeld();
  // The PBX cancelled a call forwarded after its hold.
  void endForwarded();
  // A fall-back: the attempt keeps running, but the call is to be held.
  void markStale();
  // The call ends without an answer of the router's.
  void finish();
  // An attempt ended.
  boost::asio::awaitable<void> ended(const std::shared_ptr<attempt>& a);
  // The router stops: 503.
  boost::asio::awaitable<void> shutdown();
  // The router failed the call: 500, whatever its state, unless it is answered.
  boost::asio::awaitable<void> abandon();
  clock::Time holdDeadline() const;

  // ---- under the lock ----

  struct started {
    base::Event fallback;
    work after;
  };
  started startLocked(const model::Binding& b, clock::Duration provisional) REQUIRES(mu);
  work refuseHoldLocked(const base::Error& err) REQUIRES(mu);
  work answerLocked(std::string outcome, answer a) REQUIRES(mu);
  bool markAnsweredLocked(std::string outcome) REQUIRES(mu);
  void takeHoldLocked(std::string_view outcome) REQUIRES(mu);
  work silentEndLocked() REQUIRES(mu);
  work finishLocked() REQUIRES(mu);
  void retarget(sip::Request& request, const model::Binding& b) REQUIRES(mu);
  std::string cancelOutcome() const;

  // ---- without the lock ----

  boost::asio::awaitable<void> respond(answer a);
  // The CANCEL that ended the call: the PBX's, else the one a fork leg recorded.
  std::shared_ptr<sip::Request> endingCancel() const;
  void closeDone();
  // Runs the work a locked transition left.
  boost::asio::awaitable<void> runWork(work w);
  // The same for work that holds no answer (Panic otherwise).
  void runPlain(work w);

 private:
  work spawnMissedWork(model::Binding b);
  bool holdableLocked() const REQUIRES(mu) { return !carrier && !answered && !awake; }

  base::CancelFunc cancel_;
  std::atomic<bool> closed_{false};
};

std::shared_ptr<inviteCall> newInviteCall(callRouter& r, std::shared_ptr<sip::Request> req,
                                          std::shared_ptr<sip::Request> fwd,
                                          std::shared_ptr<sip::ServerTransaction> tx,
                                          base::log::Logger log, std::string holdKey,
                                          std::string tag);

}  // namespace zuv::router
