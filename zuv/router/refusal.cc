/*
 * Decides whether a repeated warning may be written, first by the key's own last line and then by
 * the bound shared by all keys.
 */
#include "zuv/router/refusal.h"

namespace zuv::router {

RefusalLog::RefusalLog(std::shared_ptr<clock::Clock> clk, int burst, clock::Duration spacing)
    : clock_(std::move(clk)), origin_(clock_->Now()), total_(burst, spacing) {}

RefusalLog::Verdict RefusalLog::allow(const std::string& key) {
  clock::Time now = clock_->Now();
  base::MutexLock lk(mu_);
  auto it = last_.find(key);
  // Tested before the total bound, so a repeat after 59 s takes nothing from it and is not counted
  // as suppressed; at 60 s the key is due.
  if (it != last_.end() && now - it->second < kInterval) return {};
  int64_t suppressed = total_.Take(now - origin_);
  if (suppressed < 0) return {};
  if (it != last_.end()) {
    it->second = now;
  } else {
    if (last_.size() >= kMaxKeys) dropOldestLocked();
    last_.emplace(key, now);
  }
  return {true, suppressed};
}

void RefusalLog::dropOldestLocked() {
  auto oldest = last_.begin();
  for (auto it = last_.begin(); it != last_.end(); ++it) {
    if (it->second < oldest->second) oldest = it;
  }
  if (oldest != last_.end()) last_.erase(oldest);
}

}  // namespace zuv::router
