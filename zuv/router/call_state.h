#pragma once

// The router's record of one INVITE from a PBX toward one device, and every change of the
// call's state. The call belongs to the task that handles its INVITE: that task alone reads
// and changes the call's state (`state`), and everything else that has something to say about
// the call (the PBX's CANCEL, the hold time-out, the device's REGISTER, the push, the attempts
// toward the app, the router's stop) says it by a message on the call's inbox, which the task
// takes in order. So no lock guards the state, and an answer is sent in the same step that
// decides it.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async/chan.h"
#include "base/async/context.h"
#include "base/log/log.h"
#include "base/sync.h"
#include "lumek/sip/header.h"
#include "lumek/sip/message.h"
#include "lumek/sip/server_transaction.h"
#include "zuv/bucket/bucket.h"
#include "zuv/clock/clock.h"
#include "zuv/model/model.h"
#include "zuv/push/push.h"
#include "zuv/telemetry/metrics.h"

namespace zuv::router {

namespace sip = lumek::sip;

struct InviteCall;

// A signal set once when a call's outcome is decided; copies share it.
class FinalSignal {
 public:
  void set() const { ch_.Set(); }
  bool isSet() const { return ch_.IsSet(); }
  base::Signal signal() const { return ch_; }

 private:
  base::Event ch_;
};

inline FinalSignal newFinalSignal() { return FinalSignal(); }

// One INVITE relayed to one app flow. The delivery code runs and cancels it; the call makes
// it and reads transportFailed and timerCFired. The flags are set from the attempt's own task,
// the call's task and the PBX's CANCEL callback, hence atomic.
struct Attempt {
  std::shared_ptr<sip::Request> out;
  model::Binding b;
  std::atomic<bool> cancelWanted{false};
  std::atomic<bool> provisional{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> transportFailed{false};
  std::atomic<bool> timerCFired{false};
  base::Event wanted, cancelSent, abandoned;
  // Sent once the call's task has acted on an answer of this attempt (AppAnswer): the attempt
  // waits for it after each provisional answer, so it has at most one answer in the call's
  // inbox and one channel serves all of them.
  base::Chan<bool> handled{1};
};

std::shared_ptr<Attempt> newAttempt(std::shared_ptr<sip::Request> out, model::Binding b);

// The transaction a fork gives each of its legs: a server transaction that also carries the
// leg's final signal (set by the fork too) and the CANCEL the leg recorded.
class LegTransaction : public sip::ServerTransaction {
 public:
  virtual FinalSignal decided() const = 0;
  virtual std::shared_ptr<sip::Request> lastCancel() const = 0;
};

// What the call uses of the gateway's SIP core.
class CallCore {
 public:
  virtual ~CallCore() = default;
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
  virtual bool HasOptionTag(const sip::HeaderList& m, std::string_view name,
                            std::string_view tag) const = 0;
  virtual std::string NewTag() const = 0;
};

// The router's held limits.
struct HeldLimits {
  size_t perBinding = 0;
  size_t total = 0;
};

// What the call uses of its router.
class CallRouter {
 public:
  virtual ~CallRouter() = default;
  virtual const CallCore& core() const = 0;
  // The root of every call's context.
  virtual base::Context base() const = 0;
  virtual bucket::Bucket& bucket() = 0;
  virtual HeldLimits maxHeld() const = 0;
  virtual telemetry::Metrics metrics() const = 0;
  // Takes the call out of the call table when it is still the one under its hold key.
  virtual void removeCall(const InviteCall& call) = 0;
  // A failure that escaped the handling of one of a call's messages (logged and counted).
  virtual void taskFailed(const std::exception_ptr& e) = 0;
  // Runs a counted task of the router beside the caller.
  virtual void spawn(boost::asio::awaitable<void> task) = 0;
  virtual void observeHold(std::string_view outcome, const bucket::Entry& e) = 0;
  // Records that the call ended while the device slept (told at its next REGISTER).
  virtual void recordEnded(const std::string& bindingKey, const sip::Request& invite) = 0;
  // The missed-call push (cancel: the CANCEL that ended the call, or none).
  virtual boost::asio::awaitable<void> sendMissed(std::shared_ptr<sip::Request> invite,
                                                  std::shared_ptr<sip::Request> cancel,
                                                  model::Binding b) = 0;
  // A task that sends the missed-call push to the binding under bindingKey, when the cache
  // still has it.
  virtual void missedFor(const std::string& bindingKey, std::shared_ptr<sip::Request> invite,
                         std::shared_ptr<sip::Request> cancel) = 0;
  // Acts on the call push's result (in the call's task).
  virtual boost::asio::awaitable<void> judgePush(InviteCall& call, const model::Binding& b,
                                                 push::Result res) = 0;
  // Decides what the PBX sees of an answer of the app and passes it on (in the call's task).
  virtual boost::asio::awaitable<void> fromApp(std::shared_ptr<InviteCall> call,
                                               std::shared_ptr<Attempt> a,
                                               std::shared_ptr<sip::Response> res) = 0;
  // An attempt's run toward its app (provisional: zero for none; the attempt tells the call
  // `stale` when the app gave no first answer in time, or its flow failed first).
  virtual boost::asio::awaitable<void> run(std::shared_ptr<InviteCall> call,
                                           std::shared_ptr<Attempt> a,
                                           clock::Duration provisional) = 0;
  // Withdraws an attempt (cancel: the PBX's CANCEL, or none); runs inside the PBX
  // transaction's CANCEL callback too, so it only marks and signals.
  virtual void cancelAttempt(const std::shared_ptr<Attempt>& a,
                             std::shared_ptr<sip::Request> cancel,
                             const base::log::Logger& log) = 0;
};

// "SIP;cause=<status>;text=\"<text>\"" as a Reason header.
sip::HeaderPtr reasonHeader(int status, std::string_view text);
// The parts of s between the separators that lie outside double quotes (inside them a
// backslash escapes the next character); at least one part; balanced is false when s ends
// inside quotes. The parts view into s.
struct SplitResult {
  std::vector<std::string_view> parts;
  bool balanced = true;
};
SplitResult splitUnquoted(std::string_view s, char sep);
// One Reason value of protocol SIP with cause 200.
bool isAnsweredElsewhere(std::string_view value);
// A Reason header of the request (a CANCEL) says the call was answered on another device.
bool answeredElsewhere(const sip::Request* req);

// An answer the gateway gives the PBX itself.
struct Answer {
  int status = 0;
  std::string reason;
  std::vector<sip::HeaderPtr> headers;
};

// The PBX's CANCEL of a call, for the tasks that read it. Its own lock, held for a pointer's
// copy: std::atomic<std::shared_ptr> of libstdc++ 12 releases its inner lock relaxed after a
// load, which leaves that read unordered against the next store (ThreadSanitizer sees it).
class CancelSlot {
 public:
  void store(std::shared_ptr<sip::Request> c) {
    base::MutexLock lk(mu_);
    c_ = std::move(c);
  }
  std::shared_ptr<sip::Request> load() const {
    base::MutexLock lk(mu_);
    return c_;
  }

 private:
  mutable base::Mutex mu_;
  std::shared_ptr<sip::Request> c_ GUARDED_BY(mu_);
};

// ---- the messages a call's task takes ----

// The PBX cancelled the held INVITE.
struct HeldCancelled {
  std::shared_ptr<sip::Request> cancel;
};
// The PBX cancelled while an attempt ran (its CANCEL, if any, is in pbxCancelReq).
struct AttemptCancelled {};
// The hold time ran out.
struct HoldTimedOut {
  bucket::Entry entry;
};
// The device registered again (none: its binding left the cache meanwhile).
struct DeviceBack {
  std::optional<model::Binding> b;
};
// Answers with a, when the call is still held.
struct FailHeld {
  std::string outcome;
  Answer a;
};
// The call push is through.
struct PushDone {
  model::Binding b;
  push::Result res;
};
// An answer of the app on attempt a; a->handled is sent once it has been acted on.
struct AppAnswer {
  std::shared_ptr<Attempt> a;
  std::shared_ptr<sip::Response> res;
};
// The first attempt fell back (no first answer in time, or its flow failed first).
struct AttemptStale {};
// The PBX's transaction ended.
struct PbxDone {};
// An attempt's task ended.
struct AttemptEnded {
  std::shared_ptr<Attempt> a;
};
// The router stops.
struct StopCall {};
using CallMsg = std::variant<HeldCancelled, AttemptCancelled, HoldTimedOut, DeviceBack, FailHeld,
                             PushDone, AppAnswer, AttemptStale, PbxDone, AttemptEnded, StopCall>;

// The state of a call: read and written by the call's task only.
struct CallState {
  std::set<std::shared_ptr<Attempt>> running;  // the attempts whose task has not ended
  std::shared_ptr<Attempt> carrier;            // whose answers reach the PBX
  bool awake = false;                          // the app has answered something on some attempt
  bool holding = false;     // held in the bucket, or about to be after a fall-back
  bool answered = false;    // the outcome is decided and counted
  model::Binding held;      // the binding the INVITE was held for
  std::string contact;      // the binding's Contact URI when the INVITE arrived
  clock::Time holdUntil;    // the hold's deadline
  bool pushed = false;      // a call push succeeded, or was skipped after a recent one
  bool endedEarly = false;  // the call ended while its push was outstanding
  std::string dialogTag;    // the To tag of the 2xx passed to the PBX
  std::optional<model::Binding> forwardedTo;  // where a held INVITE went when the device came back
  bool silentEndTold = false;
  bool pbxCancelled = false;  // the PBX cancelled while an attempt ran
  bool stale = false;         // the first attempt fell back
  bool pushing = false;       // the call push has not reported yet
  bool closed = false;        // done is set
};

// One INVITE toward one device. Made by newInviteCall; its task (the INVITE's) runs the
// transitions below and serves the inbox; every other task only posts to it.
struct InviteCall : std::enable_shared_from_this<InviteCall> {
  InviteCall(CallRouter& r, std::shared_ptr<sip::Request> req, std::shared_ptr<sip::Request> fwd,
             std::shared_ptr<sip::ServerTransaction> tx, base::log::Logger log, std::string holdKey,
             std::string tag);

  // ---- set at construction; any task may read them ----
  CallRouter& r;
  const std::shared_ptr<sip::Request> req;  // the INVITE as the PBX sent it
  const std::shared_ptr<sip::Request> fwd;  // the relay copy pointed at the device
  const std::shared_ptr<sip::ServerTransaction> tx;
  const base::log::Logger log;
  base::Context ctx;  // under the router's base; cancelled when the call is done
  const std::string holdKey;
  const std::string ownTag;
  base::Event done;
  FinalSignal decided;
  // The PBX's CANCEL: stored by the transaction's CANCEL callbacks, read by an attempt that
  // sends its CANCEL once the app answered provisionally.
  CancelSlot pbxCancelReq;

  // ---- reaching the call ----

  // Hands m to the call's task without waiting (for callbacks that must not wait); false when
  // the call has ended and takes no more messages: what m asked for has no call left to act
  // on. The inbox has room for every message a call can be sent at once (each sender has at
  // most one outstanding), so it is never full.
  bool post(CallMsg m);
  // The same for a task that may wait for room.
  boost::asio::awaitable<bool> deliver(CallMsg m);

  // ---- the call's task ----

  // Takes messages until `until` holds (tested before each one).
  boost::asio::awaitable<void> serveUntil(const std::function<bool()>& until);
  // Takes messages until the call is done, its push has reported and its attempts have
  // ended; then refuses further messages and handles those already in.
  boost::asio::awaitable<void> serveToEnd();

  CallState state;

  // Starts an attempt toward the binding.
  void start(const model::Binding& b, clock::Duration provisional);
  // Holds the INVITE for the binding; false when the call goes on another way (answered,
  // refused, or carried by an attempt).
  boost::asio::awaitable<bool> hold(model::Binding b, bool pushable);
  // The call push went out: 180 while held (none when the INVITE requires 100rel).
  boost::asio::awaitable<void> ringing();
  // The device came back: an attempt over its new flow, when still holding.
  void forward(const model::Binding& b);
  struct TimeOutResult {
    bool pushed = false;
    bool held = false;
  };
  // The hold time ran out: 480 "device did not wake", when still holding.
  boost::asio::awaitable<TimeOutResult> timeOut();
  // Answers with the given answer when still holding; true when it did.
  boost::asio::awaitable<bool> fail(std::string outcome, Answer a);
  struct CancelHeldResult {
    std::optional<bucket::Entry> entry;
    bool pushed = false;
  };
  // The PBX cancelled a held call: takes its entry out of the bucket and settles the call
  // without an answer (the transaction layer answers).
  CancelHeldResult cancelHeld();
  // The PBX cancelled a call forwarded after its hold.
  void endForwarded();
  // A fall-back: the attempt keeps running, but the call is to be held.
  void markStale();
  // The call ends without an answer of the router's.
  void finish();
  // An attempt ended.
  boost::asio::awaitable<void> ended(const std::shared_ptr<Attempt>& a);
  // The router stops: 503.
  boost::asio::awaitable<void> shutdown();
  // The router failed the call: 500, whatever its state, unless it is answered.
  boost::asio::awaitable<void> abandon();
  // Settles the call (false when it was settled before) and counts the outcome.
  bool markAnswered(std::string outcome);
  // Ends a hold still in the bucket, observed with outcome.
  void takeHold(std::string_view outcome);
  std::string cancelOutcome() const;
  // The call is done: its context ends and done is set (once).
  void closeDone();

  // ---- any task ----

  boost::asio::awaitable<void> respond(Answer a);
  // The CANCEL that ended the call: the PBX's, else the one a fork leg recorded.
  std::shared_ptr<sip::Request> endingCancel() const;

 private:
  // Handles m; a failure that escapes is the router's to report, and the sender of an answer
  // is told either way.
  boost::asio::awaitable<void> take(CallMsg& m);
  boost::asio::awaitable<void> handle(CallMsg& m);
  boost::asio::awaitable<void> refuseHold(const base::Error& err);
  boost::asio::awaitable<void> onHeldCancel();
  boost::asio::awaitable<void> onTimedOut(const bucket::Entry& e);
  boost::asio::awaitable<void> onDeviceBack(std::optional<model::Binding> b);
  // Answers the PBX (unless it cancelled) and ends the call, when not settled before.
  boost::asio::awaitable<void> answerWith(std::string outcome, Answer a);
  // The end of a call forwarded after its hold that the app never answered.
  void silentEnd();
  void spawnMissed(model::Binding b);
  void retarget(sip::Request& request, const model::Binding& b) const;
  bool holdable() const { return !state.carrier && !state.answered && !state.awake; }

  base::CancelFunc cancel_;
  base::Chan<CallMsg> inbox_;
};

std::shared_ptr<InviteCall> newInviteCall(CallRouter& r, std::shared_ptr<sip::Request> req,
                                          std::shared_ptr<sip::Request> fwd,
                                          std::shared_ptr<sip::ServerTransaction> tx,
                                          base::log::Logger log, std::string holdKey,
                                          std::string tag);

}  // namespace zuv::router
