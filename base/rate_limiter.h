#pragma once

// A token bucket with the semantics of Go's golang.org/x/time/rate Limiter: it holds at most
// `burst` tokens, refills continuously (fractional tokens included) at `rate` tokens per second,
// and starts full. Allow takes tokens at a time the caller supplies, so a fake clock drives it in
// tests: pass the monotonic reading of the clock as a steady_clock time point (a fake clock's
// reading made with steady_clock::time_point(nanoseconds(n)) works the same; only differences
// between readings matter). Times that go backwards count as no time passed. Thread-safe.
//
// Special rates, as in x/time/rate:
// - rate >= kInf (or +infinity): every request is allowed; burst is ignored.
// - rate == 0: no refill; the bucket allows `burst` tokens in total, then nothing (Burst() counts
//   down as they are used).
// - rate < 0: nothing is ever allowed (except requests of 0 tokens while burst >= 0).
// A burst below 1 with a positive rate allows nothing. Callers that want other rules for these
// settings apply them before building the limiter.

#include <chrono>
#include <limits>

#include "base/sync.h"

namespace base {

class RateLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // The unlimited rate.
  static constexpr double kInf = std::numeric_limits<double>::max();

  RateLimiter(double rate, int burst) : limit_(rate), burst_(burst) {}

  // AllowN(now, 1).
  bool Allow(TimePoint now) { return AllowN(now, 1); }
  // Takes n tokens at now when they are all there (x/time/rate: a reservation that need not
  // wait); otherwise takes nothing and returns false.
  bool AllowN(TimePoint now, int n);

  // The tokens the bucket would hold at now (without taking any).
  double TokensAt(TimePoint now) const;

  double Limit() const;
  int Burst() const;

 private:
  double tokensAtLocked(TimePoint now) const REQUIRES(mu_);

  mutable Mutex mu_;
  double limit_ GUARDED_BY(mu_);
  int burst_ GUARDED_BY(mu_);
  double tokens_ GUARDED_BY(mu_) = 0;
  TimePoint last_ GUARDED_BY(mu_){};
  // false: no event yet, the bucket is full (for a positive rate)
  bool started_ GUARDED_BY(mu_) = false;
};

}  // namespace base
