#pragma once

// A clock for tests whose time moves only when the test advances it. Due timers are handed
// to the executor (AfterFunc functions are posted to it, timer channels are filled), never
// run under the clock's lock; a single-threaded test advances, then runs its io_context until
// idle, and then knows every due function has run.

#include <map>
#include <memory>
#include <mutex>

#include "zuv/clock/clock.h"

namespace zuv::clock {

class FakeClock final : public Clock {
 public:
  // Starts at the given wall time (by default 2024-01-01T00:00:00Z).
  explicit FakeClock(base::Executor ex,
                     Time::WallTime start = Time::WallTime(std::chrono::seconds(1704067200)));
  ~FakeClock() override;

  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;
  std::shared_ptr<Timer> NewTimer(Duration d) override;
  Time Now() override;

  // Moves the time forward by d and fires, in the order of their due times, every timer due
  // by then.
  void Advance(Duration d);
  // Timers neither fired nor stopped.
  size_t Pending() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace zuv::clock
