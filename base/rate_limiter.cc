#include "base/rate_limiter.h"

#include <cmath>
#include <cstdint>

namespace base {

namespace {

bool isInf(double limit) { return limit >= RateLimiter::kInf; }

// Go's Duration.Seconds of a nanosecond count.
double seconds(int64_t ns) {
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

}  // namespace

double RateLimiter::tokensAtLocked(TimePoint now) const {
  if (limit_ <= 0) return tokens_;
  // Before the first event the last update is infinitely far back: the bucket is full.
  if (!started_) return static_cast<double>(burst_);
  TimePoint last = now < last_ ? now : last_;
  int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count();
  double tokens = tokens_ + seconds(elapsed) * limit_;
  double burst = static_cast<double>(burst_);
  return tokens > burst ? burst : tokens;
}

bool RateLimiter::AllowN(TimePoint now, int n) {
  MutexLock lock(mu_);
  if (isInf(limit_)) return true;
  if (limit_ == 0) {
    if (burst_ < n) return false;
    burst_ -= n;
    return true;
  }
  double tokens = tokensAtLocked(now) - n;
  // The wait for the missing tokens, truncated to whole nanoseconds as x/time/rate does: a
  // shortfall worth less than a nanosecond does not refuse.
  bool wait = false;
  if (tokens < 0) {
    if (limit_ < 0) {
      wait = true;
    } else {
      double ns = (-tokens / limit_) * 1e9;
      wait = ns >= 1;
    }
  }
  if (n > burst_ || wait) return false;
  last_ = now;
  tokens_ = tokens;
  started_ = true;
  return true;
}

double RateLimiter::TokensAt(TimePoint now) const {
  MutexLock lock(mu_);
  return tokensAtLocked(now);
}

double RateLimiter::Limit() const {
  MutexLock lock(mu_);
  return limit_;
}

int RateLimiter::Burst() const {
  MutexLock lock(mu_);
  return burst_;
}

}  // namespace base
