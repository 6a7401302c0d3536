/*
 * Receives SIP requests and carries a PBX's INVITE to an app: over the app's open connection if it
 * is alive, else by holding the INVITE in a bucket and waking the device with a push until it
 * registers. The INVITE handler admits the source, finds the binding and runs one leg or a fork. A
 * leg is an InviteCall, and bucket callbacks, CANCELs and pushes mostly reach it as posted
 * messages. mu_ guards the stop flag and the tables of calls, own dialogs and recent pushes. New
 * builds the router and its bucket, Attach then installs the handlers, and Stop refuses new calls
 * and waits for running tasks.
 */
#include "zuv/router/router.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/panic.h"
#include "base/fmt.h"
#include "lumek/sip/header.h"
#include "lumek/sip/uri.h"
#include "zuv/sipcore/sipcore.h"

namespace zuv::router {

namespace {

using namespace std::chrono_literals;
namespace lg = base::log;

// How long a dialog is still recognised as the gateway's own after its last call has left the
// table.
constexpr auto kOwnDialogLinger = 32s;
// Extra time the tasks get to finish once Stop's own wait has failed and their context is
// cancelled.
constexpr auto kStopGrace = 1s;
constexpr auto kLookupTimeout = 5s;
constexpr auto kMarkDeadTimeout = 5s;
// A successful call push within this time can spare another held call of the same binding its own
// push.
constexpr auto kPushedRecently = 10s;
constexpr auto kMissedExpiry = 1h;
constexpr size_t kAnsweredLimit = 10000;

// INVITE and OPTIONS are absent because Attach gives them handlers of their own.
const sip::RequestMethod kInDialogMethods[] = {
    "ACK", "BYE", "PRACK", "INFO", "UPDATE", "REFER", "NOTIFY", "MESSAGE", "SUBSCRIBE", "PUBLISH"};

// A missing From and a missing tag both give an empty string, so mergeKey can still build a key.
std::string fromTagOf(const sip::Request& req) {
  const sip::FromHeader* f = req.From();
  if (!f) return "";
  auto [v, ok] = f->Params.Get("tag");
  return ok ? std::string(v) : std::string();
}

}  // namespace

// ---- construction ----

base::Result<std::shared_ptr<Router>> New(Options o) {
  // These settings have no default: zero is refused just as a negative value is.
  if (o.HoldTime <= clock::Duration::zero() || o.ProvisionalTimeout <= clock::Duration::zero() ||
      o.MaxHeldPerBinding <= 0 || o.MaxHeldInvites <= 0) {
    return base::Unexpected(base::Error::New(
        "router: the hold time, provisional timeout, and held limits are required"));
  }
  // An unknown name and the one that means kNone are both refused, so the constructor's fallback
  // to kNone is not reached from here.
  auto mode = model::ParseDeliveryMode(o.DeliveryMode);
  if (!mode || *mode == model::DeliveryMode::kNone) {
    return base::Unexpected(base::Errorf("router: unknown delivery mode %q", o.DeliveryMode));
  }
  auto r = std::make_shared<Router>(Router::Private{}, std::move(o));
  // The bucket belongs to the router, so its callbacks hold the router weakly; a shared pointer in
  // them would be a cycle that keeps both alive. The bucket is made after the router because the
  // weak pointer needs an existing owner.
  std::weak_ptr<Router> w = r;
  r->bucket_ = bucket::New(
      r->clock_, r->hold_,
      [w](const bucket::Entry& e) {
        if (auto r = w.lock()) r->onTimeout(e);
      },
      [w](const bucket::Entry& e) {
        if (auto r = w.lock()) r->onForward(e);
      });
  return r;
}

// CallPushRate is divided by 60, so a setting of 30 reaches the limiter as 0.5. hangUps_ does not
// descend from base_, which lets Stop cancel the two at different times.
Router::Router(Private, Options o)
    : core_(std::move(o.Core)),
      reg_(std::move(o.Registrar)),
      store_(std::move(o.Store)),
      push_(std::move(o.Push)),
      clock_(std::move(o.Clock)),
      log_(o.Logger ? *o.Logger : lg::Default()),
      ex_(std::move(o.Executor)),
      hold_(o.HoldTime),
      mode_(model::ParseDeliveryMode(o.DeliveryMode).value_or(model::DeliveryMode::kNone)),
      provisional_(o.ProvisionalTimeout),
      metrics_(o.Metrics),
      appRate_(clock_, o.AppRequestRate, o.AppRequestBurst),
      refusals_(clock_),
      sipsLog_(clock_),
      maxHeld_{static_cast<size_t>(o.MaxHeldPerBinding), static_cast<size_t>(o.MaxHeldInvites)},
      answered_(kAnsweredLimit),
      callPushes_(clock_, o.CallPushRate / 60.0, o.CallPushBurst),
      callPushLimited_(clock_),
      base_(base::WithCancel(base::Context())),
      hangUps_(base::WithCancel(base::Context())) {
  // The allow-list gets base_'s context, so the cancel in Stop reaches its work too.
  allow_ = std::make_shared<AllowList>(store_, clock_, log_, base_.ctx);
}

Router::~Router() = default;

// ---- attachment ----

RequestHandler Router::wrap(boost::asio::awaitable<void> (Router::*h)(
    std::shared_ptr<sip::Request>, std::shared_ptr<sip::ServerTransaction>)) {
  // core_ keeps the handler and the router keeps core_, so a strong pointer would be a cycle. Once
  // running, self holds the router until the handler is through, across its waits. w and h are
  // read from the closure when the coroutine starts, so the closure must still exist then.
  std::weak_ptr<Router> w = weak_from_this();
  return [w, h](std::shared_ptr<sip::Request> req,
                std::shared_ptr<sip::ServerTransaction> tx) -> boost::asio::awaitable<void> {
    auto self = w.lock();
    if (!self) co_return;
    co_await ((*self).*h)(std::move(req), std::move(tx));
  };
}

// Splits requests by sender: an app's request outside a dialog goes to handleFromApp, the rest to
// h. An app's MESSAGE without a To tag takes the first way; its BYE with a To tag, its ACK and
// whatever a PBX sends take the second.
RequestHandler Router::bySide(RequestHandler h) {
  RequestHandler fromApp = wrap(&Router::handleFromApp);
  return [h = std::move(h), fromApp = std::move(fromApp)](
             std::shared_ptr<sip::Request> req,
             std::shared_ptr<sip::ServerTransaction> tx) -> boost::asio::awaitable<void> {
    if (sipcore::SideOf(*req) == sipcore::SideApp && !hasToTag(*req) && !req->IsAck()) {
      co_await fromApp(std::move(req), std::move(tx));
    } else {
      co_await h(std::move(req), std::move(tx));
    }
  };
}

// The router must already be owned by a shared pointer, as New returns it: otherwise
// weak_from_this is empty and the handlers installed here would do nothing.
void Router::Attach() {
  core_->Handle(sip::INVITE, bySide(wrap(&Router::handleInvite)));
  std::weak_ptr<Router> w = weak_from_this();
  // A far end repeats its 2xx until the ACK arrives, which can be after the INVITE's client
  // transaction has ended; such a copy matches no transaction.
  core_->OnStrayResponse([w](std::shared_ptr<sip::Response> res) {
    if (auto r = w.lock()) r->forwardRetransmitted2xx(std::move(res));
  });
  core_->Handle(sip::OPTIONS, wrap(&Router::handleOptions));
  // Shared by the methods below as the way taken when a request cannot be relayed at once.
  RequestHandler inDialog = bySide(wrap(&Router::handleInDialog));
  for (const auto& m : kInDialogMethods) {
    if (m != sip::ACK) {
      // A PBX's request in a dialog (a BYE) is relayed on the thread that read it when nothing
      // before the relay waits; its responses come back without a task too.
      core_->HandleNow(m,
                       [w, inDialog](std::shared_ptr<sip::Request> req,
                                     std::shared_ptr<sip::ServerTransaction> tx)
                           -> std::optional<boost::asio::awaitable<void>> {
                         // True means the request has been taken over, so nullopt asks for no
                         // task. The pointers are moved only in the fallback, which needs them
                         // when the quick way declines.
                         if (auto r = w.lock(); r && r->relayInDialogNow(req, tx)) {
                           return std::nullopt;
                         }
                         return inDialog(std::move(req), std::move(tx));
                       });
      continue;
    }
    // The ACK of a call's 2xx is relayed on the thread that read it when nothing on its way
    // waits; else it takes the handler's task like any other request.
    core_->HandleNow(
        m,
        [w, inDialog](std::shared_ptr<sip::Request> req, std::shared_ptr<sip::ServerTransaction> tx)
            -> std::optional<boost::asio::awaitable<void>> {
          // An ACK gets no response, so the quick way takes the request without its transaction.
          if (auto r = w.lock(); r && r->relayAckNow(req)) return std::nullopt;
          return inDialog(std::move(req), std::move(tx));
        });
  }
  core_->Screen([w](const sip::Request& req) {
    auto r = w.lock();
    // With the router gone the default verdict applies.
    return r ? r->screen(req) : sip::ScreenVerdict{};
  });
}

// ---- shared steps of the handlers ----

bool Router::hasToTag(const sip::Request& req) { return !toTag(req).empty(); }

// A URI is the gateway's own exactly when a binding key can be read from it.
bool Router::isOwnRoute(const sip::Uri& uri) const { return core_->BindingKey(uri).has_value(); }

// Waits for the response to be sent. A transaction that has ended or been cancelled meanwhile is
// an ordinary race and is not logged; other errors are warned of, but the caller is not told.
boost::asio::awaitable<void> Router::reply(const lg::Logger& log, sip::ServerTransaction& tx,
                                           const sip::Request& req, int status,
                                           std::string_view reason) {
  auto res = sipcore::Response{status, std::string(reason)}.To(req);
  base::Error err = co_await tx.Respond(std::move(res));
  if (err && !base::Is(err, sip::ErrTransactionTerminated) &&
      !base::Is(err, sip::ErrTransactionCanceled)) {
    log.Warn("response not sent", {lg::Int("status", status), lg::Err(err)});
  }
}

// Tests in order: stopping, the sender's side and address, then the binding. lookup runs only for
// an address of some upstream, so other sources get the same 403 whatever binding they name. An
// empty reason means admitted with binding set; otherwise the response has been dealt with here
// and the caller must not answer again.
boost::asio::awaitable<Router::Admitted> Router::admit(const sip::Request& req,
                                                       sip::ServerTransaction& tx,
                                                       const lg::Logger& log,
                                                       BindingLookup lookup) {
  Admitted out;
  if (isStopping()) {
    co_await reply(log, tx, req, 503, "Service Unavailable");
    out.reason = "unavailable";
    co_return out;
  }
  std::string source = req.Source();
  if (sipcore::SideOf(req) == sipcore::SidePBX && co_await allow_->fromAnyUpstream(source)) {
    auto b = co_await lookup();
    // The address must also belong to this binding's upstream. A PBX of upstream A asking for a
    // binding of upstream B gets the 404 of a binding that does not exist.
    if (b && co_await allow_->fromUpstream(b->UpstreamID, source)) {
      out.binding = std::move(b);
      co_return out;
    }
    co_await reply(log, tx, req, 404, "Not Found");
    out.reason = "not_found";
    out.detail = "no binding for the request";
    co_return out;
  }
  co_await reply(log, tx, req, 403, "Forbidden");
  out.reason = "forbidden";
  out.detail = "the source is not an upstream's";
  co_return out;
}

// Null means the request may be relayed. Max-Forwards is checked first, and its refusal hides one
// for Proxy-Require, which is not checked for an ACK. The refusal is logged here but sent by the
// caller.
std::shared_ptr<sip::Response> Router::unrelayable(const sip::Request& req, const lg::Logger& log) {
  auto res = sipcore::CheckMaxForwards(req);
  if (!res && !req.IsAck()) res = sipcore::CheckProxyRequire(req);
  if (!res) return nullptr;
  std::vector<lg::Attr> attrs{lg::Int("status", res->StatusCode),
                              lg::String("reason", res->Reason)};
  if (auto u = res->GetHeader("Unsupported"))
    attrs.push_back(lg::String("unsupported", u->Value()));
  log.Info("request refused", attrs);
  return res;
}

// True means the request is finished and must not be relayed, whether or not a response went out.
boost::asio::awaitable<bool> Router::refuseUnrelayable(const sip::Request& req,
                                                       sip::ServerTransaction& tx,
                                                       const lg::Logger& log) {
  auto res = unrelayable(req, log);
  if (!res) co_return false;
  // SIP has no response to an ACK, so a refused one is dropped silently.
  if (req.IsAck()) co_return true;
  // Read before the response is moved away, since the warning below needs it.
  int status = res->StatusCode;
  base::Error err = co_await tx.Respond(std::move(res));
  if (err && !base::Is(err, sip::ErrTransactionTerminated) &&
      !base::Is(err, sip::ErrTransactionCanceled)) {
    log.Warn("response not sent", {lg::Int("status", status), lg::Err(err)});
  }
  co_return true;
}

// ---- bookkeeping ----

bool Router::isStopping() const {
  base::MutexLock lk(mu_);
  return stopping_;
}

void Router::recoverPanic(const std::exception_ptr& e) {
  log_.Error("router task failed", {lg::String("panic", base::ExceptionText(e)),
                                    lg::String("stack", base::ExceptionStack(e))});
  metrics_.CountPanic();
}

// self keeps the router alive until the task has ended. An exception stops here: it is logged and
// counted and does not reach the task scope.
boost::asio::awaitable<void> Router::counted(std::shared_ptr<Router> self,
                                             boost::asio::awaitable<void> task) {
  // The starter may hold a call's lock, and a spawn may begin the task on the starter's
  // thread: the task begins only once the starter is through.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  std::exception_ptr failed;
  try {
    co_await std::move(task);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) self->recoverPanic(failed);
}

void Router::spawn(boost::asio::awaitable<void> task) {
  // The scope is never closed: the tasks a stop starts (503s, missed-call pushes, CANCELs)
  // are run and awaited as every other.
  (void)tasks_.Spawn(ex_, counted(shared_from_this(), std::move(task)));
}

// Derived from base_, so the context ends when its time is up or when Stop cancels base_,
// whichever comes first.
base::ContextWithCancel Router::clockContext(clock::Duration d) const {
  return clock::WithTimeout(base_.ctx, *clock_, d);
}

// New calls are refused first, then open ones are told to stop, the bucket is closed, and the
// tasks and the bucket are awaited. If ctx runs out before that, base_ is cancelled and the tasks
// get one more second. hangUps_ is cancelled last on both ways.
boost::asio::awaitable<base::Error> Router::Stop(base::Context ctx) {
  std::vector<std::shared_ptr<InviteCall>> open;
  {
    // The flag is set and the calls are copied under one lock, the one addCall tests the flag
    // under: a call is either in the copy or refused with 503. Posting waits until the lock is
    // released, so no call's code runs under mu_.
    base::MutexLock lk(mu_);
    stopping_ = true;
    for (auto& [k, c] : calls_) open.push_back(c);
  }
  // A call that has ended meanwhile takes no message and needs none.
  for (auto& c : open) (void)c->post(StopCall{});
  bucket_->Close();
  base::Error err = co_await tasks_.Wait(ctx);
  if (!err) err = co_await bucket_->Closed().Wait(ctx);
  if (!err) {
    base_.cancel();
    hangUps_.cancel();
    co_return base::Error();
  }
  base_.cancel();
  {
    // The grace starts from a fresh context: ctx may have run out and base_ is cancelled, so a
    // child of either could end at once.
    auto [grace, cancel] = clock::WithTimeout(base::Context(), *clock_, kStopGrace);
    (void)co_await tasks_.Wait(grace);
  }
  // Cancelled only after the grace, so that work under hangUps_ had that time as well.
  hangUps_.cancel();
  co_return ctx.Err() ? ctx.Err() : err;
}

// The stop flag, the duplicate test and the entry share one lock. The hold key joins the binding
// and the merge key: an INVITE that reaches the same binding by a second path gets 482, while a
// fork's legs differ in their binding and both enter.
Router::Refusal Router::addCall(const std::shared_ptr<InviteCall>& c) {
  base::MutexLock lk(mu_);
  if (stopping_) return {{503, "Service Unavailable", {}}, false};
  if (calls_.contains(c->holdKey)) return {{482, "Loop Detected", {}}, false};
  calls_[c->holdKey] = c;
  std::string key = sipcore::CallID(*c->req) + "|" + c->ownTag;
  addOwnDialogLocked(key);
  // Calls may share a Call-ID and own tag, so they are counted and the dialog stays open until the
  // last one leaves.
  ++ownDialogCalls_[key];
  return {{}, true};
}

// The caller must hold mu_. The linger time is constant, so entries appended under the lock are
// already in order of expiry and the sweep can stop at the first one still to come.
void Router::addOwnDialogLocked(const std::string& key) {
  // Every expired entry goes, in the order of expiry: a sweep costs what it removes, never a
  // walk over the open dialogs, and a table of expired dialogs is emptied at once.
  clock::Time now = clock_->Now();
  while (!ownDialogExpiries_.empty() && !(ownDialogExpiries_.front().at > now)) {
    auto it = ownDialogs_.find(ownDialogExpiries_.front().key);
    // A queue entry is valid only while the table holds the same time. A dialog opened again has
    // no time, and one that has ended again has a later one; both must survive the old entry.
    if (it != ownDialogs_.end() && it->second && *it->second == ownDialogExpiries_.front().at) {
      ownDialogs_.erase(it);
    }
    ownDialogExpiries_.pop_front();
  }
  // No time means open. This also overwrites the expiry of an earlier call with the same key.
  ownDialogs_[key] = std::nullopt;
}

void Router::removeCall(const InviteCall& c) {
  base::MutexLock lk(mu_);
  auto it = calls_.find(c.holdKey);
  // The address is compared as well as the key: a duplicate that addCall refused has the same hold
  // key and must not remove the call that owns it. A second removal of a call does nothing.
  if (it == calls_.end() || it->second.get() != &c) return;
  calls_.erase(it);
  std::string key = sipcore::CallID(*c.req) + "|" + c.ownTag;
  auto n = ownDialogCalls_.find(key);
  // With two calls under one key, the first removal takes the count from 2 to 1 and returns here;
  // the second reaches 0 and starts the linger.
  if (n != ownDialogCalls_.end() && --n->second > 0) return;
  if (n != ownDialogCalls_.end()) ownDialogCalls_.erase(n);
  clock::Time exp = clock_->Now() + kOwnDialogLinger;
  // Table and queue get the same time, which the sweep relies on to recognise the pair.
  ownDialogs_[key] = exp;
  ownDialogExpiries_.push_back({std::move(key), exp});
}

// Returns a shared pointer, so the call stays valid after the lock is released even if it leaves
// the table.
std::optional<std::shared_ptr<InviteCall>> Router::call(const std::string& holdKey) const {
  base::MutexLock lk(mu_);
  auto it = calls_.find(holdKey);
  if (it == calls_.end()) return std::nullopt;
  return it->second;
}

// The other side puts the gateway's tag in To, so Call-ID and To tag form the key that addCall
// entered.
bool Router::inOwnDialog(const sip::Request& req) const {
  std::string tag = toTag(req);
  if (tag.empty()) return false;
  std::string key = sipcore::CallID(req) + "|" + tag;
  clock::Time now = clock_->Now();
  base::MutexLock lk(mu_);
  auto it = ownDialogs_.find(key);
  if (it == ownDialogs_.end()) return false;
  // The time is compared because expired entries stay until addCall next sweeps. A dialog that
  // ended at second 100 is recognised up to, but not at, second 132.
  return !it->second || now < *it->second;
}

// Counts expired dialogs that no sweep has removed yet as well as open ones.
size_t Router::ownDialogCount() const {
  base::MutexLock lk(mu_);
  return ownDialogs_.size();
}

// ---- methods for the other subsystems ----

size_t Router::Held() const { return bucket_->Len(); }

// The first three sizes are read under one lock and the others after it, so the figures are not a
// snapshot of one moment.
std::vector<std::pair<std::string, size_t>> Router::TableSizes() {
  std::vector<std::pair<std::string, size_t>> out;
  {
    base::MutexLock lk(mu_);
    out.emplace_back("calls", calls_.size());
    out.emplace_back("own_dialogs", ownDialogs_.size());
    out.emplace_back("last_call_pushes", lastCallPush_.size());
  }
  out.emplace_back("held", bucket_->Len());
  out.emplace_back("answered_calls", answered_.size());
  out.emplace_back("ended_calls", ended_.size());
  out.emplace_back("call_push_limiter", callPushes_.size());
  out.emplace_back("app_request_limiter", appRate_.size());
  return out;
}

std::vector<std::string> Router::CallStatus(const model::Binding& b) {
  return ended_.drain(b.Key, clock_->Now());
}

// The device is back, so its held INVITEs leave the bucket; onForward then runs in this same task
// and posts to their calls.
void Router::Registered(const model::Binding& b) { (void)bucket_->Release(b.Key); }

void Router::UpstreamsChanged() { allow_->invalidate(); }

void Router::SetAllowedCIDRsForTest(const std::vector<std::string>& cidrs) {
  allow_->setOverride(cidrs);
}

void Router::recordEnded(const std::string& bindingKey, const sip::Request& invite) {
  ended_.record(bindingKey, sipcore::CallID(invite), clock_->Now());
}

void Router::observeHold(std::string_view outcome, const bucket::Entry& e) {
  metrics_.ObserveHold(clock_->Now() - e.HeldAt, outcome);
}

// ---- lookups ----

Router::LookUpResult Router::lookUp(const std::string& token) const {
  LookUpResult out{reg_->ByKey(token), {}};  // the binding made in place
  // A token that is a binding's key leaves all empty, so such a call is not forked.
  if (out.binding) return out;
  // Otherwise the token is tried as an address of record. The binding registered last stands for
  // the whole set when the source is admitted; the full list is for the fork.
  auto aor = reg_->ByAORKey(token);
  if (!aor.Known || aor.Bindings.empty()) return out;
  size_t latest = 0;
  for (size_t i = 1; i < aor.Bindings.size(); ++i) {
    // Strictly later wins, so on equal times the earlier in the list stays.
    if (aor.Bindings[i].LastRegisterAt > aor.Bindings[latest].LastRegisterAt) latest = i;
  }
  // Copied before the next line moves the list away.
  out.binding = aor.Bindings[latest];
  out.all = std::move(aor.Bindings);
  return out;
}

// Replaces the Request-URI only where it names the gateway; another target is left alone. ParseUri
// returns an error, so the negation means success, and a contact that does not parse leaves the
// URI as it was.
void Router::targetApp(sip::Request& copy, const model::Binding& b) const {
  if (!core_->IsOwnURI(copy.Recipient)) return;
  sip::Uri u;
  if (!sip::ParseUri(b.ContactURI, u)) copy.Recipient = std::move(u);
}

// Recognises copies of one request that came by different paths. Call-ID c1, From tag f1 and CSeq
// 7 give "c1|f1|7"; a missing tag leaves its place empty and a missing CSeq gives 0.
std::string Router::mergeKey(const sip::Request& req) {
  const sip::CSeqHeader* cs = req.CSeq();
  return base::Sprintf("%s|%s|%d", sipcore::CallID(req), fromTagOf(req),
                       cs ? static_cast<int64_t>(cs->SeqNo) : int64_t{0});
}

// ---- the INVITE entry ----

void Router::countRefusal(const sip::Request& req, const std::string& reason,
                          const std::string& detail, const lg::Logger& log) {
  // The metric counts each refusal, while the log line is limited per source host and tells how
  // many were suppressed. A refusal while stopping has no detail and is only counted.
  metrics_.CountInviteOutcome(reason);
  if (detail.empty()) return;
  if (auto v = refusals_.allow(sipcore::SourceHost(req.Source()))) {
    log.Warn("invite refused", {lg::String("reason", detail), lg::Suppressed(v.suppressed)});
  }
}

boost::asio::awaitable<void> Router::handleInvite(std::shared_ptr<sip::Request> req,
                                                  std::shared_ptr<sip::ServerTransaction> tx) {
  // Entered in the task scope, so that Stop waits for this handler too, which spawn did not start.
  base::TaskScope::Entry in = tasks_.Enter();
  // A To tag means a re-INVITE inside a dialog, which needs no new call.
  if (hasToTag(*req)) {
    co_await handleInDialog(std::move(req), std::move(tx));
    co_return;
  }
  lg::Logger log = sipcore::RequestLogger(log_, *req);
  // Routes are taken off the copy. The request itself stays as received, for the checks and for
  // building responses.
  auto fwd = core_->CloneForRelay(*req);
  std::optional<std::string> token = core_->ProcessRoutes(*fwd);
  LookUpResult found;
  Admitted ad = co_await admit(*req, *tx, log,
                               [&]() -> boost::asio::awaitable<std::optional<model::Binding>> {
                                 // Without a token there is no binding, so admit answers 404; the
                                 // detail below keeps that apart from a token that matched
                                 // nothing.
                                 if (!token) co_return std::nullopt;
                                 found = lookUp(*token);
                                 // Only the other bindings of a fork are read from found
                                 // after this.
                                 co_return std::move(found.binding);
                               });
  if (!ad.reason.empty()) {
    std::string detail = ad.detail;
    if (ad.reason == "not_found" && !token) detail = "no flow token in the request";
    countRefusal(*req, ad.reason, detail, log);
    co_return;
  }
  if (co_await refuseUnrelayable(*req, *tx, log)) {
    metrics_.CountInviteOutcome("error");
    co_return;
  }
  // A direct key match leaves the list empty and an address with one binding gives it one entry:
  // both are a single leg. A fork needs at least two.
  if (found.all.size() < 2) {
    co_await runLeg(req, std::move(fwd), tx, log, std::move(*ad.binding), "", true);
  } else {
    (void)co_await newFork(req, fwd, tx, log, std::move(found.all));
  }
}

boost::asio::awaitable<void> Router::runLeg(std::shared_ptr<sip::Request> req,
                                            std::shared_ptr<sip::Request> fwd,
                                            std::shared_ptr<sip::ServerTransaction> tx,
                                            lg::Logger log, model::Binding b, std::string tag,
                                            bool ownFwd) {
  log = log.With({lg::String("binding", b.Key)});
  // A fork's legs share fwd and each takes a copy; a single leg has it to itself (copying it
  // again would change nothing: its Via is marked and its Max-Forwards set already).
  auto legFwd = ownFwd ? std::move(fwd) : core_->CloneForRelay(*fwd);
  targetApp(*legFwd, b);
  // Read before b is moved in the call to ownCall below, where the order in which arguments are
  // evaluated is not fixed.
  bool pushable = b.Pushable();
  auto c = newInviteCall(*this, req, legFwd, tx, log, b.Key + "|" + mergeKey(*req), std::move(tag));
  c->state.contact = b.ContactURI;
  Refusal ref = addCall(c);
  // The call is not in the table, so it is answered here and never reaches ownCall. Status 503
  // comes from stopping, 482 from a duplicate.
  if (!ref.added) {
    metrics_.CountInviteOutcome(ref.a.status == 503 ? "unavailable" : "merged");
    co_await c->respond(std::move(ref.a));
    co_return;
  }
  co_await ownCall(std::move(c), std::move(b), pushable);
}

// Tries the live connection first, then holds the call, then pushes; a step runs only if the one
// before left the call to it. serveToEnd follows in each case, failure included.
boost::asio::awaitable<void> Router::ownCall(std::shared_ptr<InviteCall> c, model::Binding b,
                                             bool pushable) {
  // C++ allows no co_await inside a catch block, so the exception is kept, the call is brought to
  // its end, and only then is it thrown on.
  std::exception_ptr failed;
  try {
    if (!co_await tryOpenFlow(c, b, pushable) && co_await c->hold(b, pushable)) {
      c->log.Info("holding invite");
      co_await pushAndWait(c, std::move(b));
    }
  } catch (...) {
    failed = std::current_exception();
  }
  // Whatever failed, the call is answered and its messages taken to the end: its attempts
  // and its push wait on its task.
  if (failed) co_await c->abandon();
  co_await c->serveToEnd();
  if (failed) std::rethrow_exception(failed);
}

// True means the call was closed over the live connection; false sends the caller on to hold it.
boost::asio::awaitable<bool> Router::tryOpenFlow(std::shared_ptr<InviteCall> c,
                                                 const model::Binding& b, bool pushable) {
  if (!core_->FlowAlive(b.Transport, b.RemoteAddr)) co_return false;
  // An answer that needs no waiting is tried first; only without one does the call suspend for the
  // store.
  std::optional<model::DeliveryMode> now = deliveryModeNow(c->ctx, b, c->log);
  model::DeliveryMode mode = now ? *now : co_await deliveryMode(c->ctx, b, c->log);
  bool alwaysPush = mode == model::DeliveryMode::kAlwaysPush;
  // In this mode a pushable device is woken even though its connection looks alive.
  if (alwaysPush && pushable) co_return false;
  // A binding that cannot be pushed has nowhere to fall back to: its live flow is waited for
  // without a provisional time-out.
  clock::Duration prov = (!alwaysPush && pushable) ? provisional_ : clock::Duration{};
  c->start(b, prov);
  // An attempt gone stale ends the wait with the call still open, and the false below leads to
  // hold and push.
  co_await c->serveUntil([&c] { return c->state.closed || c->state.stale; });
  co_return c->state.closed;
}

// A failed look-up does not fail the call: the router's own mode applies, as it does for an app
// that sets none.
model::DeliveryMode Router::modeOf(const base::Result<model::App>& app,
                                   const lg::Logger& log) const {
  if (!app) {
    log.Warn("app lookup failed", {lg::Err(app.error())});
    return mode_;
  }
  return app->DeliveryModeOr(mode_);
}

std::optional<model::DeliveryMode> Router::deliveryModeNow(const base::Context& ctx,
                                                           const model::Binding& b,
                                                           const lg::Logger& log) const {
  if (b.AppID.empty()) return mode_;
  // The store's memory answers without the look-up's own time-out: it cannot run over it.
  std::optional<base::Result<model::App>> app = store_->GetAppNow(ctx, b.AppID);
  // Nothing means that the store has to be asked. A look-up that failed is an answer too and gives
  // the default mode through modeOf.
  if (!app) return std::nullopt;
  return modeOf(*app, log);
}

// The store gets at most five seconds, because the INVITE waits meanwhile.
boost::asio::awaitable<model::DeliveryMode> Router::deliveryMode(base::Context ctx,
                                                                 const model::Binding& b,
                                                                 const lg::Logger& log) {
  auto [tctx, cancel] = clock::WithTimeout(ctx, *clock_, kLookupTimeout);
  co_return modeOf(co_await store_->GetApp(tctx, b.AppID), log);
}

// ---- holding and call pushes ----

push::Event callEvent(model::EventType type, const sip::Request& invite, const model::Binding& b,
                      clock::Time expires) {
  push::Event e;
  e.Type = type;
  e.CallID = sipcore::CallID(invite);
  if (const sip::FromHeader* f = invite.From()) {
    e.FromURI = f->Address.String();
    e.FromDisplay = f->DisplayName;
  }
  e.ToAOR = b.AOR;
  if (type == model::EventType::kCall) e.CallStr = b.CallStr;
  // The clock's own time is turned into wall time, which a receiver outside this process can
  // compare.
  e.Expires = expires.Wall();
  return e;
}

bool Router::pushedRecently(const std::string& bindingKey) const {
  // The asking call is already held, so a count of 1 means it is alone and needs its push whatever
  // was sent before. With two held, a push 9 s ago spares this one; at 10 s it no longer does.
  if (bucket_->HeldFor(bindingKey) < 2) return false;
  clock::Time now = clock_->Now();
  base::MutexLock lk(mu_);
  auto it = lastCallPush_.find(bindingKey);
  return it != lastCallPush_.end() && now - it->second < kPushedRecently;
}

void Router::callPushed(const std::string& bindingKey) {
  base::MutexLock lk(mu_);
  // Read under the lock, so that the queue stays in order of time.
  clock::Time now = clock_->Now();
  lastCallPush_[bindingKey] = now;
  lastCallPushTimes_.push_back({bindingKey, now});
  // Every entry 10 s old goes (no longer a recent push), oldest first, at every call.
  while (!lastCallPushTimes_.empty() && now - lastCallPushTimes_.front().at >= kPushedRecently) {
    auto it = lastCallPush_.find(lastCallPushTimes_.front().key);
    // A binding pushed again has a newer time here and a later queue entry of its own, so the old
    // entry must not erase it.
    if (it != lastCallPush_.end() && it->second == lastCallPushTimes_.front().at) {
      lastCallPush_.erase(it);
    }
    lastCallPushTimes_.pop_front();
  }
}

size_t Router::lastCallPushCount() const {
  base::MutexLock lk(mu_);
  return lastCallPush_.size();
}

// Marks the binding dead when the result says its token is. ended lets the push be given up once
// the call is decided.
boost::asio::awaitable<push::Result> Router::send(base::Context ctx, model::Binding b,
                                                  base::Signal ended, push::Event e) {
  push::Result res = co_await push_->SendUnlessEnded(ctx, b, std::move(e), ended);
  if (res.TokenDead()) {
    // A context of its own, since the push may have used up the time of ctx.
    auto [mctx, cancel] = clockContext(kMarkDeadTimeout);
    co_await reg_->MarkDead(mctx, std::move(b), res);
  }
  co_return res;
}

boost::asio::awaitable<void> Router::pushAndWait(std::shared_ptr<InviteCall> c, model::Binding b) {
  // Over UDP a PBX repeats its INVITE until a provisional response comes; the 100 stops that for
  // the length of the hold.
  co_await reply(c->log, *c->tx, *c->req, 100, "Trying");
  std::weak_ptr<Router> wr = weak_from_this();
  // The call keeps the transaction and the transaction keeps this callback, so a strong pointer
  // would be a cycle.
  std::weak_ptr<InviteCall> wc = c;
  // Runs inside the transaction's step: records, signals and posts, nothing more.
  bool watching = c->tx->OnCancel([wr, wc](const std::shared_ptr<sip::Request>& cancel) {
    auto r = wr.lock();
    auto call = wc.lock();
    if (!r || !call) return;
    // The CANCEL is stored before the signal is set, so whoever wakes on the signal finds it.
    call->pbxCancelReq.store(cancel);
    call->decided.set();
    // A false from post means that the call takes no more messages. Its entry may still be in the
    // bucket, so a task clears it and sends the missed-call push.
    if (!call->post(HeldCancelled{cancel})) r->spawn(r->cancelledAfterEnd(call->holdKey, cancel));
  });
  // Without the watch a CANCEL would go unnoticed during the hold, so the call is finished
  // instead.
  if (!watching) {
    c->finish();
    co_return;
  }
  // The call may have been decided since it was held; then no push is started.
  if (c->decided.isSet()) co_return;
  if (pushedRecently(b.Key)) {
    c->log.Info("invite held without a push",
                {lg::String("reason", "a call push to the device succeeded just before")});
    co_await c->ringing();
    co_return;
  }
  // Asked after the test for a recent push, so a call that needs no push of its own takes nothing
  // from the binding's allowance.
  if (!callPushes_.allow(b.Key)) {
    co_await refuseLimitedPush(*c, b);
    co_return;
  }
  // The push runs beside the call and reports to it; the call waits for the report before
  // it ends, so that a push that succeeds after the end still sends the missed-call push.
  c->state.pushing = true;
  // The end of the hold limits the push and is also its expiry: with 20 s left, both have 20 s.
  clock::Time deadline = c->state.holdUntil;
  // The lambda captures nothing and takes its data as parameters. The closure is gone after this
  // statement, while parameters live in the coroutine until it ends.
  spawn([](std::shared_ptr<Router> self, std::shared_ptr<InviteCall> c, model::Binding b,
           clock::Time deadline) -> boost::asio::awaitable<void> {
    push::Result res;
    {
      auto [pctx, cancel] = self->clockContext(deadline - self->clock_->Now());
      res = co_await self->send(pctx, b, c->decided.signal(),
                                callEvent(model::EventType::kCall, *c->req, b, deadline));
    }
    (void)co_await c->deliver(PushDone{std::move(b), std::move(res)});
  }(shared_from_this(), c, std::move(b), deadline));
}

boost::asio::awaitable<void> Router::judgePush(InviteCall& c, const model::Binding& b,
                                               push::Result res) {
  if (base::Is(res.Err, push::ErrCallEnded)) co_return;  // whoever decided the call answers it
  if (res.Err) {
    co_await endFailedPush(c, res.TokenDead());
    co_return;
  }
  // Recorded only after success, so a failed push does not spare the next call its own.
  callPushed(b.Key);
  co_await c.ringing();
  c.log.Info("invite held");
}

boost::asio::awaitable<void> Router::endFailedPush(InviteCall& c, bool tokenDead) {
  // Whoever takes the entry out of the bucket decides the held call. Nothing here means that a
  // registration, a time-out or a CANCEL was first, and this path must not answer.
  auto e = bucket_->Take(c.holdKey);
  if (!e) co_return;
  observeHold("push_failed", *e);
  bool answered = co_await c.fail(
      "push_failed", {480,
                      "Temporarily Unavailable",
                      {reasonHeader(480, tokenDead ? "push token is invalid" : "push failed")}});
  // The call is recorded as ended only if this 480 was its answer.
  if (answered) recordEnded(e->BindingKey, *e->Request);
}

boost::asio::awaitable<void> Router::refuseLimitedPush(InviteCall& c, const model::Binding& b) {
  auto e = bucket_->Take(c.holdKey);
  // As in endFailedPush, no entry means that another path has the call.
  if (!e) co_return;
  observeHold("push_limited", *e);
  metrics_.CountRefusedInvite("call_push_limit");
  // A second limiter thins out the warnings per binding; the metric above counts each refusal.
  if (callPushLimited_.allow(b.Key)) {
    c.log.Warn("invite refused", {lg::String("reason", "call push limit reached")});
  }
  (void)co_await c.fail("busy", {486, "Busy Here", {}});
}

boost::asio::awaitable<void> Router::sendMissed(std::shared_ptr<sip::Request> invite,
                                                std::shared_ptr<sip::Request> cancel,
                                                model::Binding b) {
  // Looked up again because the binding may have gone or changed during the hold; the one passed
  // in supplies only its key.
  auto cur = reg_->ByKey(b.Key);
  if (!cur || !cur->Pushable()) co_return;
  lg::Logger log = sipcore::RequestLogger(log_, *invite);
  if (answeredElsewhere(cancel.get())) {
    log.Info("missed-call push skipped", {lg::String("reason", "answered elsewhere")});
    co_return;
  }
  // Missed-call pushes draw on the same allowance as call pushes.
  if (!callPushes_.allow(cur->Key)) {
    metrics_.CountPush(model::String(cur->Provider), "missed", "limited");
    if (callPushLimited_.allow(cur->Key)) {
      log.Info("missed-call push skipped",
               {lg::String("reason", "call push limit reached"), lg::String("binding", cur->Key)});
    }
    co_return;
  }
  // The hold time bounds the sending, whereas the event itself stays valid for an hour. The empty
  // signal below is there because no open call is left whose end could stop the push.
  auto [ctx, cancelCtx] = clockContext(hold_);
  push::Event e =
      callEvent(model::EventType::kMissed, *invite, *cur, clock_->Now() + kMissedExpiry);
  (void)co_await send(ctx, *cur, base::Signal(), std::move(e));
}

// The binding is looked up when the task runs; if it is gone by then, nothing is sent.
void Router::missedFor(const std::string& bindingKey, std::shared_ptr<sip::Request> invite,
                       std::shared_ptr<sip::Request> cancel) {
  spawn([](std::shared_ptr<Router> self, std::string key, std::shared_ptr<sip::Request> invite,
           std::shared_ptr<sip::Request> cancel) -> boost::asio::awaitable<void> {
    if (auto b = self->reg_->ByKey(key)) co_await self->sendMissed(invite, cancel, *b);
  }(shared_from_this(), bindingKey, std::move(invite), std::move(cancel)));
}

boost::asio::awaitable<void> Router::cancelledAfterEnd(std::string holdKey,
                                                       std::shared_ptr<sip::Request> cancel) {
  // Taking the entry first ensures that a hold already settled elsewhere is neither measured nor
  // reported twice.
  auto e = bucket_->Take(holdKey);
  if (!e) co_return;
  observeHold("cancelled", *e);
  recordEnded(e->BindingKey, *e->Request);
  if (auto b = reg_->ByKey(e->BindingKey)) co_await sendMissed(e->Request, cancel, *b);
}

// The bucket's callbacks run on its timer and in the REGISTER's task: they only post.

void Router::onTimeout(const bucket::Entry& e) {
  // An exception must not escape into the bucket's timer, so it is caught, logged and counted.
  std::exception_ptr failed;
  try {
    observeHold("timeout", e);
    if (auto c = call(e.HoldKey)) (void)(*c)->post(HoldTimedOut{e});
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) recoverPanic(failed);
}

void Router::onForward(const bucket::Entry& e) {
  base::TaskScope::Entry in = tasks_.Enter();
  // Declared outside the try block, so the failure branch can still reach a call that was found
  // before the exception.
  std::optional<std::shared_ptr<InviteCall>> c;
  std::exception_ptr failed;
  try {
    observeHold("delivered", e);
    c = call(e.HoldKey);
    // A read of the cache only: this runs under the registrar's lock of the binding's AOR.
    if (c) (void)(*c)->post(DeviceBack{reg_->ByKey(e.BindingKey)});
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    // The entry has left the bucket: without an answer here the call would wait for ever.
    recoverPanic(failed);
    if (c) (void)(*c)->post(FailHeld{"error", {500, "Server Internal Error", {}}});
  }
}

// ---- ended and answered calls ----

void Router::recordAnswer(const sip::Response& res, const sip::Request& invite) {
  // Remembers only successes, with the address and transport the INVITE came from: that is where a
  // repeated 2xx must go.
  auto key = answerKeyOf(res);
  if (!key || !res.IsSuccess()) return;
  answered_.record(*key, res.Source(), invite.Source(), invite.Transport(), clock_->Now());
}

void Router::forwardRetransmitted2xx(std::shared_ptr<sip::Response> res) {
  auto key = answerKeyOf(*res);
  if (!key || !res->IsSuccess()) return;
  // The source takes part in the match; a 2xx for which no record is found is dropped.
  auto got = answered_.resolve(*key, res->Source(), clock_->Now());
  if (!got) return;
  // Another dialog of an answered INVITE (a forking far end, RFC 3261 16.7 step 5): a delivery
  // attempt's is acknowledged and ended toward the app; any other is passed on as the first.
  if (got->newDialog && got->rec.otherDialog) {
    got->rec.otherDialog(std::move(res));
    return;
  }
  if (got->rec.hungUp) return;
  // The copy is changed and not res, which the warning still reads. A proxy takes its own Via off
  // the top before it passes a response back.
  auto copy = res->CloneShared();
  copy->RemoveHeader("Via");
  if (base::Error err = core_->SendStateless(std::move(copy), got->rec.addr, got->rec.transport)) {
    log_.Warn("retransmitted 2xx not forwarded",
              {lg::String("call_id", sipcore::CallID(*res)), lg::Err(err)});
  }
}

// ---- test push ----

boost::asio::awaitable<base::Result<push::Result>> Router::TestPush(base::Context ctx,
                                                                    std::string tenantID,
                                                                    std::string bindingKey) {
  auto b = reg_->ByKey(bindingKey);
  // Another tenant's binding gives the same error as one that does not exist, so the caller cannot
  // tell the two apart.
  if (!b || b->TenantID != tenantID) co_return base::Unexpected(ErrNoSuchBinding);
  if (!b->Pushable() || (b->Platform == model::Platform::kIOS && b->RemoteToken.empty())) {
    co_return base::Unexpected(ErrNoSilentPush);
  }
  // Test pushes count against the same allowance as call pushes, so repeated tests can use up what
  // a call would need.
  if (!callPushes_.allow(b->Key)) {
    metrics_.CountPush(model::String(b->Provider), "test", "limited");
    co_return base::Unexpected(ErrCallPushLimit);
  }
  push::Event e;
  e.Type = model::EventType::kTest;
  co_return co_await send(ctx, *b, base::Signal(), std::move(e));
}

// ---- what the next pieces of the router replace ----

boost::asio::awaitable<void> Router::placeholder(std::shared_ptr<sip::Request> req,
                                                 std::shared_ptr<sip::ServerTransaction> tx) {
  base::TaskScope::Entry in = tasks_.Enter();
  // An ACK cannot be answered, so it is dropped without the 501.
  if (req->IsAck()) co_return;
  co_await reply(sipcore::RequestLogger(log_, *req), *tx, *req, 501, "Not Implemented");
}

}  // namespace zuv::router
