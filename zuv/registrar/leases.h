#pragma once

// The lease book: for every lease key (the key under which the gateway holds one registration
// of its own at a PBX), when its next renewal is due, whether a renewal is running, and how
// many renewals in a row failed or were refused.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/key_text.h"
#include "base/sharded_map.h"
#include "base/sync.h"
#include "zuv/clock/clock.h"

namespace zuv::registrar {

struct LeaseFailures {
  int failed = 0;   // renewals in a row that did not succeed, refusals included
  int refused = 0;  // PBX refusals of the stored credentials in a row
};

// Hashes texts, so that tables keyed by std::string are searched with a std::string_view.
using TextHash = base::KeyTextHash;
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

template <class V>
using KeyMap = std::unordered_map<base::KeyText, V, base::KeyTextHash, base::KeyTextEq>;
using base::KeyText;

// A time point as nanoseconds since its clock's epoch.
inline int64_t nanosOf(auto tp) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
}

class LeaseBook {
 public:
  // next = at; a success ends a failure run.
  void schedule(const std::string& key, clock::Time at);
  LeaseFailures fail(const std::string& key, bool refused);
  LeaseFailures failDrop(const std::string& key);
  // next = at; the failure counts stay.
  void retry(const std::string& key, clock::Time at);
  // Due now, unless the key is backing off after failures.
  void hurry(const std::string& key, clock::Time now);
  void forget(std::string_view key);
  bool isDue(std::string_view key, clock::Time now) const;
  // isDue of each key into due (one entry per key), under one hold of the lock.
  void dueEach(std::span<const std::string_view> keys, clock::Time now,
               std::vector<char>& due) const;
  // Marks the key in flight when it is due and not in flight already.
  bool claim(const std::string& key, clock::Time now);
  // Forgets every key that keep rejects and that is not in flight. The book is walked a
  // slice at a time: the slice's keys (a hundred or so) are copied out under the lock (into
  // buffers that the walk reuses), judged by keep without it, and the rejected ones
  // forgotten under it again, so that neither keep nor the walk holds the lock for long. A key added while
  // the walk runs may be missed or judged twice; the next walk comes to it.
  // Gives false when a rejected key stayed for being in flight.
  bool retain(const std::function<bool(std::string_view)>& keep);
  // How many keys ever entered the book (a key scheduled again after being forgotten counts
  // again): a prune learns whether a key it has not judged may have come since.
  uint64_t additions() const;
  void release(std::string_view key);

  // The due time of key, when set (none: due now).
  std::optional<clock::Time> dueAt(std::string_view key) const;

  // From the first call on, the book notes each key whose due time it sets or deletes;
  // touched gives the keys noted since the last call (a key may come more than once). The
  // Leaser's due index follows the book through it.
  std::deque<KeyText> touched();
  // Stops noting them (the due index that read them is gone).
  void stopNoting();

  // Once on, the book times each hold of its lock: takeLongestHold gives the longest hold by
  // one operation since the last call (what a REGISTER task on an io thread may wait for
  // it), in wall time and in the holding thread's CPU time (the wall time less what the
  // thread spent descheduled while holding), and starts the next measure.
  void timeHolds(bool on) { timing_.store(on, std::memory_order_relaxed); }
  struct HoldTimes {
    std::chrono::nanoseconds wall{}, cpu{};
  };
  HoldTimes takeLongestHold();

 private:
  class Hold;
  void touchLocked(std::string_view key) REQUIRES(mu_);
  void forgetLocked(std::string_view key) REQUIRES(mu_);

  mutable base::Mutex mu_;
  std::atomic<bool> timing_{false};
  mutable std::atomic<int64_t> longestHold_{0}, longestHoldCPU_{0};  // ns
  bool tracking_ GUARDED_BY(mu_) = false;
  std::deque<KeyText> touched_ GUARDED_BY(mu_);  // grows without moving what it holds
  // A due time as the book keeps it, a million of them: its wall and monotonic readings in
  // ns (16 bytes, where a clock::Time takes 24).
  struct DueTime {
    static constexpr int64_t kNoMono = INT64_MIN;
    int64_t wall = 0, mono = kNoMono;
    static DueTime of(clock::Time t);
    clock::Time time() const;
  };
  // Sharded: a million leases never rehash at once under the lock.
  base::ShardedMap<KeyMap<DueTime>, 4096> next_ GUARDED_BY(mu_);
  TextSet inFlight_ GUARDED_BY(mu_);  // the renewals running: few
  base::ShardedMap<KeyMap<LeaseFailures>, 4096> failures_ GUARDED_BY(mu_);
  uint64_t added_ GUARDED_BY(mu_) = 0;
};

}  // namespace zuv::registrar
