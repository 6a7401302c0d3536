#include "zuv/registrar/leases.h"

#include <vector>

namespace zuv::registrar {

void leaseBook::schedule(const std::string& key, clock::Time at) {
  base::MutexLock lk(mu_);
  added_ += next_.insert_or_assign(key, at).second;
  if (auto it = failures_.find(key); it != failures_.end()) failures_.erase(it);
}

leaseFailures leaseBook::fail(const std::string& key, bool refused) {
  base::MutexLock lk(mu_);
  auto& f = failures_[key];
  ++f.failed;
  f.refused = refused ? f.refused + 1 : 0;
  return f;
}

leaseFailures leaseBook::failDrop(const std::string& key) {
  base::MutexLock lk(mu_);
  auto& f = failures_[key];
  ++f.failed;
  return f;
}

void leaseBook::retry(const std::string& key, clock::Time at) {
  base::MutexLock lk(mu_);
  added_ += next_.insert_or_assign(key, at).second;
}

void leaseBook::hurry(const std::string& key, clock::Time now) {
  base::MutexLock lk(mu_);
  auto it = failures_.find(key);
  if (it != failures_.end() && it->second.failed > 0) return;
  added_ += next_.insert_or_assign(key, now).second;
}

void leaseBook::forget(std::string_view key) {
  base::MutexLock lk(mu_);
  if (auto it = next_.find(key); it != next_.end()) next_.erase(it);
  if (auto it = failures_.find(key); it != failures_.end()) failures_.erase(it);
}

bool leaseBook::isDue(std::string_view key, clock::Time now) const {
  base::MutexLock lk(mu_);
  if (inFlight_.contains(key)) return false;
  auto it = next_.find(key);
  return it == next_.end() || !(now < it->second);
}

void leaseBook::dueEach(std::span<const std::string_view> keys, clock::Time now,
                        std::vector<char>& due) const {
  due.resize(keys.size());
  base::MutexLock lk(mu_);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0 && keys[i] == keys[i - 1]) {  // several devices of one user in a row
      due[i] = due[i - 1];
      continue;
    }
    auto it = next_.find(keys[i]);
    due[i] = !inFlight_.contains(keys[i]) && (it == next_.end() || !(now < it->second));
  }
}

uint64_t leaseBook::additions() const {
  base::MutexLock lk(mu_);
  return added_;
}

bool leaseBook::retain(const std::function<bool(std::string_view)>& keep) {
  constexpr size_t kSlice = 512;
  std::vector<std::string> keys;  // reused: after the first slice, copies need no allocation
  size_t n = 0;
  std::vector<char> drop;
  bool settled = true;
  for (size_t bucket = 0;;) {
    n = 0;
    {
      base::MutexLock lk(mu_);
      const size_t buckets = next_.bucket_count();
      if (bucket >= buckets) return settled;
      for (; bucket < buckets && n < kSlice; ++bucket) {
        for (auto it = next_.begin(bucket); it != next_.end(bucket); ++it) {
          if (n == keys.size()) keys.emplace_back();
          keys[n++].assign(it->first);
        }
      }
    }
    drop.assign(n, 0);
    bool any = false;
    for (size_t i = 0; i < n; ++i) any |= (drop[i] = !keep(keys[i]));
    if (!any) continue;
    base::MutexLock lk(mu_);
    for (size_t i = 0; i < n; ++i) {
      if (!drop[i]) continue;
      if (inFlight_.contains(keys[i])) {
        settled = false;
        continue;
      }
      if (auto it = next_.find(keys[i]); it != next_.end()) next_.erase(it);
      if (auto it = failures_.find(keys[i]); it != failures_.end()) failures_.erase(it);
    }
  }
}

bool leaseBook::claim(const std::string& key, clock::Time now) {
  base::MutexLock lk(mu_);
  if (inFlight_.contains(key)) return false;
  auto it = next_.find(key);
  if (it != next_.end() && now < it->second) return false;
  inFlight_.insert(key);
  return true;
}

void leaseBook::release(std::string_view key) {
  base::MutexLock lk(mu_);
  if (auto it = inFlight_.find(key); it != inFlight_.end()) inFlight_.erase(it);
}

std::optional<clock::Time> leaseBook::dueAt(std::string_view key) const {
  base::MutexLock lk(mu_);
  auto it = next_.find(key);
  if (it == next_.end()) return std::nullopt;
  return it->second;
}

}  // namespace zuv::registrar
