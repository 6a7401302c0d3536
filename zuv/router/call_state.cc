#include "zuv/router/call_state.h"

#include "base/async/panic.h"
#include "base/fmt.h"
#include "base/log/limit.h"
#include "base/strings.h"
#include "lumek/sip/transaction.h"
#include "lumek/sip/uri.h"

namespace zuv::router {

namespace {

const answer kRinging{180, "Ringing", {}};

}  // namespace

std::shared_ptr<attempt> newAttempt(std::shared_ptr<sip::Request> out, model::Binding b) {
  auto a = std::make_shared<attempt>();
  a->out = std::move(out);
  a->b = std::move(b);
  return a;
}

sip::HeaderPtr reasonHeader(int status, std::string_view text) {
  return sip::NewHeader("Reason", base::Sprintf("SIP;cause=%d;text=\"%s\"", status, text));
}

splitResult splitUnquoted(std::string_view s, char sep) {
  splitResult out;
  bool quoted = false;
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (quoted && s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && s[i] == sep) {
      out.parts.push_back(s.substr(from, i - from));
      from = i + 1;
    }
  }
  out.parts.push_back(s.substr(std::min(from, s.size())));
  out.balanced = !quoted;
  return out;
}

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

bool answeredElsewhere(const sip::Request* req) {
  if (!req) return false;
  for (const auto& h : req->GetHeaders("Reason")) {
    std::string value = h->Value();
    auto [parts, balanced] = splitUnquoted(value, ',');
    if (!balanced) continue;
    for (std::string_view v : parts) {
      if (isAnsweredElsewhere(v)) return true;
    }
  }
  return false;
}

inviteCall::inviteCall(callRouter& r, std::shared_ptr<sip::Request> req,
                       std::shared_ptr<sip::Request> fwd,
                       std::shared_ptr<sip::ServerTransaction> tx, base::log::Logger log,
                       std::string holdKey, std::string tag)
    : r(r),
      req(std::move(req)),
      fwd(std::move(fwd)),
      tx(std::move(tx)),
      log(std::move(log)),
      holdKey(std::move(holdKey)),
      ownTag(tag.empty() ? r.core().NewTag() : std::move(tag)) {
  auto [c, cancel] = base::WithCancel(r.base());
  ctx = std::move(c);
  cancel_ = std::move(cancel);
  if (auto leg = std::dynamic_pointer_cast<legTransaction>(this->tx)) decided = leg->decided();
}

std::shared_ptr<inviteCall> newInviteCall(callRouter& r, std::shared_ptr<sip::Request> req,
                                          std::shared_ptr<sip::Request> fwd,
                                          std::shared_ptr<sip::ServerTransaction> tx,
                                          base::log::Logger log, std::string holdKey,
                                          std::string tag) {
  return std::make_shared<inviteCall>(r, std::move(req), std::move(fwd), std::move(tx),
                                      std::move(log), std::move(holdKey), std::move(tag));
}

// ---- without the lock ----

boost::asio::awaitable<void> inviteCall::respond(answer a) {
  auto res = r.core().ToTagged(a.status, a.reason, *req, ownTag);
  for (auto& h : a.headers) res->AppendHeader(std::move(h));
  base::Error err = co_await tx->Respond(std::move(res));
  // A transaction that ended, or that a CANCEL ended, has been answered already.
  if (err && !base::Is(err, sip::ErrTransactionTerminated) &&
      !base::Is(err, sip::ErrTransactionCanceled)) {
    log.Warn("response not sent", {base::log::Int("status", a.status), base::log::Err(err)});
  }
}

std::shared_ptr<sip::Request> inviteCall::endingCancel() const {
  if (auto c = pbxCancelReq.load()) return c;
  if (auto leg = std::dynamic_pointer_cast<legTransaction>(tx)) return leg->lastCancel();
  return nullptr;
}

void inviteCall::closeDone() {
  if (closed_.exchange(true)) return;
  cancel_();
  done.Set();
}

boost::asio::awaitable<void> inviteCall::runWork(work w) {
  for (auto& s : w.steps_) {
    if (s.reply) {
      co_await respond(std::move(*s.reply));
    } else {
      s.fn();
    }
  }
}

void inviteCall::runPlain(work w) {
  for (auto& s : w.steps_) {
    if (s.reply) base::Panic("router: an answer in work that cannot send one");
    s.fn();
  }
}

work inviteCall::spawnMissedWork(model::Binding b) {
  work w;
  w.then([self = shared_from_this(), b = std::move(b)]() mutable {
    self->r.spawn(self->r.sendMissed(self->req, self->endingCancel(), std::move(b)));
  });
  return w;
}

// ---- under the lock ----

std::string inviteCall::cancelOutcome() const {
  return answeredElsewhere(endingCancel().get()) ? "answered_elsewhere" : "cancelled";
}

bool inviteCall::markAnsweredLocked(std::string outcome) {
  if (answered) return false;
  answered = true;
  decided.set();
  if (pbxCancelled.load() || outcome == "cancelled") outcome = cancelOutcome();
  r.metrics().CountInviteOutcome(outcome);
  return true;
}

work inviteCall::answerLocked(std::string outcome, answer a) {
  work w;
  if (!markAnsweredLocked(std::move(outcome))) return w;
  holding = false;
  for (const auto& at : running) r.cancelAttempt(at, nullptr, log);
  r.removeCall(*this);
  // A cancelled INVITE is answered by the transaction layer.
  if (!pbxCancelled.load()) w.thenRespond(std::move(a));
  w.then([self = shared_from_this()] { self->closeDone(); });
  return w;
}

void inviteCall::retarget(sip::Request& request, const model::Binding& b) {
  if (b.ContactURI == contact) return;
  sip::Uri oldURI, newURI;
  if (sip::ParseUri(contact, oldURI) || sip::ParseUri(b.ContactURI, newURI)) return;
  const sip::Uri& cur = request.Recipient;
  if (cur.User == oldURI.User &&
      model::CanonicalHost(cur.Host) == model::CanonicalHost(oldURI.Host) &&
      cur.Port == oldURI.Port) {
    request.Recipient = newURI;
  }
}

inviteCall::started inviteCall::startLocked(const model::Binding& b, clock::Duration provisional) {
  started s;
  if (answered) return s;
  if (decided.isSet()) {
    s.after = finishLocked();
    return s;
  }
  const callCore& core = r.core();
  auto out = core.CloneForRelay(*fwd);
  retarget(*out, b);
  out->PrependHeader({core.RecordRouteAppFor(b.Key, b.Transport, core.SecureRequest(*fwd)),
                      core.RecordRoutePBX(b.Key, req->Transport())});
  auto a = newAttempt(std::move(out), b);
  running.insert(a);
  r.spawn(r.run(shared_from_this(), a, provisional, s.fallback));
  return s;
}

boost::asio::awaitable<base::Event> inviteCall::start(model::Binding b,
                                                      clock::Duration provisional) {
  started s;
  {
    base::MutexLock lk(mu);
    s = startLocked(b, provisional);
  }
  co_await runWork(std::move(s.after));
  co_return s.fallback;
}

void inviteCall::markStale() {
  base::MutexLock lk(mu);
  if (holdableLocked()) holding = true;
}

boost::asio::awaitable<bool> inviteCall::hold(model::Binding b, bool pushable) {
  work w;
  {
    base::MutexLock lk(mu);
    if (!holdableLocked()) co_return false;
    if (decided.isSet()) {
      w = finishLocked();
    } else if (pushable) {
      bucket::Entry e;
      e.BindingKey = b.Key;
      e.HoldKey = holdKey;
      e.Request = fwd;
      heldLimits lim = r.maxHeld();
      auto got = r.bucket().HoldWithin(std::move(e), lim.perBinding, lim.total);
      if (got) {
        holding = true;
        held = std::move(b);
        holdUntil = got->Deadline;
        co_return true;
      }
      w = refuseHoldLocked(got.error());
    } else {
      const char* text = b.Dead() ? "push token is invalid" : "device has no push";
      w = answerLocked("unavailable", {480, "Temporarily Unavailable", {reasonHeader(480, text)}});
    }
  }
  co_await runWork(std::move(w));
  co_return false;
}

work inviteCall::refuseHoldLocked(const base::Error& err) {
  // The router stops and has closed its bucket: answered as the calls it shuts down.
  if (base::Is(err, bucket::ErrClosed)) {
    return answerLocked("unavailable", {503, "Service Unavailable", {}});
  }
  // A PBX decides how many INVITEs it sends past the caps: their lines are bounded per kind.
  static base::log::LineLimit capLines(5, std::chrono::seconds(1));
  if (base::Is(err, bucket::ErrBindingFull)) {
    r.metrics().CountRefusedInvite("per_binding_cap");
    if (auto n = capLines.Take(); n >= 0) {
      log.Warn("invite refused", {base::log::String("reason", "too many calls held for the device"),
                                  base::log::Suppressed(n)});
    }
    return answerLocked("busy", {486, "Busy Here", {}});
  }
  r.metrics().CountRefusedInvite("global_cap");
  if (auto n = capLines.Take(); n >= 0) {
    log.Warn("invite refused",
             {base::log::String("reason", "too many calls held"), base::log::Suppressed(n)});
  }
  return answerLocked("unavailable",
                      {503, "Service Unavailable", {sip::NewHeader("Retry-After", "5")}});
}

boost::asio::awaitable<void> inviteCall::ringing() {
  bool due = false, early = false;
  answer a = kRinging;
  model::Binding b;
  {
    base::MutexLock lk(mu);
    pushed = true;
    due = holding && !answered && !r.core().HasOptionTag(*req, "Require", "100rel");
    if (due) a.headers.push_back(r.core().ContactPBX(held.Key, req->Transport()));
    early = endedEarly;
    b = held;
  }
  if (due) co_await respond(std::move(a));
  if (early) runPlain(spawnMissedWork(std::move(b)));
}

boost::asio::awaitable<void> inviteCall::forward(model::Binding b) {
  work w;
  {
    base::MutexLock lk(mu);
    if (!holding) co_return;
    holding = false;
    forwardedTo = b;
    w = startLocked(b, clock::Duration::zero()).after;
  }
  co_await runWork(std::move(w));
}

boost::asio::awaitable<inviteCall::timeOutResult> inviteCall::timeOut() {
  work w;
  timeOutResult res;
  {
    base::MutexLock lk(mu);
    if (!holding) co_return res;
    endedEarly = !pushed;
    w = answerLocked("timeout",
                     {480, "Temporarily Unavailable", {reasonHeader(480, "device did not wake")}});
    res = {pushed, true};
  }
  co_await runWork(std::move(w));
  co_return res;
}

boost::asio::awaitable<bool> inviteCall::fail(std::string outcome, answer a) {
  work w;
  {
    base::MutexLock lk(mu);
    if (!holding) co_return false;
    w = answerLocked(std::move(outcome), std::move(a));
  }
  co_await runWork(std::move(w));
  co_return true;
}

inviteCall::cancelHeldResult inviteCall::cancelHeld() {
  cancelHeldResult res;
  {
    base::MutexLock lk(mu);
    res.entry = r.bucket().Take(holdKey);
    if (res.entry) {
      r.observeHold("cancelled", *res.entry);
      markAnsweredLocked("cancelled");
      holding = false;
      res.pushed = pushed;
      endedEarly = !pushed;
      r.removeCall(*this);
    } else {
      res.pushed = pushed;
    }
  }
  if (res.entry) closeDone();
  return res;
}

work inviteCall::silentEndLocked() {
  work w;
  if (!forwardedTo || awake || answered || silentEndTold) return w;
  silentEndTold = true;
  log.Info("call ended before the app responded", {base::log::String("binding", forwardedTo->Key)});
  r.recordEnded(forwardedTo->Key, *req);
  if (pushed) return spawnMissedWork(*forwardedTo);
  endedEarly = true;
  return w;
}

void inviteCall::endForwarded() {
  work w;
  {
    base::MutexLock lk(mu);
    w = silentEndLocked();
  }
  runPlain(std::move(w));
}

work inviteCall::finishLocked() {
  work w = silentEndLocked();
  // A call still in the bucket leaves it now, so that its entry neither counts against the
  // binding's cap nor reaches a later CANCEL, which would take the call for a pushed one.
  std::optional<bucket::Entry> entry;
  if (holding) entry = r.bucket().Take(holdKey);
  bool wasPushed = pushed;
  bool decidedNow = markAnsweredLocked("cancelled");
  holding = false;
  r.removeCall(*this);
  if (entry) {
    r.observeHold("cancelled", *entry);
    // A push still on its way sends the missed-call push when it succeeds (ringing).
    endedEarly = !wasPushed;
    if (decidedNow) {
      w.then([self = shared_from_this(), key = entry->BindingKey] {
        self->r.recordEnded(key, *self->req);
      });
      if (wasPushed) w.then(spawnMissedWork(held));
    }
  }
  w.then([self = shared_from_this()] { self->closeDone(); });
  return w;
}

void inviteCall::finish() {
  work w;
  {
    base::MutexLock lk(mu);
    w = finishLocked();
  }
  runPlain(std::move(w));
}

void inviteCall::takeHoldLocked(std::string_view outcome) {
  if (!holding) return;
  holding = false;
  if (auto e = r.bucket().Take(holdKey)) r.observeHold(outcome, *e);
}

boost::asio::awaitable<void> inviteCall::ended(const std::shared_ptr<attempt>& a) {
  work w;
  {
    base::MutexLock lk(mu);
    running.erase(a);
    if (carrier == a && !answered) carrier = nullptr;
    if (!running.empty() || holding) co_return;
    w = silentEndLocked();
    answer ans{480, "Temporarily Unavailable", {}};
    if (a->transportFailed) {
      ans = {500, "Server Internal Error", {}};
    } else if (a->timerCFired) {
      ans.headers.push_back(reasonHeader(480, "no answer"));
    }
    w.then(answerLocked("unavailable", std::move(ans)));
  }
  co_await runWork(std::move(w));
}

boost::asio::awaitable<void> inviteCall::shutdown() {
  work w;
  bool wasPushed = false;
  model::Binding b;
  {
    base::MutexLock lk(mu);
    if (answered) co_return;
    if (holding && !held.Key.empty()) r.recordEnded(held.Key, *req);
    takeHoldLocked("shutdown");
    endedEarly = true;
    wasPushed = pushed;
    b = held;
    w = answerLocked("unavailable", {503, "Service Unavailable", {}});
  }
  if (wasPushed) runPlain(spawnMissedWork(std::move(b)));
  co_await runWork(std::move(w));
}

boost::asio::awaitable<void> inviteCall::abandon() {
  work w;
  {
    base::MutexLock lk(mu);
    w = answerLocked("error", {500, "Server Internal Error", {}});
  }
  co_await runWork(std::move(w));
}

clock::Time inviteCall::holdDeadline() const {
  base::MutexLock lk(mu);
  return holdUntil;
}

}  // namespace zuv::router
