#include "zuv/router/refusal.h"

namespace zuv::router {

bool refusalLog::allow(const std::string& key) {
  clock::Time now = clock_->Now();
  std::lock_guard lk(mu_);
  auto it = last_.find(key);
  if (it != last_.end()) {
    if (now - it->second < kInterval) return false;
    it->second = now;
    return true;
  }
  if (last_.size() >= kMaxKeys) dropOldestLocked();
  last_.emplace(key, now);
  return true;
}

void refusalLog::dropOldestLocked() {
  auto oldest = last_.begin();
  for (auto it = last_.begin(); it != last_.end(); ++it) {
    if (it->second < oldest->second) oldest = it;
  }
  if (oldest != last_.end()) last_.erase(oldest);
}

}  // namespace zuv::router
