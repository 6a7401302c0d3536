#pragma once

// Per-key token buckets: call, missed-call and test pushes per binding, and the requests an
// app starts per binding. Each key's bucket holds at most burst tokens, refills at rate per
// second and starts full; idle full buckets are dropped once the table is large.

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/rate_limiter.h"
#include "base/sync.h"
#include "zuv/clock/clock.h"

namespace zuv::router {

class BindingLimiter {
 public:
  // rate 0 or below: every key may always go ahead.
  BindingLimiter(std::shared_ptr<clock::Clock> clk, double rate, int burst);
  BindingLimiter(const BindingLimiter&) = delete;
  BindingLimiter& operator=(const BindingLimiter&) = delete;

  // Takes one token of the key's bucket; true when there was one.
  bool allow(const std::string& key);
  // The keys with a bucket of their own.
  size_t size();

  static constexpr size_t kPruneAt = 1024;

 private:
  base::RateLimiter::TimePoint at(const clock::Time& t) const;

  const std::shared_ptr<clock::Clock> clock_;
  const double rate_;
  const int burst_;
  const clock::Time start_;

  base::Mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<base::RateLimiter>> limiters_ GUARDED_BY(mu_);
  std::optional<clock::Time> pruned_ GUARDED_BY(mu_);
};

}  // namespace zuv::router
