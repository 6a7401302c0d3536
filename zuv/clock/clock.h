#pragma once

// The one source of time of the gateway. Components are given a Clock and read the time,
// start timers and bound their waits only through it, so tests can drive time by hand.
//
//   auto [ctx, cancel] = clock::WithTimeout(parent, clk, 5s);
//   auto t = clk.NewTimer(1s);
//   auto fired = co_await t->C().Receive(ctx);   // the firing time, or ctx's error
//   co_await clock::Sleep(ctx, clk, 100ms);

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <compare>
#include <functional>
#include <memory>

#include "base/async/chan.h"
#include "base/async/context.h"
#include "base/async/spawn.h"
#include "base/error.h"

namespace zuv::clock {

using Duration = std::chrono::nanoseconds;

// A reading of a clock: a wall-clock instant and, when read from a Clock, a monotonic one.
// Differences and comparisons use the monotonic readings when both times have one, so an
// interval never jumps with the wall clock and follows a fake clock.
class Time {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;

  // The zero time: no wall reading (the Unix epoch), no monotonic reading.
  Time() = default;
  Time(WallTime wall, MonoTime mono) : wall_(wall), mono_(mono), hasMono_(true) {}
  // A wall time without a monotonic reading (a stored time, for example).
  static Time FromWall(WallTime wall) {
    Time t;
    t.wall_ = wall;
    return t;
  }

  WallTime Wall() const { return wall_; }
  // The wall time, the form records keep.
  operator WallTime() const { return wall_; }  // NOLINT: a Time is a wall time
  bool HasMono() const { return hasMono_; }
  // The monotonic reading (meaningful when HasMono).
  MonoTime Mono() const { return mono_; }
  // The time in whole Unix seconds (rounded down).
  int64_t Unix() const;

  // t - u.
  Duration Sub(const Time& u) const;
  Time Add(Duration d) const;

  friend Duration operator-(const Time& a, const Time& b) { return a.Sub(b); }
  friend Time operator+(const Time& a, Duration d) { return a.Add(d); }
  friend bool operator==(const Time& a, const Time& b) { return a.Sub(b) == Duration::zero(); }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    return a.Sub(b).count() <=> 0;
  }

 private:
  WallTime wall_{};
  MonoTime mono_{};
  bool hasMono_ = false;
};

class Timer {
 public:
  virtual ~Timer() = default;
  // The channel that delivers the firing time once (timers made by NewTimer; a timer made
  // by AfterFunc never delivers on it). Keep the timer while receiving.
  virtual base::Chan<Time>& C() = 0;
  // Prevents the firing: true when this call stopped a timer that had neither fired nor
  // been stopped, false otherwise.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Runs fn once, in a task of its own, when d has passed (at once for d <= 0).
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
  // A timer whose channel delivers the firing time once, when d has passed.
  virtual std::shared_ptr<Timer> NewTimer(Duration d) = 0;
  // The current time.
  virtual Time Now() = 0;
};

// The clock over the system's clocks; timers are asio timers on ex, and an AfterFunc
// function runs on one of ex's threads (on no strand: it must not wait).
std::shared_ptr<Clock> NewRealClock(const base::Executor& ex);

// The time passed since t on the clock.
inline Duration Since(Clock& clk, const Time& t) { return clk.Now() - t; }

// A child of parent that the clock cancels with cause once d has passed. It carries no
// deadline of its own (Deadline gives the parent's), and its Err is "context canceled"
// whichever way it ended by itself: the cause tells a time-out (cause) from a call of the
// cancel function (base::ErrCanceled). The cancel function stops the timer first. The clock
// must outlive the timer.
base::ContextWithCancel WithTimeoutCause(const base::Context& parent, Clock& clk, Duration d,
                                         base::Error cause);
// WithTimeoutCause with base::ErrDeadlineExceeded as the cause.
base::ContextWithCancel WithTimeout(const base::Context& parent, Clock& clk, Duration d);

// Waits d on the clock; ctx's error when ctx ends first (the timer is then stopped).
boost::asio::awaitable<base::Error> Sleep(base::Context ctx, Clock& clk, Duration d);

}  // namespace zuv::clock
