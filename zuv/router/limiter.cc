/*
 * Keeps one token bucket per key in a table under mu_, made on first use, with times counted from
 * the limiter's construction.
 */
#include "zuv/router/limiter.h"

#include <chrono>

namespace zuv::router {

BindingLimiter::BindingLimiter(std::shared_ptr<clock::Clock> clk, double rate, int burst)
    : clock_(std::move(clk)), rate_(rate), burst_(burst < 1 ? 1 : burst), start_(clock_->Now()) {}

base::RateLimiter::TimePoint BindingLimiter::at(const clock::Time& t) const {
  return base::RateLimiter::TimePoint(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(t - start_));
}

bool BindingLimiter::allow(const std::string& key) {
  // Unlimited mode returns before the table is touched, so it stores no keys.
  if (rate_ <= 0) return true;
  clock::Time now = clock_->Now();
  auto tp = at(now);
  base::MutexLock lk(mu_);
  if (limiters_.size() >= kPruneAt && (!pruned_ || now - *pruned_ >= std::chrono::seconds(1))) {
    pruned_ = now;
    // Forgetting a full bucket loses nothing, since a key seen again starts full; a partly spent
    // one must stay.
    std::erase_if(limiters_, [&](const auto& kv) { return kv.second->TokensAt(tp) >= burst_; });
  }
  auto& l = limiters_[key];
  if (!l) l = std::make_unique<base::RateLimiter>(rate_, burst_);
  return l->Allow(tp);
}

size_t BindingLimiter::size() {
  base::MutexLock lk(mu_);
  return limiters_.size();
}

}  // namespace zuv::router
