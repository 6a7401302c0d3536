/*
 * Queues pushes per provider and sends them from worker coroutines, holding back apps, devices and
 * push services that lately failed or throttled. SendUnlessEnded puts a shared QueuedPush in a
 * lane and waits for its answer; a worker pops it and takes it through guarded, deliver and
 * pipeline. The pipeline loads the app, asks the breakers, gets the credentials, calls the
 * platform's sender and feeds the outcome back to the breakers. Each queue and each queued push
 * has its own mutex, while mu_ guards the tables shared by all workers. Stop closes the queues,
 * waits for the coroutines and answers what is left.
 */
#include "zuv/push/dispatcher.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "base/async/panic.h"
#include "base/fmt.h"
#include "base/sync.h"
#include "zuv/pn/pn.h"

namespace zuv::push {

using base::async_internal::Suspend;
using base::async_internal::Waiter;
using base::async_internal::WaitQueue;
using base::async_internal::WakeLock;
namespace log = base::log;

std::string_view String(QueueLane l) { return l == QueueLane::refresh ? "refresh" : "call"; }

// One queued push. The caller may leave before the answer: the mailbox is shared.
struct Dispatcher::QueuedPush {
  base::Context ctx;
  model::Binding b;
  Event e;
  // Looked at once, when a worker takes the push; setting it later does not interrupt a push being
  // sent.
  base::Signal ended;
  QueueLane lane = QueueLane::call;

  base::Mutex mu;
  std::optional<Result> result GUARDED_BY(mu);  // the one answer, set before done
  base::Event done;
};

// A worker waiting for a push, or a refresh enqueue waiting for room with its push.
struct Dispatcher::Pending : Waiter {
  // Travels in opposite directions: enqueueLocked fills it for a waiting worker, while a refresh
  // enqueue sets it before waiting and popLocked moves it into the lane.
  PushPtr push;
};

// The two lanes of one provider as one structure: a worker's pop takes a call before any
// refresh, and a refresh enqueue that waits for room is granted it under the same lock.
struct Dispatcher::ProviderQueue {
  std::string name;
  base::Mutex mu;
  // Indexed by the value of QueueLane. Each lane has its own capacity, so waiting refreshes cannot
  // use up the room for calls.
  std::array<std::deque<PushPtr>, 2> lanes GUARDED_BY(mu);
  // Set by Stop under mu and not cleared again. From then on enqueues are refused and pops return
  // null, even with pushes still in the lanes.
  bool stopped GUARDED_BY(mu) = false;
  // Holds waiters only while both lanes are empty: a worker joins after finding nothing, and an
  // enqueue serves a waiting worker before it touches a lane.
  WaitQueue idle GUARDED_BY(mu);     // workers (pending without a push)
  // Holds waiters only while the refresh lane is full, since popLocked fills each freed place from
  // here at once.
  WaitQueue senders GUARDED_BY(mu);  // refresh enqueues (pending with their push)

  std::deque<PushPtr>& lane(QueueLane l) REQUIRES(mu) { return lanes[static_cast<int>(l)]; }
  // Puts p in its lane, or hands it to an idle worker.
  Enqueued enqueueLocked(WakeLock& lk, const PushPtr& p, size_t cap) REQUIRES(mu);
  // The next push, calls first; a refresh taken lets a waiting refresh in.
  PushPtr popLocked(WakeLock& lk) REQUIRES(mu);
};

namespace {

// The label of a result in zuv_pushes_total.
std::string_view resultLabel(const Result& r) {
  // Comes first because a dead token usually carries an error too and would otherwise be counted
  // as "error".
  if (r.TokenDead()) return "dead";
  if (!r.Err) return "ok";
  if (base::Is(r.Err, ErrSkipped) || base::Is(r.Err, ErrCallEnded)) return "skipped";
  if (base::Is(r.Err, errAppBackoff)) return "backoff";
  return "error";
}

// Runs fn when it goes out of scope.
template <class F>
struct AtExit {
  F fn;
  // Lets a guard be declared unconditionally and do its work just when there is something to undo,
  // such as a trial that was really granted.
  bool armed = true;
  ~AtExit() {
    if (armed) fn();
  }
};
// Lets the type be deduced from a lambda, whose own type cannot be written out.
template <class F>
AtExit(F, bool) -> AtExit<F>;

}  // namespace

base::Result<std::shared_ptr<Dispatcher>> NewDispatcher(DispatcherOptions o) {
  if (o.Workers <= 0 || o.QueueSize <= 0) {
    return base::Unexpected(base::Error::New("push: the workers and the queue size are required"));
  }
  // The web sender may be missing; web pushes then fail one by one in the pipeline.
  if (!o.IOS || !o.Android) {
    return base::Unexpected(base::Error::New("push: the iOS and Android senders are required"));
  }
  int workers = o.Workers;
  std::shared_ptr<Dispatcher> d(new Dispatcher(std::move(o)));
  // Cannot move into the constructor: start calls shared_from_this, which needs the shared_ptr
  // made on the line before.
  d->start(workers);
  return d;
}

// hostLimit_ is half the workers but at least one: 8 workers give 4 and 1 worker gives 1. With two
// or more workers, one slow push service therefore cannot hold them all.
Dispatcher::Dispatcher(DispatcherOptions o)
    : store_(std::move(o.Store)),
      vault_(std::move(o.Vault)),
      clock_(std::move(o.Clock)),
      ios_(std::move(o.IOS)),
      android_(std::move(o.Android)),
      web_(std::move(o.Web)),
      events_(std::move(o.Events)),
      logger_(o.Logger.handler() ? std::move(o.Logger) : log::Default()),
      metrics_(std::move(o.Metrics)),
      jitter_(std::move(o.Jitter)),
      ex_(std::move(o.Executor)),
      queueSize_(static_cast<size_t>(o.QueueSize)),
      hostLimit_(std::max(1, o.Workers / 2)),
      rng_(std::random_device{}()) {
  // Uses the members rather than the options, which have been moved from by now.
  if (!events_) events_ = std::make_shared<StoreRecorder>(store_, clock_, logger_);
  if (!jitter_) {
    // Called under mu_ (openPeriod), which also guards rng_.
    jitter_ = [this] {
      mu_.AssertHeld();
      return std::uniform_real_distribution<double>(0, 1)(rng_);
    };
  }
  // The order must match the indices in queueFor, or pushes would be counted under the wrong
  // provider.
  const char* names[] = {"apns", "fcm", "webpush"};
  for (size_t i = 0; i < queues_.size(); ++i) {
    queues_[i] = std::make_unique<ProviderQueue>();
    queues_[i]->name = names[i];
  }
}

Dispatcher::~Dispatcher() = default;

// Starts this many workers for each queue, not in total, so a slow provider does not take workers
// from the others. Each worker owns a reference to the dispatcher, which therefore stays alive
// until Stop has ended them.
void Dispatcher::start(int workers) {
  for (auto& q : queues_) {
    for (int i = 0; i < workers; ++i) scope_.Spawn(ex_, worker(shared_from_this(), q.get()));
  }
}

// Returns null for a platform without a queue. SendUnlessEnded then runs the push in the caller's
// own coroutine, where the pipeline reports the platform as unsupported.
Dispatcher::ProviderQueue* Dispatcher::queueFor(model::Platform p) {
  switch (p) {
    case model::Platform::kIOS:
      return queues_[0].get();
    case model::Platform::kAndroid:
      return queues_[1].get();
    case model::Platform::kWeb:
      return queues_[2].get();
    default:
      return nullptr;
  }
}

// ---- Queueing ----

boost::asio::awaitable<Result> Dispatcher::Send(base::Context ctx, model::Binding b, Event e) {
  co_return co_await SendUnlessEnded(std::move(ctx), std::move(b), std::move(e), {});
}

boost::asio::awaitable<Result> Dispatcher::SendUnlessEnded(base::Context ctx, model::Binding b,
                                                           Event e, base::Signal ended) {
  ProviderQueue* q = queueFor(b.Platform);
  if (!q) co_return co_await guarded(b, e, ctx, nullptr);
  auto p = std::make_shared<QueuedPush>();
  p->ctx = ctx;
  p->b = std::move(b);
  p->e = std::move(e);
  p->ended = std::move(ended);
  // Every type other than a refresh, test pushes included, goes to the call lane.
  p->lane = p->e.Type == model::EventType::kRefresh ? QueueLane::refresh : QueueLane::call;
  // A push refused here never reaches a worker, so it is counted and recorded on the spot.
  if (base::Error err = co_await enqueueWait(*q, p)) {
    Result r{.Err = err};
    co_await failed(p->b, p->e, ctx, r);
    co_return r;
  }
  // If ctx ends first, the caller leaves but the push stays in its lane. The shared pointer keeps
  // it valid, and the worker that pops it sees the ended context and skips it.
  if (co_await p->done.Wait(ctx)) co_return Result{.Err = ctx.Cause()};
  base::MutexLock lk(p->mu);
  // The result is present here, because answer stores it before it sets done.
  co_return *p->result;
}

// Returns an empty error once the push is in a lane or with a worker. With a full lane a call
// fails at once, while a refresh waits until there is room, its context ends or Stop refuses it.
boost::asio::awaitable<base::Error> Dispatcher::enqueueWait(ProviderQueue& q, const PushPtr& p) {
  // A cheap early refusal. The decision that counts is q.stopped, read under the queue's lock.
  if (stopped_.load()) co_return errQueueFull;
  Enqueued st;
  {
    WakeLock lk(q.mu);
    st = q.enqueueLocked(lk, p, queueSize_);
  }
  if (st == Enqueued::wait) {
    Pending w;
    w.push = p;
    // Between the first try and this lock a worker may have made room or Stop may have run. The
    // push is therefore tried again before it joins the senders; without that the wake-up could be
    // missed and the refresh would wait for no reason.
    co_await Suspend(
        q.mu, w, p->ctx,
        [&](WakeLock& lk, Waiter& aw) {
          q.mu.AssertHeld();
          switch (q.enqueueLocked(lk, p, queueSize_)) {
            case Enqueued::wait:
              q.senders.push_back(&aw);
              break;
            case Enqueued::stopped:
              lk.Wake(aw, errQueueFull);
              break;
            default:
              // A refresh does not get the full answer, so at this point it is in its lane or
              // already with a worker.
              lk.Wake(aw);
          }
        },
        [&](WakeLock&, Waiter& aw) {
          q.mu.AssertHeld();
          q.senders.remove(&aw);
        });
    if (base::Is(w.err, errQueueFull)) co_return errQueueFull;  // refused by Stop
    st = Enqueued::ok;
    if (w.err) {
      setDepth(q, p->lane);
      // The context ended during the wait, and the caller gets its cause rather than a queue
      // error.
      co_return p->ctx.Cause();
    }
  }
  if (st == Enqueued::stopped) co_return errQueueFull;
  setDepth(q, p->lane);
  if (st == Enqueued::full) co_return errQueueFull;
  co_return base::Error();
}

Dispatcher::Enqueued Dispatcher::ProviderQueue::enqueueLocked(WakeLock& lk, const PushPtr& p,
                                                              size_t cap) {
  if (stopped) return Enqueued::stopped;
  if (!idle.empty()) {  // both lanes are empty: hand it over
    // Whatever is in idle was put there by pop as a Pending, which makes the cast valid. The push
    // must be set before the wake, because the worker reads it as soon as it resumes.
    auto* w = static_cast<Pending*>(idle.pop_front());
    w->push = p;
    lk.Wake(*w);
    return Enqueued::ok;
  }
  auto& lane = this->lane(p->lane);
  if (lane.size() < cap) {
    lane.push_back(p);
    return Enqueued::ok;
  }
  // A call is worth little when late, so it is refused at once; a refresh can wait for room.
  return p->lane == QueueLane::call ? Enqueued::full : Enqueued::wait;
}

Dispatcher::PushPtr Dispatcher::ProviderQueue::popLocked(WakeLock& lk) {
  auto& calls = lane(QueueLane::call);
  if (!calls.empty()) {
    auto p = std::move(calls.front());
    calls.pop_front();
    return p;
  }
  auto& refreshes = lane(QueueLane::refresh);
  if (refreshes.empty()) return nullptr;
  auto p = std::move(refreshes.front());
  refreshes.pop_front();
  // The place just freed goes to the refresh that has waited longest, under the same lock, so a
  // newer one cannot overtake it. With a capacity of 100 the lane drops to 99 and is back at 100
  // before the lock is released.
  if (!senders.empty()) {
    auto* s = static_cast<Pending*>(senders.pop_front());
    refreshes.push_back(std::move(s->push));
    lk.Wake(*s);
  }
  return p;
}

// Returns the next push, or null when the worker has to end because the queue was stopped or the
// scope's context is done.
boost::asio::awaitable<Dispatcher::PushPtr> Dispatcher::pop(ProviderQueue& q) {
  {
    WakeLock lk(q.mu);
    if (q.stopped) co_return nullptr;
    if (auto p = q.popLocked(lk)) co_return p;
  }
  Pending w;
  // The lanes are looked at again under the lock before the worker goes idle, so a push queued
  // since the first look is not left lying with a worker asleep.
  co_await Suspend(
      q.mu, w, scope_.ctx(),
      [&](WakeLock& lk, Waiter& aw) {
        q.mu.AssertHeld();
        if (q.stopped) {
          lk.Wake(aw, errQueueFull);
        } else if (auto p = q.popLocked(lk)) {
          w.push = std::move(p);
          lk.Wake(aw);
        } else {
          q.idle.push_back(&aw);
        }
      },
      [&](WakeLock&, Waiter& aw) {
        q.mu.AssertHeld();
        q.idle.remove(&aw);
      });
  if (w.err) co_return nullptr;
  co_return std::move(w.push);
}

// Reads the present size rather than taking one from the caller, and sets the gauge after the lock
// is released, so the gauge can lag for a moment under load.
void Dispatcher::setDepth(ProviderQueue& q, QueueLane lane) {
  size_t n;
  {
    base::MutexLock lk(q.mu);
    n = q.lane(lane).size();
  }
  metrics_.SetPushQueueDepth(q.name, String(lane), static_cast<int64_t>(n));
}

void Dispatcher::answer(const PushPtr& p, Result r) {
  base::MutexLock lk(p->mu);
  // The first answer stands. A caller may already be reading the result, so a later one must not
  // replace it.
  if (p->result) return;
  p->result = std::move(r);
  p->done.Set();
}

// keep holds the dispatcher, and with it the queue behind q, for as long as the coroutine runs. An
// exception from a push ends in guarded, so one bad push does not cost the queue a worker.
boost::asio::awaitable<void> Dispatcher::worker(std::shared_ptr<Dispatcher> keep,
                                                ProviderQueue* q) {
  for (;;) {
    PushPtr p = co_await pop(*q);
    if (!p) co_return;
    setDepth(*q, p->lane);
    Result r = co_await guarded(p->b, p->e, p->ctx, p.get());
    answer(p, std::move(r));
  }
}

// Runs one push and turns an exception into errInternal, with the details in the log. queued is
// null for a push that did not pass through a queue, which skips the checks for pushes that went
// stale while waiting.
boost::asio::awaitable<Result> Dispatcher::guarded(const model::Binding& b, const Event& e,
                                                   base::Context ctx, QueuedPush* queued) {
  std::exception_ptr ep;
  try {
    if (queued) {
      const std::string& provider = queueFor(b.Platform)->name;
      // The caller has gone, so this is counted as skipped in the queue but not recorded as a push
      // event. A call that ended meanwhile, checked next, is recorded as well.
      if (ctx.Err()) {
        metrics_.CountPushQueueSkipped(provider, String(queued->lane));
        co_return Result{.Err = ctx.Cause()};
      }
      if (queued->ended.IsSet()) {
        metrics_.CountPushQueueSkipped(provider, String(queued->lane));
        Result r{.Err = ErrCallEnded};
        co_await failed(b, e, ctx, r);
        co_return r;
      }
    }
    co_return co_await deliver(b, e, ctx);
  } catch (...) {
    ep = std::current_exception();
  }
  model::Binding one[] = {b};
  logger_.Error("push worker panic",
                {log::String("binding", b.Key), log::String("call_id", e.CallID),
                 log::String("type", model::String(e.Type)),
                 log::String("panic", RedactTokens(base::ExceptionText(ep), one)),
                 log::String("stack", base::ExceptionStack(ep))});
  metrics_.CountPanic();
  co_return Result{.Err = errInternal};
}

boost::asio::awaitable<Result> Dispatcher::deliver(const model::Binding& b, const Event& e,
                                                   base::Context ctx) {
  clock::Time start = clock_->Now();
  Result r = co_await pipeline(b, e, ctx);
  metrics_.CountPush(model::String(b.Provider), model::String(e.Type), resultLabel(r));
  if (r.Err) {
    model::Binding one[] = {b};
    std::string text = RedactTokens(r.Err.Text(), one);
    // Wraps just when something was removed. The old error stays as the cause, so the later tests
    // with base::Is and base::As still recognise it, while the recorded and logged text has no
    // tokens.
    if (text != r.Err.Text()) r.Err = base::Error::Wrap(std::move(text), {r.Err});
  }
  co_await record(b, e, ctx, r, start);
  co_return r;
}

// For pushes that end before the pipeline. The start time is taken here, so the recorded latency
// is about zero.
boost::asio::awaitable<void> Dispatcher::failed(const model::Binding& b, const Event& e,
                                                base::Context ctx, const Result& r) {
  metrics_.CountPush(model::String(b.Provider), model::String(e.Type), resultLabel(r));
  co_await record(b, e, ctx, r, clock_->Now());
}

boost::asio::awaitable<void> Dispatcher::record(const model::Binding& b, const Event& e,
                                                base::Context ctx, const Result& r,
                                                clock::Time start) {
  // The latency covers the whole pipeline with its loads of the app and credentials; the metric in
  // pipeline times the sender's call alone.
  clock::Time now = clock_->Now();
  model::PushEvent ev{
      .TenantID = b.TenantID,
      .BindingKey = b.Key,
      .Type = e.Type,
      .Provider = b.Provider,
      .PushType = r.PushType,
      .StatusCode = r.StatusCode,
      .LatencyMS = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count(),
      .Error = r.Err ? r.Err.Text() : std::string(),
      .CallID = e.CallID,
      .CreatedAt = now.Wall(),
  };
  co_await events_->Record(ctx, std::move(ev));
  // These outcomes are expected in normal running and go out at Info; other errors are logged as
  // warnings.
  bool quiet = !r.Err || base::Is(r.Err, ErrSkipped) || base::Is(r.Err, ErrCallEnded) ||
               base::Is(r.Err, errAppBackoff);
  log::Level level = quiet ? log::Level::Info : log::Level::Warn;
  if (!logger_.Enabled(level)) co_return;
  logger_.Log(level, "push",
              {log::String("binding", b.Key), log::String("call_id", e.CallID),
               log::String("type", model::String(e.Type)), log::Int("status", r.StatusCode),
               log::String("push_type", r.PushType),
               log::String("err", r.Err ? r.Err.Text() : std::string())});
}

// ---- The pipeline ----

boost::asio::awaitable<Result> Dispatcher::pipeline(const model::Binding& b, const Event& e,
                                                    base::Context ctx) {
  // Must be read before the app. If ForgetApp runs during the load, the generation moves from,
  // say, 3 to 4, and credentials built from the old app under 3 are then not cached.
  uint64_t gen = appGen(b.AppID);
  auto app = co_await store_->GetApp(ctx, b.AppID);
  if (!app) co_return Result{.Err = base::Errorf("push: load app: %w", app.error())};
  if (app->TenantID != b.TenantID) {
    co_return Result{.Err = base::Error::New("push: app belongs to another tenant")};
  }
  Sender* sender = nullptr;
  switch (b.Platform) {
    case model::Platform::kIOS:
      // Without a remote token there is no way to deliver anything but a call, so the push is
      // skipped rather than failed.
      if (e.Type != model::EventType::kCall && b.RemoteToken.empty()) {
        co_return Result{.Err = ErrSkipped};
      }
      sender = ios_.get();
      break;
    case model::Platform::kAndroid:
      sender = android_.get();
      break;
    case model::Platform::kWeb:
      if (e.Type != model::EventType::kCall && e.Type != model::EventType::kTest) {
        co_return Result{.Err = ErrSkipped};
      }
      if (!web_) co_return Result{.Err = base::Error::New("push: no web push sender")};
      sender = web_.get();
      break;
    default:
      co_return Result{
          .Err = base::Errorf("push: unsupported platform %q", model::String(b.Platform))};
  }
  // Comes before admit, so a push held back for its device does not use up the one trial of a
  // half-open breaker.
  if (isDeviceBlocked(b.Key)) co_return Result{.Err = deviceBackoff};

  std::string key = breakerKey(b);
  Admission adm = admit(key);
  if (!adm.allowed) co_return Result{.Err = errAppBackoff};
  // Gives the trial back on every way out, errors and exceptions included. Otherwise probing would
  // stay set and the breaker would refuse all later pushes. It runs after updateBreaker, so no
  // second trial starts before the outcome is known.
  AtExit trial{[&] { endTrial(key); }, adm.trial};
  bool web = b.Platform == model::Platform::kWeb;
  if (web && !enterHost(key)) co_return Result{.Err = errAppBackoff};
  AtExit slot{[&] { leaveHost(key); }, web};

  // Loaded after the admission, so an app that is held back costs no decryption.
  auto creds = co_await credentials(ctx, *app, gen);
  if (!creds) co_return Result{.Err = creds.error()};
  Target target{
      .Sandbox = b.Sandbox || app->UsesAPNsSandbox(),
      .BundleID = app->BundleID,
      .CallToken = b.CallToken,
      .RemoteToken = b.RemoteToken,
  };
  clock::Time sent = clock_->Now();
  Result r = co_await sender->Send(ctx, *creds, target, e);
  metrics_.ObservePushLatency(model::String(b.Provider), clock_->Now() - sent);
  // Only a cancellation counts as the caller hanging up. A context that ran into its deadline does
  // not, so a provider too slow to answer still counts as failing.
  bool cancelled = ctx.Err() && base::Is(ctx.Cause(), base::ErrCanceled);
  updateBreaker(key, b.Provider, b.Key, cancelled, r);
  co_return r;
}

// ---- Stopping ----

boost::asio::awaitable<base::Error> Dispatcher::Stop(base::Context ctx) {
  stopped_.store(true);
  for (auto& q : queues_) {
    WakeLock lk(q->mu);
    q->stopped = true;
    q->idle.WakeAll(lk, errQueueFull);     // idle workers end
    q->senders.WakeAll(lk, errQueueFull);  // refresh enqueues waiting for room fail
  }
  // Waits before closing, so that pushes already being sent get the time ctx allows.
  base::Error err = co_await scope_.Wait(ctx);
  scope_.Close();
  for (auto& q : queues_) {
    // The lanes are emptied under the queue's lock and answered after it, so the two locks are not
    // nested.
    std::vector<PushPtr> left;
    {
      base::MutexLock lk(q->mu);
      for (auto& lane : q->lanes) {
        left.insert(left.end(), lane.begin(), lane.end());
        lane.clear();
      }
    }
    // Neither counted nor recorded: no attempt was made, and the refusal is the stop's own
    // doing rather than an outcome of the push.
    for (auto& p : left) answer(p, Result{.Err = errQueueFull});
  }
  co_return err;
}

// ---- Breakers and throttles ----

std::string Dispatcher::breakerKey(const model::Binding& b) const {
  // Web pushes of one app go to different services, so each has its own breaker, keyed as the app
  // ID, a space and the service. ForgetApp relies on this form. If no service is found, the app ID
  // alone is the key.
  if (b.Platform == model::Platform::kWeb) {
    if (auto service = pn::PushService(b.CallToken)) return b.AppID + " " + *service;
  }
  return b.AppID;
}

// Refuses while the breaker is blocked and lets all pushes through below kOpenFailures. Past the
// block with the count still at the limit, it admits one push as a trial and refuses the rest
// until endTrial.
Dispatcher::Admission Dispatcher::admit(const std::string& key) {
  base::MutexLock lk(mu_);
  auto it = breakers_.find(key);
  if (it == breakers_.end()) return {true, false};
  Breaker& br = it->second;
  if (br.blocked(clock_->Now())) return {false, false};
  if (br.failures < kOpenFailures) return {true, false};
  if (!br.probing) {
    br.probing = true;
    return {true, true};
  }
  return {false, false};
}

void Dispatcher::endTrial(const std::string& key) {
  base::MutexLock lk(mu_);
  auto it = breakers_.find(key);
  // The entry may be gone already: a successful trial erases it in updateBreaker, and ForgetApp
  // can remove it at any time.
  if (it == breakers_.end()) return;
  it->second.probing = false;
  if (it->second.idle(clock_->Now())) breakers_.erase(it);
}

bool Dispatcher::enterHost(const std::string& key) {
  base::MutexLock lk(mu_);
  // Creates a count of 0 for a new key. The limit is at least 1, so that count is raised at once
  // and a refusal leaves no empty entry behind.
  int& n = hostPushes_[key];
  if (n >= hostLimit_) return false;
  ++n;
  return true;
}

void Dispatcher::leaveHost(const std::string& key) {
  base::MutexLock lk(mu_);
  auto it = hostPushes_.find(key);
  // Erases the count at zero, so the table holds just the services with pushes under way.
  if (it != hostPushes_.end() && --it->second < 1) hostPushes_.erase(it);
}

bool Dispatcher::isDeviceBlocked(const std::string& bindingKey) {
  base::MutexLock lk(mu_);
  auto it = devices_.find(bindingKey);
  return it != devices_.end() && it->second.blocked(clock_->Now());
}

clock::Duration Dispatcher::openPeriod() {
  // Spreads the period between 0.8 and 1.2 times kOpenPeriod, so that breakers opened together do
  // not all try again at once. A jitter of 0.25 gives a factor of 0.9.
  double f = 0.8 + 0.4 * jitter_();
  return clock::Duration(static_cast<int64_t>(static_cast<double>(kOpenPeriod.count()) * f));
}

void Dispatcher::throttle(Breaker& br, const clock::Time& now, const Result& r) {
  // The first throttle doubles zero, which the clamp lifts to kFirstThrottle; each further one
  // doubles it up to kMaxThrottle. It grows even when Retry-After sets the actual block.
  br.backoff = std::clamp(br.backoff * 2, kFirstThrottle, kMaxThrottle);
  if (r.RetryAfter > clock::Duration::zero()) {
    br.blockUntil(now + std::min<clock::Duration>(r.RetryAfter, kMaxRetryAfter));
  } else {
    br.blockUntil(now + br.backoff);
  }
}

void Dispatcher::throttleDevice(const std::string& bindingKey, const clock::Time& now,
                                const Result& r) {
  // Forgets devices whose block ended more than kDeviceForget ago. One throttled again before that
  // continues its doubling.
  std::erase_if(devices_,
                [&](const auto& kv) { return kv.second.blockedUntil + kDeviceForget < now; });
  throttle(devices_[bindingKey], now, r);
}

void Dispatcher::updateBreaker(const std::string& key, model::Provider provider,
                               const std::string& bindingKey, bool cancelled, const Result& r) {
  bool transport = base::As<TransportError>(r.Err) != nullptr;
  if (transport && cancelled) return;  // a caller who hung up is no evidence
  base::MutexLock lk(mu_);
  clock::Time now = clock_->Now();
  // The provider throttled a single device, so the breaker shared by the app's other devices is
  // left alone.
  if (r.DeviceThrottled) {
    throttleDevice(bindingKey, now, r);
    return;
  }
  devices_.erase(bindingKey);
  // Other answers, such as a 400 or 410, show that the provider is working and take the last
  // branch, which closes the breaker.
  bool failure = transport || r.StatusCode >= 500;
  bool tooMany = r.StatusCode == 429;
  // Has to run before the lookup, since it may erase the entry that found would point to.
  sweepBreakersLocked(now, false);
  Breaker* found = nullptr;
  if (auto it = breakers_.find(key); it != breakers_.end()) {
    found = &it->second;
  } else if (failure || tooMany) {
    // Only a failure or a throttle has anything to remember: keys from untrusted
    // subscription hosts that answer never pile up.
    found = breakerForLocked(key, now);
  }
  // Either there was nothing to remember, or the table is full and no entry may be evicted; the
  // outcome is then dropped.
  if (!found) return;
  Breaker& br = *found;
  br.provider = provider;
  br.updated = now;
  if (failure) {
    ++br.failures;
    br.backoff = clock::Duration::zero();
    // The count is not reset when the breaker opens, so a single failed trial opens it again for a
    // new period.
    if (br.failures >= kOpenFailures) br.blockUntil(now + openPeriod());
    if (r.RetryAfter > clock::Duration::zero()) {
      br.blockUntil(now + std::min<clock::Duration>(r.RetryAfter, kMaxRetryAfter));
    }
  } else if (tooMany) {
    // A 429 proves that the provider answers, so a closed breaker starts counting afresh. An open
    // one keeps its count and still admits just one trial after the block.
    if (br.failures < kOpenFailures) br.failures = 0;
    throttle(br, now, r);
  } else {
    br.failures = 0;
    br.backoff = clock::Duration::zero();
    // br refers to the erased entry and must not be used after this.
    if (br.idle(now)) breakers_.erase(key);
  }
}

// Finds room in two steps: a forced sweep of idle entries, then the eviction of one entry. Returns
// null when each remaining breaker still holds something back. The pointer is valid while mu_ is
// held and the entry stays in the table.
Dispatcher::Breaker* Dispatcher::breakerForLocked(const std::string& key, const clock::Time& now) {
  if (breakers_.size() >= kMaxBreakers) {
    sweepBreakersLocked(now, true);
    if (breakers_.size() >= kMaxBreakers) {
      // Full of breakers seen lately: the least recently updated that holds nothing back goes
      // (a closed one loses its count, a half-open one its trial).
      auto oldest = breakers_.end();
      for (auto it = breakers_.begin(); it != breakers_.end(); ++it) {
        if (!it->second.evictable(now)) continue;
        if (oldest == breakers_.end() || it->second.updated < oldest->second.updated) oldest = it;
      }
      if (oldest == breakers_.end()) return nullptr;
      breakers_.erase(oldest);
    }
  }
  return &breakers_[key];
}

// Walks the table at most once per kBreakerSweep unless forced. An entry goes when it holds
// nothing back and has not been updated for kBreakerIdle.
void Dispatcher::sweepBreakersLocked(const clock::Time& now, bool forced) {
  if (!forced && now < nextSweep_) return;
  nextSweep_ = now + kBreakerSweep;
  std::erase_if(breakers_, [&](const auto& kv) {
    return kv.second.evictable(now) && now - kv.second.updated >= kBreakerIdle;
  });
}

int Dispatcher::OpenBreakers(model::Provider provider) {
  base::MutexLock lk(mu_);
  // Each scrape walks the table anyway: idle entries go even when no push comes.
  sweepBreakersLocked(clock_->Now(), false);
  int n = 0;
  for (const auto& [key, br] : breakers_) {
    // Counts half-open breakers too, because their count stays at the limit until a trial
    // succeeds. A breaker blocked by throttling alone is not counted.
    if (br.provider == provider && br.failures >= kOpenFailures) ++n;
  }
  return n;
}

Dispatcher::TableSizes Dispatcher::Sizes() {
  base::MutexLock lk(mu_);
  return {breakers_.size(), devices_.size(), hostPushes_.size(), creds_.size()};
}

// ---- Credentials ----

uint64_t Dispatcher::appGen(const std::string& appID) {
  base::MutexLock lk(mu_);
  auto it = appGens_.find(appID);
  // An app that was never forgotten has generation 0, so it needs no entry.
  return it == appGens_.end() ? 0 : it->second;
}

// Drops the app's cached credentials and breakers. The new generation also keeps a load still
// running from caching its result.
void Dispatcher::ForgetApp(std::string_view appID) {
  base::MutexLock lk(mu_);
  std::string id(appID);
  creds_.erase(id);
  // The space ends the ID, so forgetting "app1" does not touch the breakers of "app10".
  std::string prefix = id + " ";
  std::erase_if(breakers_, [&](const auto& kv) {
    return kv.first == id || std::string_view(kv.first).starts_with(prefix);
  });
  ++appGens_[id];
}

// Serves from the cache, joins a load already running for the same app and generation, or starts
// one. Many pushes of an app with a cold cache thus share a single load.
boost::asio::awaitable<base::Result<Credentials>> Dispatcher::credentials(base::Context ctx,
                                                                          const model::App& app,
                                                                          uint64_t gen) {
  clock::Time now = clock_->Now();
  // With the generation in the key, a push that comes after ForgetApp does not join a load begun
  // before it.
  std::string key = app.ID + std::string(1, '\0') + std::to_string(gen);
  std::shared_ptr<CredLoad> load;
  bool start = false;
  {
    base::MutexLock lk(mu_);
    auto it = creds_.find(app.ID);
    if (it != creds_.end() && now < it->second.expires) co_return it->second.creds;
    auto& l = credLoads_[key];
    if (!l) {
      l = std::make_shared<CredLoad>();
      start = true;
    }
    load = l;
  }
  if (start && !scope_.Spawn(ex_, runLoad(shared_from_this(), load, key, app, gen, now))) {
    // The dispatcher is gone past its stop: nobody will run the load.
    {
      base::MutexLock lk(mu_);
      // The waiters that joined meanwhile hold the same load, so it still needs a result and its
      // done event, or they would wait until their contexts end.
      credLoads_.erase(key);
    }
    load->result = base::Unexpected(base::Errorf("push: load credentials: %w", base::ErrCanceled));
    load->done.Set();
  }
  // A caller who gives up here leaves the load running for the others.
  if (co_await load->done.Wait(ctx)) {
    co_return base::Unexpected(base::Errorf("push: load credentials: %w", ctx.Cause()));
  }
  co_return load->result;
}

// Takes its arguments by value, because the push that started it may be gone before it ends.
boost::asio::awaitable<void> Dispatcher::runLoad(std::shared_ptr<Dispatcher> keep,
                                                 std::shared_ptr<CredLoad> load, std::string key,
                                                 model::App app, uint64_t gen,
                                                 clock::Time requested) {
  // Detached from the push that started it, bounded by its own time-out, ended by the
  // dispatcher's scope.
  auto [lctx, cancel] = clock::WithTimeout(scope_.ctx(), *clock_, kCredLoadTimeout);
  try {
    load->result = co_await loadCredentials(lctx, std::move(app), gen, requested);
  } catch (...) {
    base::LogEscapedException(std::current_exception(), "push credentials load");
    // The waiters read the result once done is set, so a failure by exception has to leave one as
    // well.
    load->result = base::Unexpected(errInternal);
  }
  {
    base::MutexLock lk(mu_);
    // By now loadCredentials has filled the cache, so a push arriving after this finds the entry
    // there. Removing the load first and caching later would let a second one start in between.
    credLoads_.erase(key);
  }
  load->done.Set();
}

boost::asio::awaitable<base::Result<Credentials>> Dispatcher::loadCredentials(
    base::Context ctx, model::App app, uint64_t gen, clock::Time requested) {
  auto tenant = co_await store_->GetTenant(ctx, app.TenantID);
  if (!tenant) co_return base::Unexpected(base::Errorf("push: load tenant: %w", tenant.error()));
  Credentials c{
      .APNsTeamID = app.APNsTeamID,
      .APNsKeyID = app.APNsKeyID,
      .FCMProject = app.FCMProjectID,
      .VAPIDSubject = app.VAPIDSubject,
  };
  // The sealed fields, in the order they are opened, with the texts of their failures.
  auto open = [&](const model::Bytes& in, std::string_view field,
                  model::Bytes& out) -> base::Error {
    // An empty field means that the app has no such credential. It stays empty and is no error, so
    // an app set up for one provider still loads.
    if (in.empty()) return {};
    auto plain = vault_.Decrypt(tenant->DataKey, in,
                                secrets::Label{app.TenantID, app.ID, std::string(field)});
    if (!plain) return plain.error();
    out = std::move(*plain);
    return {};
  };
  if (base::Error err = open(app.APNsKeyEnc, secrets::kFieldAPNsKey, c.APNsKeyPEM)) {
    co_return base::Unexpected(base::Errorf("push: decrypt apns key: %w", err));
  }
  if (base::Error err =
          open(app.FCMServiceAccEnc, secrets::kFieldFCMServiceAccount, c.FCMServiceAccountJSON)) {
    co_return base::Unexpected(base::Errorf("push: decrypt fcm service account: %w", err));
  }
  if (base::Error err =
          open(app.VAPIDPrivateKeyEnc, secrets::kFieldVAPIDPrivateKey, c.VAPIDPrivateKeyDER)) {
    co_return base::Unexpected(base::Errorf("push: decrypt vapid key: %w", err));
  }
  {
    base::MutexLock lk(mu_);
    std::erase_if(creds_, [&](const auto& kv) { return !(requested < kv.second.expires); });
    auto it = appGens_.find(app.ID);
    // ForgetApp may have run since the push read its generation. The credentials are then returned
    // to the waiting pushes but not kept for later ones.
    if ((it == appGens_.end() ? 0 : it->second) == gen) {
      // The lifetime counts from the request, not from the end of the load: after a load of 5
      // seconds the entry has 5 seconds less to live.
      creds_[app.ID] = CachedCredentials{c, requested + kCredLifetime};
    }
  }
  co_return c;
}

}  // namespace zuv::push
