#include "zuv/registrar/leases.h"

#include <time.h>

#include <vector>

namespace zuv::registrar {

// The book's lock, timed when the book is asked to: the longest hold is kept for the
// book's users to read.
class SCOPED_CAPABILITY leaseBook::hold {
 public:
  explicit hold(const leaseBook& b) ACQUIRE(b.mu_) : b_(b) {
    b_.mu_.lock();
    timed_ = b_.timing_.load(std::memory_order_relaxed);
    if (timed_) {
      wall0_ = wallNow();
      cpu0_ = cpuNow();
    }
  }
  ~hold() RELEASE() {
    if (!timed_) {
      b_.mu_.unlock();
      return;
    }
    int64_t wall = wallNow() - wall0_, cpu = cpuNow() - cpu0_;
    b_.mu_.unlock();
    raise(b_.longestHold_, wall);
    raise(b_.longestHoldCPU_, cpu);
  }
  hold(const hold&) = delete;
  hold& operator=(const hold&) = delete;

 private:
  static int64_t wallNow() {
    return std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
  }
  static int64_t cpuNow() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  }
  static void raise(std::atomic<int64_t>& max, int64_t d) {
    int64_t was = max.load(std::memory_order_relaxed);
    while (d > was && !max.compare_exchange_weak(was, d, std::memory_order_relaxed)) {
    }
  }

  const leaseBook& b_;
  bool timed_ = false;
  int64_t wall0_ = 0, cpu0_ = 0;
};

void leaseBook::touchLocked(std::string_view key) {
  if (tracking_) touched_.emplace_back(key);
}

std::deque<std::string> leaseBook::touched() {
  hold lk(*this);
  tracking_ = true;
  return std::exchange(touched_, {});
}

void leaseBook::stopNoting() {
  hold lk(*this);
  tracking_ = false;
  touched_ = {};
}

leaseBook::holdTimes leaseBook::takeLongestHold() {
  return {std::chrono::nanoseconds(longestHold_.exchange(0, std::memory_order_relaxed)),
          std::chrono::nanoseconds(longestHoldCPU_.exchange(0, std::memory_order_relaxed))};
}

void leaseBook::schedule(const std::string& key, clock::Time at) {
  hold lk(*this);
  added_ += next_.insert_or_assign(key, at).second;
  touchLocked(key);
  if (auto it = failures_.find(key); it != failures_.end()) failures_.erase(it);
}

leaseFailures leaseBook::fail(const std::string& key, bool refused) {
  hold lk(*this);
  auto& f = failures_[key];
  ++f.failed;
  f.refused = refused ? f.refused + 1 : 0;
  return f;
}

leaseFailures leaseBook::failDrop(const std::string& key) {
  hold lk(*this);
  auto& f = failures_[key];
  ++f.failed;
  return f;
}

void leaseBook::retry(const std::string& key, clock::Time at) {
  hold lk(*this);
  added_ += next_.insert_or_assign(key, at).second;
  touchLocked(key);
}

void leaseBook::hurry(const std::string& key, clock::Time now) {
  hold lk(*this);
  auto it = failures_.find(key);
  if (it != failures_.end() && it->second.failed > 0) return;
  added_ += next_.insert_or_assign(key, now).second;
  touchLocked(key);
}

void leaseBook::forget(std::string_view key) {
  hold lk(*this);
  if (auto it = next_.find(key); it != next_.end()) {
    next_.erase(it);
    touchLocked(key);
  }
  if (auto it = failures_.find(key); it != failures_.end()) failures_.erase(it);
}

bool leaseBook::isDue(std::string_view key, clock::Time now) const {
  hold lk(*this);
  if (inFlight_.contains(key)) return false;
  auto it = next_.find(key);
  return it == next_.end() || !(now < it->second);
}

void leaseBook::dueEach(std::span<const std::string_view> keys, clock::Time now,
                        std::vector<char>& due) const {
  due.resize(keys.size());
  hold lk(*this);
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
  hold lk(*this);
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
      hold lk(*this);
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
    hold lk(*this);
    for (size_t i = 0; i < n; ++i) {
      if (!drop[i]) continue;
      if (inFlight_.contains(keys[i])) {
        settled = false;
        continue;
      }
      if (auto it = next_.find(keys[i]); it != next_.end()) {
        next_.erase(it);
        touchLocked(keys[i]);
      }
      if (auto it = failures_.find(keys[i]); it != failures_.end()) failures_.erase(it);
    }
  }
}

bool leaseBook::claim(const std::string& key, clock::Time now) {
  hold lk(*this);
  if (inFlight_.contains(key)) return false;
  auto it = next_.find(key);
  if (it != next_.end() && now < it->second) return false;
  inFlight_.insert(key);
  return true;
}

void leaseBook::release(std::string_view key) {
  hold lk(*this);
  if (auto it = inFlight_.find(key); it != inFlight_.end()) inFlight_.erase(it);
}

std::optional<clock::Time> leaseBook::dueAt(std::string_view key) const {
  hold lk(*this);
  auto it = next_.find(key);
  if (it == next_.end()) return std::nullopt;
  return it->second;
}

}  // namespace zuv::registrar
