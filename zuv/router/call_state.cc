/*
 * Carries one INVITE call from its arrival to its close. Other tasks reach the call through post
 * and deliver, and serveUntil and serveToEnd take those messages from the inbox one after another,
 * so transitions need no lock. A call is forwarded to an app flow by start, or held in the bucket
 * until the device returns, the hold times out or the PBX cancels. markAnswered lets a single path
 * fix the outcome, and closeDone then lets the serving loop finish once pushes and attempts have
 * ended.
 */
#include "zuv/router/call_state.h"

#include "base/assert.h"
#include "base/async/panic.h"
#include "base/fmt.h"
#include "base/log/limit.h"
#include "base/strings.h"
#include "lumek/sip/transaction.h"
#include "lumek/sip/uri.h"

namespace zuv::router {

namespace {

const Answer kRinging{180, "Ringing", {}};

// Room for every message a call can have outstanding at once: each sender has at most one
// (a CANCEL, a time-out, a device's return, a push result, a stop, and per attempt one answer,
// its fall-back, the PBX transaction's end and its own end), and a call has at most two
// attempts (the first, and one after the device came back).
constexpr size_t kInbox = 32;

}  // namespace

std::shared_ptr<Attempt> newAttempt(std::shared_ptr<sip::Request> out, model::Binding b) {
  auto a = std::make_shared<Attempt>();
  a->out = std::move(out);
  a->b = std::move(b);
  return a;
}

// The text goes between the quotes unescaped, so it must hold no quote or backslash. For 480 and
// "no answer" the value is SIP;cause=480;text="no answer".
sip::HeaderPtr reasonHeader(int status, std::string_view text) {
  return sip::NewHeader("Reason", base::Sprintf("SIP;cause=%d;text=\"%s\"", status, text));
}

// Splits at sep outside double quotes and leaves the quotes in the parts. With ';',
// SIP;text="a;b";cause=200 gives SIP, text="a;b" and cause=200. The parts are views into s, which
// must outlive them. Empty input gives one empty part, so parts[0] exists.
SplitResult splitUnquoted(std::string_view s, char sep) {
  SplitResult out;
  bool quoted = false;
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (quoted && s[i] == '\\') {
      // Skips the escaped character, so that \" inside a quoted string does not end it.
      ++i;
    } else if (s[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && s[i] == sep) {
      out.parts.push_back(s.substr(from, i - from));
      from = i + 1;
    }
  }
  // A trailing separator leaves from equal to s.size(), which yields an empty last part.
  out.parts.push_back(s.substr(std::min(from, s.size())));
  out.balanced = !quoted;
  return out;
}

// Judges a single Reason value: the protocol must be SIP in either case, and a cause parameter
// must be exactly 200. SIP;cause=200 matches, while SIP;cause=480 and Q.850;cause=200 do not. A
// value with an open quote is refused, since its separators cannot be told apart.
bool isAnsweredElsewhere(std::string_view value) {
  auto [parts, balanced] = splitUnquoted(value, ';');
  if (!balanced || !base::EqualFold(base::TrimSpace(parts[0]), "SIP")) return false;
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    size_t eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    if (base::EqualFold(base::TrimSpace(p.substr(0, eq)), "cause") &&
        base::TrimSpace(p.substr(eq + 1)) == "200") {
      return true;
    }
  }
  return false;
}

// One header may carry several reasons separated by commas, and one match is enough. An unbalanced
// header is skipped without spoiling the others, and a null request counts as no match.
bool answeredElsewhere(const sip::Request* req) {
  if (!req) return false;
  for (const auto& h : req->GetHeaders("Reason")) {
    // The parts below are views into this string, so it has to live through the inner loop.
    std::string value = h->Value();
    auto [parts, balanced] = splitUnquoted(value, ',');
    if (!balanced) continue;
    for (std::string_view v : parts) {
      if (isAnsweredElsewhere(v)) return true;
    }
  }
  return false;
}

InviteCall::InviteCall(CallRouter& r, std::shared_ptr<sip::Request> req,
                       std::shared_ptr<sip::Request> fwd,
                       std::shared_ptr<sip::ServerTransaction> tx, base::log::Logger log,
                       std::string holdKey, std::string tag)
    : r(r),
      req(std::move(req)),
      fwd(std::move(fwd)),
      tx(std::move(tx)),
      log(std::move(log)),
      holdKey(std::move(holdKey)),
      ownTag(tag.empty() ? r.core().NewTag() : std::move(tag)),
      inbox_(kInbox) {
  // The context descends from the router's, so the call's work stops with the router or when
  // closeDone calls cancel_.
  auto [c, cancel] = base::WithCancel(r.base());
  ctx = std::move(c);
  cancel_ = std::move(cancel);
  // The parameter tx has been moved from, hence this->tx. A call on a LegTransaction takes that
  // leg's decided flag in place of its own.
  if (auto leg = std::dynamic_pointer_cast<LegTransaction>(this->tx)) decided = leg->decided();
}

// The call has to be owned by a shared_ptr, because start and handle use shared_from_this.
std::shared_ptr<InviteCall> newInviteCall(CallRouter& r, std::shared_ptr<sip::Request> req,
                                          std::shared_ptr<sip::Request> fwd,
                                          std::shared_ptr<sip::ServerTransaction> tx,
                                          base::log::Logger log, std::string holdKey,
                                          std::string tag) {
  return std::make_shared<InviteCall>(r, std::move(req), std::move(fwd), std::move(tx),
                                      std::move(log), std::move(holdKey), std::move(tag));
}

// ---- reaching the call ----

bool InviteCall::post(CallMsg m) {
  // Does not wait, so it can be called where suspending is impossible, as in pbxCancel. A full
  // inbox breaks the sizing rule of kInbox and asserts; a closed one returns false.
  base::Error err = inbox_.TrySend(std::move(m));
  ZUV_ASSERT(!base::Is(err, base::ErrWouldBlock));
  return !err;
}

// Waits on an empty context and not on the call's own, so that messages still arrive after
// closeDone has cancelled ctx. False tells the sender that the inbox is closed and nobody will
// handle the message.
boost::asio::awaitable<bool> InviteCall::deliver(CallMsg m) {
  co_return !(co_await inbox_.Send(base::Context(), std::move(m)));
}

// ---- the call's task ----

boost::asio::awaitable<void> InviteCall::serveUntil(const std::function<bool()>& until) {
  while (!until()) {
    auto m = co_await inbox_.Receive(base::Context());
    if (!m) co_return;
    co_await take(*m);
  }
}

boost::asio::awaitable<void> InviteCall::serveToEnd() {
  // Being closed is not enough: a push or an attempt still under way has its PushDone or
  // AttemptEnded to deliver.
  co_await serveUntil([this] { return state.closed && !state.pushing && state.running.empty(); });
  // Closing comes before the last drain, so a later sender gets an error and no message is left
  // behind unread.
  inbox_.Close();
  // What came in before the close is acted on as before it (a late answer of the app is
  // hung up, a CANCEL after the end changes nothing).
  for (auto m = inbox_.TryReceive(); m; m = inbox_.TryReceive()) co_await take(*m);
}

boost::asio::awaitable<void> InviteCall::take(CallMsg& m) {
  std::exception_ptr failed;
  try {
    co_await handle(m);
  } catch (...) {
    failed = std::current_exception();
  }
  // Signalled even when the handler threw: after a provisional answer the attempt waits on handled
  // and would otherwise hang.
  if (auto* a = std::get_if<AppAnswer>(&m)) (void)a->a->handled.TrySend(true);
  if (failed) r.taskFailed(failed);
}

boost::asio::awaitable<void> InviteCall::handle(CallMsg& m) {
  if (std::holds_alternative<HeldCancelled>(m)) {
    co_await onHeldCancel();
  } else if (std::holds_alternative<AttemptCancelled>(m)) {
    // Sets the mark and nothing more. The call ends when AttemptEnded arrives, and answerWith then
    // counts a cancel outcome and sends no response of its own.
    state.pbxCancelled = true;
  } else if (auto* t = std::get_if<HoldTimedOut>(&m)) {
    co_await onTimedOut(t->entry);
  } else if (auto* d = std::get_if<DeviceBack>(&m)) {
    co_await onDeviceBack(std::move(d->b));
  } else if (auto* f = std::get_if<FailHeld>(&m)) {
    (void)co_await fail(std::move(f->outcome), std::move(f->a));
  } else if (auto* p = std::get_if<PushDone>(&m)) {
    // Cleared before judgePush, since serveToEnd would wait for ever if that threw with the flag
    // still set.
    state.pushing = false;
    co_await r.judgePush(*this, p->b, std::move(p->res));
  } else if (auto* a = std::get_if<AppAnswer>(&m)) {
    co_await r.fromApp(shared_from_this(), a->a, a->res);
  } else if (std::holds_alternative<AttemptStale>(m)) {
    markStale();
  } else if (std::holds_alternative<PbxDone>(m)) {
    finish();
  } else if (auto* e = std::get_if<AttemptEnded>(&m)) {
    co_await ended(e->a);
  } else if (std::holds_alternative<StopCall>(m)) {
    co_await shutdown();
  }
}

// Without an entry the call has already left the bucket, and the cancel is treated as the end of a
// forwarded call. With one, missedFor runs here if the push had succeeded; otherwise endedEarly
// leaves the missed-call push to ringing.
boost::asio::awaitable<void> InviteCall::onHeldCancel() {
  CancelHeldResult res = cancelHeld();
  auto ending = endingCancel();
  if (!res.entry) {
    endForwarded();
    co_return;
  }
  r.recordEnded(res.entry->BindingKey, *res.entry->Request);
  if (res.pushed) r.missedFor(res.entry->BindingKey, res.entry->Request, std::move(ending));
}

boost::asio::awaitable<void> InviteCall::onTimedOut(const bucket::Entry& e) {
  TimeOutResult res = co_await timeOut();
  // The hold may have ended while this message waited in the inbox; a time-out that comes too late
  // changes nothing.
  if (!res.held) co_return;
  r.recordEnded(e.BindingKey, *e.Request);
  if (res.pushed) r.missedFor(e.BindingKey, e.Request, endingCancel());
}

boost::asio::awaitable<void> InviteCall::onDeviceBack(std::optional<model::Binding> b) {
  if (!b) {
    (void)co_await fail("error", {480, "Temporarily Unavailable", {}});
    co_return;
  }
  std::exception_ptr failed;
  try {
    forward(*b);
  } catch (...) {
    failed = std::current_exception();
  }
  if (!failed) co_return;
  // The entry has left the bucket: without an answer here the call would wait for ever.
  r.taskFailed(failed);
  // fail would do nothing here, because forward clears holding before it calls start.
  co_await abandon();
}

// ---- any task ----

boost::asio::awaitable<void> InviteCall::respond(Answer a) {
  // The call's own tag goes on both the 180 and the final answer, so the PBX sees them as one
  // dialog.
  auto res = r.core().ToTagged(a.status, a.reason, *req, ownTag);
  for (auto& h : a.headers) res->AppendHeader(std::move(h));
  base::Error err = co_await tx->Respond(std::move(res));
  // A transaction that ended, or that a CANCEL ended, has been answered already.
  if (err && !base::Is(err, sip::ErrTransactionTerminated) &&
      !base::Is(err, sip::ErrTransactionCanceled)) {
    log.Warn("response not sent", {base::log::Int("status", a.status), base::log::Err(err)});
  }
}

// Prefers the CANCEL stored by pbxCancel over the leg's last one. The result may be null, which
// answeredElsewhere accepts.
std::shared_ptr<sip::Request> InviteCall::endingCancel() const {
  if (auto c = pbxCancelReq.load()) return c;
  if (auto leg = std::dynamic_pointer_cast<LegTransaction>(tx)) return leg->lastCancel();
  return nullptr;
}

// ---- transitions ----

void InviteCall::closeDone() {
  // Several paths close the call, for example fromApp on a final answer and finish on PbxDone; the
  // second one returns here.
  if (state.closed) return;
  state.closed = true;
  cancel_();
  done.Set();
}

void InviteCall::spawnMissed(model::Binding b) {
  r.spawn(r.sendMissed(req, endingCancel(), std::move(b)));
}

std::string InviteCall::cancelOutcome() const {
  return answeredElsewhere(endingCancel().get()) ? "answered_elsewhere" : "cancelled";
}

// The first caller wins and gets true; later ones must not answer or count again. After a PBX
// cancel the given outcome is replaced: "unavailable" from ended becomes "answered_elsewhere" if
// the CANCEL's Reason has cause 200, else "cancelled".
bool InviteCall::markAnswered(std::string outcome) {
  if (state.answered) return false;
  state.answered = true;
  decided.set();
  if (state.pbxCancelled || outcome == "cancelled") outcome = cancelOutcome();
  r.metrics().CountInviteOutcome(outcome);
  return true;
}

// The common end for answers made here. It clears holding but leaves the bucket alone, which is
// why shutdown calls takeHold first.
boost::asio::awaitable<void> InviteCall::answerWith(std::string outcome, Answer a) {
  if (!markAnswered(std::move(outcome))) co_return;
  state.holding = false;
  for (const auto& at : state.running) r.cancelAttempt(at, nullptr, log);
  r.removeCall(*this);
  // A cancelled INVITE is answered by the transaction layer.
  if (!state.pbxCancelled) co_await respond(std::move(a));
  closeDone();
}

// Rewrites the request URI when it still names the contact known to the call. If that contact had
// port 5062 and the device returns on 5070, a URI with the same user, host and port 5062 becomes
// the new contact. A URI that differs in one of the three stays, as it does when either contact
// fails to parse.
void InviteCall::retarget(sip::Request& request, const model::Binding& b) const {
  if (b.ContactURI == state.contact) return;
  sip::Uri oldURI, newURI;
  if (sip::ParseUri(state.contact, oldURI) || sip::ParseUri(b.ContactURI, newURI)) return;
  const sip::Uri& cur = request.Recipient;
  if (cur.User == oldURI.User &&
      model::CanonicalHost(cur.Host) == model::CanonicalHost(oldURI.Host) &&
      cur.Port == oldURI.Port) {
    request.Recipient = newURI;
  }
}

void InviteCall::start(const model::Binding& b, clock::Duration provisional) {
  if (state.answered) return;
  // A call already decided gets no new attempt; finish closes it instead.
  if (decided.isSet()) {
    finish();
    return;
  }
  const CallCore& core = r.core();
  // fwd is a relay copy already (its Via marked, its Max-Forwards its own): a plain copy of it
  // is what another relay copy would be.
  auto out = fwd->CloneShared();
  retarget(*out, b);
  // Two Record-Route entries, because the app's side and the PBX's side may use different
  // transports.
  out->PrependHeader({core.RecordRouteAppFor(b.Key, b.Transport, core.SecureRequest(*fwd)),
                      core.RecordRoutePBX(b.Key, req->Transport())});
  auto a = newAttempt(std::move(out), b);
  // Entered before run is spawned, so that answerWith can cancel the attempt and ended does not
  // take the call for one without attempts.
  state.running.insert(a);
  r.spawn(r.run(shared_from_this(), a, provisional));
}

// Sets holding before there is a bucket entry. If the attempt ends first, ended sees the mark and
// leaves the call open for hold instead of answering it.
void InviteCall::markStale() {
  state.stale = true;
  if (holdable()) state.holding = true;
}

// True means that the entry is in the bucket. On false the call was not holdable, or has been
// finished or answered here.
boost::asio::awaitable<bool> InviteCall::hold(model::Binding b, bool pushable) {
  if (!holdable()) co_return false;
  if (decided.isSet()) {
    finish();
    co_return false;
  }
  if (!pushable) {
    const char* text = b.Dead() ? "push token is invalid" : "device has no push";
    co_await answerWith("unavailable", {480, "Temporarily Unavailable", {reasonHeader(480, text)}});
    co_return false;
  }
  bucket::Entry e;
  e.BindingKey = b.Key;
  e.HoldKey = holdKey;
  e.Request = fwd;
  HeldLimits lim = r.maxHeld();
  auto got = r.bucket().HoldWithin(std::move(e), lim.perBinding, lim.total);
  if (got) {
    state.holding = true;
    state.held = std::move(b);
    state.holdUntil = got->Deadline;
    co_return true;
  }
  co_await refuseHold(got.error());
  co_return false;
}

boost::asio::awaitable<void> InviteCall::refuseHold(const base::Error& err) {
  // The router stops and has closed its bucket: answered as the calls it shuts down.
  if (base::Is(err, bucket::ErrClosed)) {
    co_await answerWith("unavailable", {503, "Service Unavailable", {}});
    co_return;
  }
  // A PBX decides how many INVITEs it sends past the caps: their lines are bounded per kind.
  static base::log::LineLimit capLines(5, std::chrono::seconds(1));
  if (base::Is(err, bucket::ErrBindingFull)) {
    r.metrics().CountRefusedInvite("per_binding_cap");
    // The refusal is counted in the metrics even when n is negative and its log line is dropped.
    if (auto n = capLines.Take(); n >= 0) {
      log.Warn("invite refused", {base::log::String("reason", "too many calls held for the device"),
                                  base::log::Suppressed(n)});
    }
    co_await answerWith("busy", {486, "Busy Here", {}});
    co_return;
  }
  r.metrics().CountRefusedInvite("global_cap");
  if (auto n = capLines.Take(); n >= 0) {
    log.Warn("invite refused",
             {base::log::String("reason", "too many calls held"), base::log::Suppressed(n)});
  }
  co_await answerWith("unavailable",
                      {503, "Service Unavailable", {sip::NewHeader("Retry-After", "5")}});
}

// Runs once the push has succeeded. The 180 is left out when the INVITE requires 100rel, as this
// plain response is not sent reliably.
boost::asio::awaitable<void> InviteCall::ringing() {
  state.pushed = true;
  bool due = state.holding && !state.answered && !r.core().HasOptionTag(*req, "Require", "100rel");
  // Read before respond suspends, so the missed-call decision rests on the state at this moment.
  bool early = state.endedEarly;
  model::Binding b = state.held;
  if (due) {
    Answer a = kRinging;
    a.headers.push_back(r.core().ContactPBX(b.Key, req->Transport()));
    co_await respond(std::move(a));
  }
  if (early) spawnMissed(std::move(b));
}

void InviteCall::forward(const model::Binding& b) {
  if (!state.holding) return;
  state.holding = false;
  state.forwardedTo = b;
  start(b, clock::Duration::zero());
}

boost::asio::awaitable<InviteCall::TimeOutResult> InviteCall::timeOut() {
  if (!state.holding) co_return TimeOutResult{};
  state.endedEarly = !state.pushed;
  // Built before answerWith suspends, so pushed tells how things stood when the hold ended.
  TimeOutResult res{state.pushed, true};
  co_await answerWith("timeout",
                      {480, "Temporarily Unavailable", {reasonHeader(480, "device did not wake")}});
  co_return res;
}

boost::asio::awaitable<bool> InviteCall::fail(std::string outcome, Answer a) {
  if (!state.holding) co_return false;
  co_await answerWith(std::move(outcome), std::move(a));
  co_return true;
}

// Sends no response, as the transaction layer answers a cancelled INVITE. An empty Take means that
// another path has the entry, and the state is left untouched.
InviteCall::CancelHeldResult InviteCall::cancelHeld() {
  CancelHeldResult res;
  res.entry = r.bucket().Take(holdKey);
  res.pushed = state.pushed;
  if (!res.entry) return res;
  r.observeHold("cancelled", *res.entry);
  markAnswered("cancelled");
  state.holding = false;
  state.endedEarly = !state.pushed;
  r.removeCall(*this);
  closeDone();
  return res;
}

// Reports a call forwarded after a hold that ended before the app gave a sign of life. Several
// paths lead here for one call, so silentEndTold keeps the report single. If the push has not
// succeeded yet, endedEarly passes the missed-call push on to ringing.
void InviteCall::silentEnd() {
  const auto& to = state.forwardedTo;
  if (!to || state.awake || state.answered || state.silentEndTold) return;
  state.silentEndTold = true;
  log.Info("call ended before the app responded", {base::log::String("binding", to->Key)});
  r.recordEnded(to->Key, *req);
  if (state.pushed) {
    spawnMissed(*to);
  } else {
    state.endedEarly = true;
  }
}

void InviteCall::endForwarded() { silentEnd(); }

void InviteCall::finish() {
  // Has to precede markAnswered, because silentEnd returns at once for an answered call.
  silentEnd();
  // A call still in the bucket leaves it now, so that its entry neither counts against the
  // binding's cap nor reaches a later CANCEL, which would take the call for a pushed one.
  std::optional<bucket::Entry> entry;
  if (state.holding) entry = r.bucket().Take(holdKey);
  bool wasPushed = state.pushed;
  bool decidedNow = markAnswered("cancelled");
  state.holding = false;
  r.removeCall(*this);
  if (entry) {
    r.observeHold("cancelled", *entry);
    // A push still on its way sends the missed-call push when it succeeds (ringing).
    state.endedEarly = !wasPushed;
    if (decidedNow) {
      r.recordEnded(entry->BindingKey, *req);
      if (wasPushed) spawnMissed(state.held);
    }
  }
  closeDone();
}

// holding can be set by markStale before an entry exists, so an empty Take is normal and leaves
// nothing to observe.
void InviteCall::takeHold(std::string_view outcome) {
  if (!state.holding) return;
  state.holding = false;
  if (auto e = r.bucket().Take(holdKey)) r.observeHold(outcome, *e);
}

boost::asio::awaitable<void> InviteCall::ended(const std::shared_ptr<Attempt>& a) {
  state.running.erase(a);
  // Frees the place, so that another attempt's answer can become the carrier; after an answer the
  // carrier stays.
  if (state.carrier == a && !state.answered) state.carrier = nullptr;
  if (!state.running.empty() || state.holding) co_return;
  silentEnd();
  // A plain end gives 480, a transport failure 500, and Timer C a 480 with a Reason. answerWith
  // drops the answer if the call already has one.
  Answer ans{480, "Temporarily Unavailable", {}};
  if (a->transportFailed) {
    ans = {500, "Server Internal Error", {}};
  } else if (a->timerCFired) {
    ans.headers.push_back(reasonHeader(480, "no answer"));
  }
  co_await answerWith("unavailable", std::move(ans));
}

boost::asio::awaitable<void> InviteCall::shutdown() {
  if (state.answered) co_return;
  // Must come before takeHold, which clears holding. The key is still empty if markStale set the
  // mark and hold has not filled held.
  if (state.holding && !state.held.Key.empty()) r.recordEnded(state.held.Key, *req);
  takeHold("shutdown");
  state.endedEarly = true;
  if (state.pushed) spawnMissed(state.held);
  co_await answerWith("unavailable", {503, "Service Unavailable", {}});
}

boost::asio::awaitable<void> InviteCall::abandon() {
  co_await answerWith("error", {500, "Server Internal Error", {}});
}

}  // namespace zuv::router
