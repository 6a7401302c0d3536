/*
 * Keeps a due time, failure counts and an in-flight mark per key, all behind one mutex taken
 * through Hold. claim marks a due key in flight, and until release both isDue and another claim
 * answer false for it. The outcome goes in through schedule, retry, fail or failDrop, none of
 * which clears that mark. A key without a due time counts as due. Setting or deleting a due time
 * also notes the key, once touched has been called, for the next touched to hand over.
 */
#include "zuv/registrar/leases.h"

#include <time.h>

#include <vector>

namespace zuv::registrar {

// The book's lock, timed when the book is asked to: the longest hold is kept for the
// book's users to read.
class SCOPED_CAPABILITY LeaseBook::Hold {
 public:
  explicit Hold(const LeaseBook& b) ACQUIRE(b.mu_) : b_(b) {
    b_.mu_.lock();
    // Read once and kept, so the destructor agrees with this choice even if timeHolds flips during
    // the hold. The clocks start after lock(), which leaves the wait for the lock out of the
    // measure.
    timed_ = b_.timing_.load(std::memory_order_relaxed);
    if (timed_) {
      wall0_ = wallNow();
      cpu0_ = cpuNow();
    }
  }
  ~Hold() RELEASE() {
    if (!timed_) {
      b_.mu_.unlock();
      return;
    }
    // Measured before the unlock but published after it: the maxima are atomics, so raising them
    // need not lengthen the hold.
    int64_t wall = wallNow() - wall0_, cpu = cpuNow() - cpu0_;
    b_.mu_.unlock();
    raise(b_.longestHold_, wall);
    raise(b_.longestHoldCPU_, cpu);
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  static int64_t wallNow() {
    return std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
  }
  static int64_t cpuNow() {
    timespec ts{};
    // Counts the calling thread only, so a Hold must begin and end on the same thread.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  }
  static void raise(std::atomic<int64_t>& max, int64_t d) {
    int64_t was = max.load(std::memory_order_relaxed);
    // A failed exchange reloads was. With max 500 and d 800, if another thread stores 900 first,
    // was becomes 900 and the loop ends without lowering it.
    while (d > was && !max.compare_exchange_weak(was, d, std::memory_order_relaxed)) {
    }
  }

  const LeaseBook& b_;
  bool timed_ = false;
  int64_t wall0_ = 0, cpu0_ = 0;
};

void LeaseBook::touchLocked(std::string_view key) {
  if (tracking_) touched_.emplace_back(key);
}

std::deque<KeyText> LeaseBook::touched() {
  Hold lk(*this);
  tracking_ = true;
  return std::exchange(touched_, {});
}

void LeaseBook::stopNoting() {
  std::deque<KeyText> gone;  // freed after the lock
  Hold lk(*this);
  tracking_ = false;
  gone.swap(touched_);
}

LeaseBook::HoldTimes LeaseBook::takeLongestHold() {
  // The two maxima are raised separately, so wall and cpu may come from different holds.
  return {std::chrono::nanoseconds(longestHold_.exchange(0, std::memory_order_relaxed)),
          std::chrono::nanoseconds(longestHoldCPU_.exchange(0, std::memory_order_relaxed))};
}

namespace {

template <class Sharded>
void eraseKey(Sharded& m, std::string_view key) {
  base::EraseKey(m.shardOf(key), key);
}

// The pointer leads into the shard, so use it only under the lock and before the entry is erased.
template <class Sharded>
auto* findKey(Sharded& m, std::string_view key) {
  auto& shard = m.shardOf(key);
  auto it = shard.find(key);
  return it == shard.end() ? nullptr : &it->second;
}

// Sets the key's due time; true when the key is new.
template <class Sharded, class Due>
bool setNext(Sharded& m, std::string_view key, Due at) {
  auto [it, made] = base::TryEmplaceKey(m.shardOf(key), key, at);
  if (!made) it->second = at;
  return made;
}

}  // namespace

LeaseBook::DueTime LeaseBook::DueTime::of(clock::Time t) {
  DueTime d;
  d.wall = nanosOf(t.Wall());
  if (t.HasMono()) d.mono = nanosOf(t.Mono());
  return d;
}

clock::Time LeaseBook::DueTime::time() const {
  const clock::Time::WallTime w{
      std::chrono::duration_cast<clock::Time::WallTime::duration>(std::chrono::nanoseconds(wall))};
  // kNoMono stands for a missing monotonic reading and must not be turned into a MonoTime.
  if (mono == kNoMono) return clock::Time::FromWall(w);
  return clock::Time(w, clock::Time::MonoTime(std::chrono::nanoseconds(mono)));
}

void LeaseBook::schedule(const std::string& key, clock::Time at) {
  Hold lk(*this);
  // The bool adds 1 for a new key and 0 for one that is merely moved.
  added_ += setNext(next_, key, DueTime::of(at));
  touchLocked(key);
  eraseKey(failures_, key);
}

LeaseFailures LeaseBook::fail(const std::string& key, bool refused) {
  Hold lk(*this);
  auto& f = base::TryEmplaceKey(failures_.shardOf(key), key).first->second;
  ++f.failed;
  // Two refusals and then another kind of failure give failed 3, refused 0; failDrop in third
  // place would leave refused at 2.
  f.refused = refused ? f.refused + 1 : 0;
  return f;
}

LeaseFailures LeaseBook::failDrop(const std::string& key) {
  Hold lk(*this);
  auto& f = base::TryEmplaceKey(failures_.shardOf(key), key).first->second;
  ++f.failed;
  return f;
}

void LeaseBook::retry(const std::string& key, clock::Time at) {
  Hold lk(*this);
  added_ += setNext(next_, key, DueTime::of(at));
  touchLocked(key);
}

void LeaseBook::hurry(const std::string& key, clock::Time now) {
  Hold lk(*this);
  if (const auto* f = findKey(failures_, key); f && f->failed > 0) return;
  added_ += setNext(next_, key, DueTime::of(now));
  touchLocked(key);
}

void LeaseBook::forget(std::string_view key) {
  Hold lk(*this);
  forgetLocked(key);
}

void LeaseBook::forgetLocked(std::string_view key) {
  auto& shard = next_.shardOf(key);
  if (auto it = shard.find(key); it != shard.end()) {
    shard.erase(it);
    touchLocked(key);
  }
  // Outside the branch because fail can create counts for a key that has no due time.
  eraseKey(failures_, key);
}

bool LeaseBook::isDue(std::string_view key, clock::Time now) const {
  Hold lk(*this);
  if (inFlight_.contains(key)) return false;
  const auto* at = findKey(next_, key);
  // A key is due from the exact instant of its time on.
  return !at || !(now < at->time());
}

void LeaseBook::dueEach(std::span<const std::string_view> keys, clock::Time now,
                        std::vector<char>& due) const {
  due.resize(keys.size());
  Hold lk(*this);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0 && keys[i] == keys[i - 1]) {  // several devices of one user in a row
      due[i] = due[i - 1];
      continue;
    }
    const auto* at = findKey(next_, keys[i]);
    due[i] = !inFlight_.contains(keys[i]) && (!at || !(now < at->time()));
  }
}

uint64_t LeaseBook::additions() const {
  Hold lk(*this);
  return added_;
}

bool LeaseBook::retain(const std::function<bool(std::string_view)>& keep) {
  // About a microsecond a key under the lock at a million keys (the entries are cold), so a
  // slice is small: a hold stays well under a millisecond.
  constexpr size_t kSlice = 128;
  std::vector<std::string> keys;  // reused: after the first slice, copies need no allocation
  std::vector<char> drop;
  bool settled = true;
  decltype(next_)::Cursor at;
  for (bool more = true; more;) {
    size_t n = 0;
    {
      Hold lk(*this);
      more = next_.walk(at, kSlice, 4 * kSlice, [&](const auto& entry) {
        if (n == keys.size()) keys.emplace_back();
        // Copied because the entry may be gone once the lock is released.
        keys[n++].assign(entry.first.view());
      });
    }
    drop.assign(n, 0);
    bool any = false;
    // The |= does not short-circuit, so keep judges each key of the slice and drop is filled
    // completely.
    for (size_t i = 0; i < n; ++i) any |= (drop[i] = !keep(keys[i]));
    if (!any) continue;
    Hold lk(*this);
    for (size_t i = 0; i < n; ++i) {
      if (!drop[i]) continue;
      // Checked under this second hold, since a key may have been claimed while keep ran.
      if (inFlight_.contains(keys[i])) {
        settled = false;
        continue;
      }
      forgetLocked(keys[i]);
    }
  }
  return settled;
}

bool LeaseBook::claim(const std::string& key, clock::Time now) {
  Hold lk(*this);
  if (inFlight_.contains(key)) return false;
  if (const auto* at = findKey(next_, key); at && now < at->time()) return false;
  // The checks and the insert share one hold, so two callers cannot both claim a key.
  inFlight_.insert(key);
  return true;
}

void LeaseBook::release(std::string_view key) {
  Hold lk(*this);
  if (auto it = inFlight_.find(key); it != inFlight_.end()) inFlight_.erase(it);
}

std::optional<clock::Time> LeaseBook::dueAt(std::string_view key) const {
  Hold lk(*this);
  const auto* at = findKey(next_, key);
  if (!at) return std::nullopt;
  return at->time();
}

}  // namespace zuv::registrar
