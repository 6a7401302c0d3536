#pragma once

// The router: carries calls between the PBXs and the apps. PBX INVITEs are admitted against
// the upstreams' allow-lists, forwarded over a device's live flow or held while a push wakes
// the device, and released when the device registers again; ended calls are told to the
// device at its next REGISTER. One router per process:
//
//   auto r = router::New({.Core = router::NewCore(core), .Registrar = reg, ...});
//   (*r)->Attach();                        // once, after the registrar's REGISTER handler
//   hooks.Registered = [r](auto& b) { r->Registered(b); };
//   ...
//   co_await r->Stop(ctx);                 // first at shut-down
//
// Each call belongs to the task of its INVITE (call_state.h); the bucket's callbacks, the
// Registered hook, the PBX's CANCEL and Stop reach it by a message. The router's lock (mu_)
// guards its tables only; answers, pushes and tasks are started without it.

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/async/context.h"
#include "base/async/group.h"
#include "base/async/spawn.h"
#include "base/error.h"
#include "base/log/log.h"
#include "base/sync.h"
#include "lumek/sip/client_transaction.h"
#include "lumek/sip/message.h"
#include "lumek/sip/server_transaction.h"
#include "lumek/sip/transaction_layer.h"
#include "zuv/bucket/bucket.h"
#include "zuv/clock/clock.h"
#include "zuv/model/model.h"
#include "zuv/push/push.h"
#include "zuv/router/allow.h"
#include "zuv/router/call_state.h"
#include "zuv/router/ended.h"
#include "zuv/router/limiter.h"
#include "zuv/router/refusal.h"
#include "zuv/telemetry/metrics.h"

namespace zuv::sipcore {
class Core;
}

namespace zuv::router {

inline const base::Error ErrNoSuchBinding = base::Error::New("router: no such binding");
inline const base::Error ErrNoSilentPush =
    base::Error::New("router: the binding has no token for a silent push");
inline const base::Error ErrCallPushLimit =
    base::Error::New("router: the binding reached its call push limit");

using RequestHandler = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<sip::Request>, std::shared_ptr<sip::ServerTransaction>)>;
// A handler that may finish on the thread that read the request: nullopt when it is done, else
// the rest of its work (see lumek::RequestHandlerNow).
using RequestHandlerNow = std::function<std::optional<boost::asio::awaitable<void>>(
    std::shared_ptr<sip::Request>, std::shared_ptr<sip::ServerTransaction>)>;

// What the router uses of the SIP core besides what a call uses.
class RouterCore : public CallCore {
 public:
  virtual void Handle(const sip::RequestMethod& method, RequestHandler h) = 0;
  virtual void OnStrayResponse(std::function<void(std::shared_ptr<sip::Response>)> hook) = 0;
  virtual std::optional<std::string> ProcessRoutes(sip::Request& req) const = 0;
  virtual std::optional<std::string> BindingKey(const sip::Uri& uri) const = 0;
  virtual bool IsOwnURI(const sip::Uri& uri) const = 0;
  virtual bool FlowAlive(std::string_view transport, std::string_view addr) const = 0;
  virtual boost::asio::awaitable<base::Result<std::shared_ptr<sip::ClientTransaction>>> Relay(
      base::Context ctx, std::shared_ptr<sip::Request> req, std::string dest,
      std::string transport) = 0;
  virtual base::Error SendStateless(std::shared_ptr<sip::Response> res, const std::string& dest,
                                    std::string_view transport) = 0;

  // ---- relaying of requests and answers between apps and PBXs (a view without them fails
  // every relay and refuses every own port) ----

  // Passes res (an answer of the router's client transaction) back over tx to where req came.
  virtual boost::asio::awaitable<base::Error> RelayResponse(std::shared_ptr<sip::Response> res,
                                                            const sip::Request& req,
                                                            sip::ServerTransaction& tx);
  // A client transaction for req through the client of its transport; addVia: the client's Via
  // is put on top, else the request goes out as it is.
  virtual boost::asio::awaitable<base::Result<std::shared_ptr<sip::ClientTransaction>>> Request(
      base::Context ctx, std::shared_ptr<sip::Request> req, bool addVia);
  // The same without a transaction.
  virtual boost::asio::awaitable<base::Error> WriteRequest(std::shared_ptr<sip::Request> req,
                                                           bool addVia);
  virtual boost::asio::awaitable<base::Error> ForwardStateless(std::shared_ptr<sip::Request> req,
                                                               std::string dest,
                                                               std::string transport);
  virtual bool OnOwnPort(const sip::Uri& uri) const;
  virtual std::shared_ptr<sip::Response> SIPSNeedsTLS(const sip::Request& req) const;
  // Looks at each new request before it has a transaction (a view without it screens nothing).
  virtual void Screen(std::function<sip::ScreenVerdict(const sip::Request&)> screen);
  // Handle for a handler that may finish without a task (a view without it runs the handler
  // in the request's task).
  virtual void HandleNow(const sip::RequestMethod& method, RequestHandlerNow h);
  // ForwardStateless without a wait; nullopt when it would have to wait (nothing sent, req
  // spent; a view without it always says so).
  virtual std::optional<base::Error> ForwardStatelessNow(std::shared_ptr<sip::Request> req,
                                                         const std::string& dest,
                                                         const std::string& transport);
  // Relay without a wait, each response handed to onResponse on the thread that has it;
  // nullopt when it would have to wait (nothing sent, req spent; a view without it always
  // says so).
  virtual std::optional<base::Result<std::shared_ptr<sip::ClientTransaction>>> RelayNow(
      const std::shared_ptr<sip::Request>& req, const std::string& dest,
      const std::string& transport, sip::FnTxResponse onResponse);
  // RelayResponse over the stack's own server transaction, without a wait.
  virtual base::Error RelayResponseNow(std::shared_ptr<sip::Response> res, const sip::Request& req,
                                       sip::ServerTx& tx);
};

// The router's view of the gateway's SIP core.
std::shared_ptr<RouterCore> NewCore(std::shared_ptr<sipcore::Core> core);

// What the router uses of the registrar: reads of its binding cache (copies) and the report
// of dead push tokens.
class Registrar {
 public:
  virtual ~Registrar() = default;
  virtual std::optional<model::Binding> ByKey(const std::string& key) const = 0;
  struct AORBindings {
    std::vector<model::Binding> Bindings;  // in key order
    bool Known = false;
  };
  // The managed bindings of a per-user AOR key.
  virtual AORBindings ByAORKey(const std::string& key) const = 0;
  virtual boost::asio::awaitable<void> MarkDead(base::Context ctx, model::Binding b,
                                                push::Result r) = 0;
  // The latest-registered binding on an app connection.
  virtual std::optional<model::Binding> ByFlow(const std::string& transport,
                                               const std::string& remoteAddr) const {
    (void)transport, (void)remoteAddr;
    return std::nullopt;
  }
  // The bindings of one AOR of a tenant, in any order.
  virtual std::vector<model::Binding> ByAOR(const std::string& tenantID,
                                            const std::string& aor) const {
    (void)tenantID, (void)aor;
    return {};
  }
  // The bindings whose Contact has this address (scheme, user, host, port), latest-registered
  // first (equal times: smaller key first).
  virtual std::vector<model::Binding> ByContact(const std::string& addr) const {
    (void)addr;
    return {};
  }
};

// The router's view of the push dispatcher.
class PushSender {
 public:
  virtual ~PushSender() = default;
  virtual boost::asio::awaitable<push::Result> Send(base::Context ctx, model::Binding b,
                                                    push::Event e) = 0;
  virtual boost::asio::awaitable<push::Result> SendUnlessEnded(base::Context ctx, model::Binding b,
                                                               push::Event e,
                                                               base::Signal ended) = 0;
};

struct Options {
  std::shared_ptr<RouterCore> Core;
  std::shared_ptr<router::Registrar> Registrar;
  std::shared_ptr<router::Store> Store;
  std::shared_ptr<PushSender> Push;
  std::shared_ptr<clock::Clock> Clock;
  std::optional<base::log::Logger> Logger;  // none: the default logger
  clock::Duration HoldTime{};
  std::string DeliveryMode;  // "provisional" or "always_push"
  clock::Duration ProvisionalTimeout{};
  double AppRequestRate = 0;  // per second; 0 or less: no limit
  int AppRequestBurst = 0;    // below 1: 1
  int MaxHeldPerBinding = 0;
  int MaxHeldInvites = 0;
  int CallPushRate = 0;   // per minute; 0: no limit
  int CallPushBurst = 0;  // below 1: 1
  telemetry::Metrics Metrics;
  // Where the router's tasks run (the io executor).
  base::Executor Executor;
};

class Router;

base::Result<std::shared_ptr<Router>> New(Options o);

// A push event of the router's (call or missed): caller, AOR and call string of the INVITE
// and binding, expiring at expires.
push::Event callEvent(model::EventType type, const sip::Request& invite, const model::Binding& b,
                      clock::Time expires);

class Router final : public CallRouter, public std::enable_shared_from_this<Router> {
 public:
  struct Private {};
  Router(Private, Options o);
  ~Router() override;

  // Registers the handlers on the SIP core; once.
  void Attach();
  // Refuses new calls, shuts the open ones down (503), waits for the handlers and tasks until
  // ctx ends (then cancels what still waits, waits at most 1 s more and gives ctx's error).
  boost::asio::awaitable<base::Error> Stop(base::Context ctx);
  // INVITEs held now.
  size_t Held() const;
  // The entries of the router's tables by name (calls, own dialogs, answered and ended calls,
  // the push and request limiters), for a debug line that shows they stay bounded.
  std::vector<std::pair<std::string, size_t>> TableSizes();
  // Takes the Call-IDs of the binding's calls that ended while the device slept.
  std::vector<std::string> CallStatus(const model::Binding& b);
  // The device registered again: its held INVITEs go out over its new flow.
  void Registered(const model::Binding& b);
  // The next admission check reloads the upstreams.
  void UpstreamsChanged();
  void SetAllowedCIDRsForTest(const std::vector<std::string>& cidrs);
  // One silent test push to the tenant's binding, within the binding's call-push budget.
  boost::asio::awaitable<base::Result<push::Result>> TestPush(base::Context ctx,
                                                              std::string tenantID,
                                                              std::string bindingKey);

  // ---- CallRouter ----
  const CallCore& core() const override { return *core_; }
  base::Context base() const override { return base_.ctx; }
  bucket::Bucket& bucket() override { return *bucket_; }
  HeldLimits maxHeld() const override { return maxHeld_; }
  telemetry::Metrics metrics() const override { return metrics_; }
  void removeCall(const InviteCall& call) override;
  void taskFailed(const std::exception_ptr& e) override { recoverPanic(e); }
  void spawn(boost::asio::awaitable<void> task) override;
  void observeHold(std::string_view outcome, const bucket::Entry& e) override;
  void recordEnded(const std::string& bindingKey, const sip::Request& invite) override;
  boost::asio::awaitable<void> sendMissed(std::shared_ptr<sip::Request> invite,
                                          std::shared_ptr<sip::Request> cancel,
                                          model::Binding b) override;
  void missedFor(const std::string& bindingKey, std::shared_ptr<sip::Request> invite,
                 std::shared_ptr<sip::Request> cancel) override;
  boost::asio::awaitable<void> judgePush(InviteCall& call, const model::Binding& b,
                                         push::Result res) override;
  boost::asio::awaitable<void> fromApp(std::shared_ptr<InviteCall> call, std::shared_ptr<Attempt> a,
                                       std::shared_ptr<sip::Response> res) override;
  boost::asio::awaitable<void> run(std::shared_ptr<InviteCall> call, std::shared_ptr<Attempt> a,
                                   clock::Duration provisional) override;
  void cancelAttempt(const std::shared_ptr<Attempt>& a, std::shared_ptr<sip::Request> cancel,
                     const base::log::Logger& log) override;

  // ---- the parts below are the router's own; public for its tests ----

  struct LookUpResult {
    std::optional<model::Binding> binding;
    std::vector<model::Binding> all;  // every device of a per-user key
  };
  LookUpResult lookUp(const std::string& token) const;
  void targetApp(sip::Request& copy, const model::Binding& b) const;

  struct Admitted {
    std::optional<model::Binding> binding;
    std::string reason;  // empty: admitted
    std::string detail;
  };
  // lookup runs only for a source that some upstream lists.
  using BindingLookup = std::function<boost::asio::awaitable<std::optional<model::Binding>>()>;
  boost::asio::awaitable<Admitted> admit(const sip::Request& req, sip::ServerTransaction& tx,
                                         const base::log::Logger& log, BindingLookup lookup);
  boost::asio::awaitable<bool> refuseUnrelayable(const sip::Request& req,
                                                 sip::ServerTransaction& tx,
                                                 const base::log::Logger& log);
  boost::asio::awaitable<void> reply(const base::log::Logger& log, sip::ServerTransaction& tx,
                                     const sip::Request& req, int status, std::string_view reason);
  static bool hasToTag(const sip::Request& req);
  bool isOwnRoute(const sip::Uri& uri) const;
  bool isStopping() const;

  // The PBX port's first check, before a request has a transaction (it must not wait): an
  // INVITE or OPTIONS from a source that no upstream lists is answered 403 once, statelessly,
  // and an ACK from one is dropped. Everything else goes on.
  sip::ScreenVerdict screen(const sip::Request& req);
  boost::asio::awaitable<void> handleInvite(std::shared_ptr<sip::Request> req,
                                            std::shared_ptr<sip::ServerTransaction> tx);
  boost::asio::awaitable<void> handleInDialog(std::shared_ptr<sip::Request> req,
                                              std::shared_ptr<sip::ServerTransaction> tx);
  boost::asio::awaitable<void> handleFromApp(std::shared_ptr<sip::Request> req,
                                             std::shared_ptr<sip::ServerTransaction> tx);
  boost::asio::awaitable<void> handleOptions(std::shared_ptr<sip::Request> req,
                                             std::shared_ptr<sip::ServerTransaction> tx);
  void forwardRetransmitted2xx(std::shared_ptr<sip::Response> res);
  // Hands the 2xx answers that follow the first one on tx to forwardRetransmitted2xx.
  void forwardLate2xx(sip::ClientTransaction& tx);

  // ---- requests the router sends to apps on its own account ----
  boost::asio::awaitable<base::Error> requestAndWait(base::Context ctx,
                                                     std::shared_ptr<sip::Request> req,
                                                     bool addVia);
  boost::asio::awaitable<void> cancelTo(std::shared_ptr<sip::Request> invite, std::string dest,
                                        std::string transport,
                                        std::shared_ptr<sip::Request> pbxCancel,
                                        base::log::Logger log);
  boost::asio::awaitable<void> hangUp(std::shared_ptr<sip::Request> invite,
                                      std::shared_ptr<sip::Response> ok, std::string dest,
                                      std::string transport, base::log::Logger log);
  boost::asio::awaitable<void> hangUpApp(std::shared_ptr<Attempt> a,
                                         std::shared_ptr<sip::Response> ok, base::log::Logger log);
  // As hangUpApp, with the INVITE (one as DialogSeed::invite gives will do) and the app's flow
  // given apart.
  boost::asio::awaitable<void> hangUpFlow(std::shared_ptr<sip::Request> invite, std::string addr,
                                          std::string transport,
                                          std::shared_ptr<sip::Response> ok,
                                          base::log::Logger log);
  void sendCancel(const std::shared_ptr<Attempt>& a, std::shared_ptr<sip::Request> cancel,
                  const base::log::Logger& log);
  clock::Clock& clk() const { return *clock_; }
  const RouterCore& sip() const { return *core_; }
  RouterCore& sip() { return *core_; }
  // A 2xx relayed to where invite came from (sent: the copy as relayed), for its
  // retransmissions: toward a UDP requester where the copy went (a peer without rport gets it
  // at its Via's port), toward any other over the connection the INVITE came on. otherDialog
  // takes a 2xx of another dialog of the INVITE; none: it is passed on as this one.
  void recordAnswerSent(const sip::Response& res, const sip::Request& invite,
                        const sip::Response& sent,
                        std::function<void(std::shared_ptr<sip::Response>)> otherDialog = nullptr);

  // ---- relaying in dialogs, from apps, OPTIONS ----
  std::optional<model::Binding> byKey(const std::string& token) const;
  boost::asio::awaitable<std::optional<model::Binding>> resolve(
      const sip::Request& req, const std::optional<std::string>& token);
  struct Target {
    std::string dest;
    std::string transport;
    bool ok = false;
  };
  boost::asio::awaitable<Target> relayTarget(const sip::Request& req, sip::Request& copy,
                                             sip::ServerTransaction& tx, const model::Binding& b,
                                             const base::log::Logger& log);
  boost::asio::awaitable<void> relayAndAnswer(std::shared_ptr<sip::Request> req,
                                              std::shared_ptr<sip::ServerTransaction> tx,
                                              std::shared_ptr<sip::Request> copy, std::string dest,
                                              std::string transport, base::log::Logger log);
  boost::asio::awaitable<void> replyUnlessAck(const base::log::Logger& log,
                                              sip::ServerTransaction& tx, const sip::Request& req,
                                              int status, std::string_view reason);
  boost::asio::awaitable<void> relayInvite(std::shared_ptr<sip::Request> req,
                                           std::shared_ptr<sip::ServerTransaction> tx,
                                           std::shared_ptr<sip::Request> copy, std::string dest,
                                           std::string transport, base::log::Logger log);
  void countFromApp(const sip::Request& req, std::string_view result) const;
  boost::asio::awaitable<bool> refuseOverRate(const sip::Request& req, sip::ServerTransaction& tx,
                                              const model::Binding& b,
                                              const base::log::Logger& log);
  boost::asio::awaitable<bool> refusePushParams(const sip::Request& req, sip::ServerTransaction& tx,
                                                const base::log::Logger& log);
  boost::asio::awaitable<std::optional<model::Upstream>> upstreamOf(const sip::Request& req,
                                                                    sip::ServerTransaction& tx,
                                                                    const model::Binding& b,
                                                                    const base::log::Logger& log);
  boost::asio::awaitable<bool> refuseSIPS(const sip::Request& req, const sip::Request& copy,
                                          sip::ServerTransaction& tx, const model::Binding& b,
                                          const model::Upstream& up, const base::log::Logger& log);
  boost::asio::awaitable<Target> nextHop(sip::Request& copy, const model::Upstream& up,
                                         const base::log::Logger& log);
  bool isZuv(const sip::Uri& uri) const;
  enum class OptionsTarget { inDialog, zuv, fromApp, device };
  OptionsTarget optionsTargetOf(const sip::Request& req) const;
  boost::asio::awaitable<bool> mayQueryZuv(const sip::Request& req);
  // Rings every binding (two or more: the devices admitted) on a leg of its own; false when
  // the PBX's transaction was cancelled or ended already.
  boost::asio::awaitable<bool> newFork(std::shared_ptr<sip::Request> req,
                                       std::shared_ptr<sip::Request> fwd,
                                       std::shared_ptr<sip::ServerTransaction> tx,
                                       base::log::Logger log, std::vector<model::Binding> bs);
  boost::asio::awaitable<void> answerOwnOptions(const sip::Request& req, sip::ServerTransaction& tx,
                                                const base::log::Logger& log);
  // A 2xx relayed to a PBX, for its retransmissions.
  void recordAnswer(const sip::Response& res, const sip::Request& invite);

  static std::string mergeKey(const sip::Request& req);
  std::optional<std::shared_ptr<InviteCall>> call(const std::string& holdKey) const;
  bool inOwnDialog(const sip::Request& req) const;
  // handleInDialog for an ACK on the thread that read it, when nothing on its way must wait:
  // from the PBX side, the binding named by its flow token, the allow-list loaded, the app's
  // connection pooled. False when it would have to wait: nothing was done, and the handler
  // takes the ACK in a task.
  bool relayAckNow(const std::shared_ptr<sip::Request>& req);
  // handleInDialog for another request of the PBX (a BYE) on the thread that read it, when
  // nothing before the relay must wait and no check refuses it: the relay's responses are
  // passed back from the client transaction's callback, and the handler keeps no task. False
  // when it would have to wait or answer itself: nothing was sent, and the handler takes the
  // request in a task.
  bool relayInDialogNow(const std::shared_ptr<sip::Request>& req,
                        const std::shared_ptr<sip::ServerTransaction>& tx);
  // The answer that refuses an unrelayable request (483, 420; logged), else null.
  std::shared_ptr<sip::Response> unrelayable(const sip::Request& req, const base::log::Logger& log);
  size_t ownDialogCount() const;
  bool pushedRecently(const std::string& bindingKey) const;
  void callPushed(const std::string& bindingKey);
  size_t lastCallPushCount() const;

  // The bucket's callbacks.
  void onTimeout(const bucket::Entry& e);
  void onForward(const bucket::Entry& e);

 private:
  friend base::Result<std::shared_ptr<Router>> New(Options o);
  friend class NowRelay;

  void recoverPanic(const std::exception_ptr& e);
  boost::asio::awaitable<void> counted(std::shared_ptr<Router> self,
                                       boost::asio::awaitable<void> task);
  struct Refusal {
    Answer a;
    bool added = false;
  };
  Refusal addCall(const std::shared_ptr<InviteCall>& call);
  void addOwnDialogLocked(const std::string& key) REQUIRES(mu_);
  base::ContextWithCancel clockContext(clock::Duration d) const;
  RequestHandler bySide(RequestHandler h);
  RequestHandler wrap(boost::asio::awaitable<void> (Router::*h)(
      std::shared_ptr<sip::Request>, std::shared_ptr<sip::ServerTransaction>));

  boost::asio::awaitable<void> runLeg(std::shared_ptr<sip::Request> req,
                                      std::shared_ptr<sip::Request> fwd,
                                      std::shared_ptr<sip::ServerTransaction> tx,
                                      base::log::Logger log, model::Binding b, std::string tag,
                                      bool ownFwd = false);
  boost::asio::awaitable<bool> tryOpenFlow(std::shared_ptr<InviteCall> call,
                                           const model::Binding& b, bool pushable);
  // The binding's delivery mode: its app's, else the router's. deliveryModeNow answers when
  // that needs no wait (no app, or the store has it in memory); deliveryMode asks the store.
  std::optional<model::DeliveryMode> deliveryModeNow(const base::Context& ctx,
                                                     const model::Binding& b,
                                                     const base::log::Logger& log) const;
  boost::asio::awaitable<model::DeliveryMode> deliveryMode(base::Context ctx,
                                                           const model::Binding& b,
                                                           const base::log::Logger& log);
  model::DeliveryMode modeOf(const base::Result<model::App>& app,
                             const base::log::Logger& log) const;
  void countRefusal(const sip::Request& req, const std::string& reason, const std::string& detail,
                    const base::log::Logger& log);
  boost::asio::awaitable<void> placeholder(std::shared_ptr<sip::Request> req,
                                           std::shared_ptr<sip::ServerTransaction> tx);

  boost::asio::awaitable<void> pushAndWait(std::shared_ptr<InviteCall> call, model::Binding b);
  boost::asio::awaitable<push::Result> send(base::Context ctx, model::Binding b, base::Signal ended,
                                            push::Event e);
  // The call's task from its first step to its end.
  boost::asio::awaitable<void> ownCall(std::shared_ptr<InviteCall> call, model::Binding b,
                                       bool pushable);
  boost::asio::awaitable<void> endFailedPush(InviteCall& call, bool tokenDead);
  boost::asio::awaitable<void> refuseLimitedPush(InviteCall& call, const model::Binding& b);
  // The PBX cancelled a held INVITE whose call had already ended.
  boost::asio::awaitable<void> cancelledAfterEnd(std::string holdKey,
                                                 std::shared_ptr<sip::Request> cancel);

  const std::shared_ptr<RouterCore> core_;
  const std::shared_ptr<router::Registrar> reg_;
  const std::shared_ptr<router::Store> store_;
  const std::shared_ptr<PushSender> push_;
  const std::shared_ptr<clock::Clock> clock_;
  const base::log::Logger log_;
  const base::Executor ex_;
  std::shared_ptr<bucket::Bucket> bucket_;
  const clock::Duration hold_;
  const model::DeliveryMode mode_;
  const clock::Duration provisional_;
  const telemetry::Metrics metrics_;
  std::shared_ptr<AllowList> allow_;
  BindingLimiter appRate_;
  RefusalLog refusals_;
  RefusalLog sipsLog_;
  const HeldLimits maxHeld_;
  EndedCalls ended_;
  AnsweredCalls answered_;
  BindingLimiter callPushes_;
  RefusalLog callPushLimited_;
  base::ContextWithCancel base_;
  base::ContextWithCancel hangUps_;
  // Every task of the router and every handler that runs: Stop awaits them.
  base::TaskScope tasks_;

  mutable base::Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<InviteCall>> calls_ GUARDED_BY(mu_);
  std::unordered_map<std::string, clock::Time> lastCallPush_ GUARDED_BY(mu_);
  // None: open.
  std::unordered_map<std::string, std::optional<clock::Time>> ownDialogs_ GUARDED_BY(mu_);
  std::unordered_map<std::string, int> ownDialogCalls_ GUARDED_BY(mu_);
  // The times given to the two tables, in the order given (a key given a newer time since, or
  // reopened, leaves a stale line that is skipped): the sweeps take what is due from the front
  // and never walk the entries that are not.
  struct TimedKey {
    std::string key;
    clock::Time at;
  };
  std::deque<TimedKey> ownDialogExpiries_ GUARDED_BY(mu_), lastCallPushTimes_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;  // new calls and requests are refused
};

}  // namespace zuv::router
