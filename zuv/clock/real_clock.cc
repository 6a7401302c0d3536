#include <atomic>
#include <boost/asio/steady_timer.hpp>

#include "zuv/clock/clock.h"

namespace zuv::clock {

namespace {

enum TimerState : int { kPending, kFired, kStopped };

// One asio timer on the clock's executor. The state decides, once, whether the timer fires
// or is stopped, so Stop reports exactly whether it prevented the firing. The asio timer is
// armed once, before the timer is handed out, and after that only the one Stop that wins
// the state cancels it (the reactor's queue is locked there): the timer needs no strand of
// its own, which cost a strand, a post of the cancel and a hop through the strand for each
// of the several timers a call arms.
class RealTimer final : public Timer, public std::enable_shared_from_this<RealTimer> {
 public:
  RealTimer(const base::Executor& ex, std::function<void()> fn) : t_(ex), fn_(std::move(fn)) {}

  void Start(Duration d) {
    t_.expires_after(d);
    t_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->fire(); });
  }

  base::Chan<Time>& C() override { return ch_; }

  bool Stop() override {
    int want = kPending;
    if (!state_.compare_exchange_strong(want, kStopped, std::memory_order_acq_rel)) return false;
    // The handler, if it runs now, finds the timer stopped and touches no more of it.
    t_.cancel();
    return true;
  }

 private:
  void fire() {
    int want = kPending;
    if (!state_.compare_exchange_strong(want, kFired, std::memory_order_acq_rel)) return;
    if (fn_) {
      fn_();
      fn_ = nullptr;
    } else {
      (void)ch_.TrySend(now());
    }
  }

  static Time now() {
    return Time(std::chrono::system_clock::now(), std::chrono::steady_clock::now());
  }

  boost::asio::steady_timer t_;
  std::function<void()> fn_;
  base::Chan<Time> ch_{1};
  std::atomic<int> state_{kPending};
};

class RealClock final : public Clock {
 public:
  explicit RealClock(base::Executor ex) : ex_(std::move(ex)) {}

  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    auto t = std::make_shared<RealTimer>(
        ex_, fn ? std::move(fn) : [] {});
    t->Start(d);
    return t;
  }

  std::shared_ptr<Timer> NewTimer(Duration d) override {
    auto t = std::make_shared<RealTimer>(ex_, nullptr);
    t->Start(d);
    return t;
  }

  Time Now() override {
    return Time(std::chrono::system_clock::now(), std::chrono::steady_clock::now());
  }

 private:
  base::Executor ex_;
};

}  // namespace

std::shared_ptr<Clock> NewRealClock(const base::Executor& ex) {
  return std::make_shared<RealClock>(ex);
}

}  // namespace zuv::clock
