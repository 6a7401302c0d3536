/*
 * Keeps pending timers in a map sorted by due time and then by creation, and moves time only in
 * Advance. The map owns pending timers while they refer back to the state weakly, so a timer fires
 * even if its creator dropped it. Whichever of Stop and Advance removes a pending timer from the
 * map, under the lock, decides its fate. Functions and channels are served after the lock is
 * released, so they may use the clock.
 */
#include "zuv/clock/fake.h"

#include <boost/asio/post.hpp>
#include <vector>

#include "base/sync.h"

namespace zuv::clock {

namespace {
class FakeTimer;
using Key = std::pair<Duration, uint64_t>;  // due time (since the start), creation order
}  // namespace

struct FakeClock::State {
  State(base::Executor e, Time::WallTime start) : ex(std::move(e)), start(start) {}

  // Both readings move by the same elapsed time, so wall and monotonic differences agree on this
  // clock.
  Time nowLocked() const REQUIRES(mu) {
    return Time(start + std::chrono::duration_cast<Time::WallTime::duration>(elapsed),
                kMonoStart + elapsed);
  }

  // An arbitrary origin for the fake monotonic readings.
  static constexpr Time::MonoTime kMonoStart = Time::MonoTime(std::chrono::hours(1));

  const base::Executor ex;
  const Time::WallTime start;
  mutable base::Mutex mu;
  Duration elapsed GUARDED_BY(mu){0};
  // Keeps keys unique and lets timers due at the same time fire in the order they were created.
  uint64_t seq GUARDED_BY(mu) = 0;
  std::map<Key, std::shared_ptr<FakeTimer>> timers GUARDED_BY(mu);  // pending
};

namespace {

class FakeTimer final : public Timer {
 public:
  FakeTimer(std::weak_ptr<FakeClock::State> st, std::function<void()> fn, bool isFunc)
      : st_(std::move(st)), fn_(std::move(fn)), isFunc_(isFunc) {}

  base::Chan<Time>& C() override { return ch_; }

  bool Stop() override {
    auto st = st_.lock();
    if (!st) return false;
    std::shared_ptr<FakeTimer> self;  // dropped after the lock is released
    base::MutexLock lock(st->mu);
    // A timer that was due at once keeps the key {0, 0}. Pending timers are due above 0, so it is
    // never found and Stop gives false.
    auto it = st->timers.find(key);
    if (it == st->timers.end()) return false;
    // Dropping the last reference here would destroy the function and its captures under the lock,
    // and a capture's destructor may use the clock.
    self = std::move(it->second);
    st->timers.erase(it);
    return true;
  }

  // Hands the firing over: the function to a strand of the executor, the time to the
  // channel. Called without the clock's lock.
  void Fire(const base::Executor& ex, Time at) {
    if (isFunc_) {
      // Each function gets a new strand, so functions due together may overlap on an executor with
      // several threads.
      if (fn_) boost::asio::post(base::NewStrand(ex), std::move(fn_));
    } else {
      (void)ch_.TrySend(at);
    }
  }

  Key key;

 private:
  std::weak_ptr<FakeClock::State> st_;
  std::function<void()> fn_;
  const bool isFunc_;
  // Room for one value lets the firing time wait for a receiver that comes later.
  base::Chan<Time> ch_{1};
};

std::shared_ptr<Timer> schedule(const std::shared_ptr<FakeClock::State>& st, Duration d,
                                std::function<void()> fn, bool isFunc) {
  auto t = std::make_shared<FakeTimer>(st, std::move(fn), isFunc);
  Time now;
  {
    base::MutexLock lock(st->mu);
    // Other timers skip the map, so they never count as pending.
    if (d > Duration::zero()) {
      t->key = {st->elapsed + d, st->seq++};
      st->timers.emplace(t->key, t);
      return t;
    }
    now = st->nowLocked();
  }
  // Due at once.
  t->Fire(st->ex, now);
  return t;
}

}  // namespace

FakeClock::FakeClock(base::Executor ex, Time::WallTime start)
    : st_(std::make_shared<State>(std::move(ex), start)) {}

FakeClock::~FakeClock() = default;

std::shared_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  return schedule(st_, d, std::move(fn), true);
}

std::shared_ptr<Timer> FakeClock::NewTimer(Duration d) { return schedule(st_, d, nullptr, false); }

Time FakeClock::Now() {
  base::MutexLock lock(st_->mu);
  return st_->nowLocked();
}

void FakeClock::Advance(Duration d) {
  std::vector<std::pair<std::shared_ptr<FakeTimer>, Time>> due;
  {
    base::MutexLock lock(st_->mu);
    // A negative d counts as zero, so time never goes back.
    Duration target = st_->elapsed + std::max(d, Duration::zero());
    while (!st_->timers.empty() && st_->timers.begin()->first.first <= target) {
      auto it = st_->timers.begin();
      // Set for each timer so that nowLocked gives its own due time. With timers at 1 s and 4 s,
      // an advance from 0 by 5 s hands over 1 s and 4 s, then leaves the clock at 5 s.
      st_->elapsed = it->first.first;  // the time the timer fires at
      due.emplace_back(std::move(it->second), st_->nowLocked());
      st_->timers.erase(it);
    }
    st_->elapsed = target;
  }
  // The clock already stands at the target here, so a timer started by one of these functions
  // counts from there and not from the due time.
  for (auto& [t, at] : due) t->Fire(st_->ex, at);
}

size_t FakeClock::Pending() const {
  base::MutexLock lock(st_->mu);
  return st_->timers.size();
}

}  // namespace zuv::clock
