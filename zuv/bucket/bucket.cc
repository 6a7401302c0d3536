/*
 * Holds entries under a HoldKey for a fixed time, until they are taken, released with their
 * binding, or timed out. held_ has the entries with their timers and byBinding_ counts them per
 * binding; holdLocked and deleteLocked change both together under mu_. Take, Release and expire
 * compete for an entry, and the one that removes it from held_ has it to itself. Callbacks run
 * without mu_, so they may call the bucket again.
 */
#include "zuv/bucket/bucket.h"

#include <exception>

#include "base/async/panic.h"
#include "base/async/spawn.h"
#include "base/sync.h"

namespace zuv::bucket {

Bucket::Bucket(std::shared_ptr<clock::Clock> clk, clock::Duration hold, Callback onTimeout,
               Callback onForward)
    : clock_(std::move(clk)),
      hold_(hold),
      onTimeout_(std::move(onTimeout)),
      onForward_(std::move(onForward)) {}

Bucket::~Bucket() {
  for (auto& [key, h] : held_) h->timer->Stop();
}

// The bucket must live in a shared_ptr, because holdLocked calls weak_from_this.
std::shared_ptr<Bucket> New(std::shared_ptr<clock::Clock> clk, clock::Duration hold,
                            Callback onTimeout, Callback onForward) {
  return std::make_shared<Bucket>(std::move(clk), hold, std::move(onTimeout), std::move(onForward));
}

base::Result<Entry> Bucket::HoldWithin(Entry e, size_t perBinding, size_t total) {
  base::MutexLock lk(mu_);
  if (closing_) return base::Unexpected(ErrClosed);
  // A key already held skips the limits, since its entry is replaced and the total does not grow.
  // For a new key with perBinding 2, a third entry gets ErrBindingFull, even when the bucket is
  // full as well.
  if (!held_.contains(e.HoldKey)) {
    auto it = byBinding_.find(e.BindingKey);
    if (it != byBinding_.end() && it->second >= perBinding) return base::Unexpected(ErrBindingFull);
    if (held_.size() >= total) return base::Unexpected(ErrBucketFull);
  }
  return holdLocked(std::move(e));
}

base::Result<Entry> Bucket::Hold(Entry e) {
  base::MutexLock lk(mu_);
  if (closing_) return base::Unexpected(ErrClosed);
  return holdLocked(std::move(e));
}

Entry Bucket::holdLocked(Entry e) {
  // The older entry under this key is dropped without a callback.
  if (auto it = held_.find(e.HoldKey); it != held_.end()) deleteLocked(it);
  e.HeldAt = clock_->Now();
  e.Deadline = e.HeldAt + hold_;
  auto h = std::make_shared<HeldEntry>();
  h->entry = std::move(e);
  // The timer keeps only weak references: a request taken out, or a bucket gone, turns a
  // late firing into nothing.
  h->timer = clock_->AfterFunc(hold_, [self = weak_from_this(), w = std::weak_ptr(h)] {
    if (auto b = self.lock()) b->expire(w);
  });
  ++byBinding_[h->entry.BindingKey];
  Entry out = h->entry;
  // The key comes from out because h is moved from in the same call.
  held_.emplace(out.HoldKey, std::move(h));
  return out;
}

// The caller holds mu_ and, to use the entry afterwards, its own shared_ptr. The entry must not be
// moved out before this call, which reads its BindingKey. Counts that reach zero are erased, so
// byBinding_ keeps no idle bindings.
void Bucket::deleteLocked(
    std::unordered_map<std::string, std::shared_ptr<HeldEntry>>::iterator it) {
  it->second->timer->Stop();
  auto b = byBinding_.find(it->second->entry.BindingKey);
  if (b != byBinding_.end() && --b->second == 0) byBinding_.erase(b);
  held_.erase(it);
}

void Bucket::expire(const std::weak_ptr<HeldEntry>& w) {
  Entry e;
  {
    base::MutexLock lk(mu_);
    auto h = w.lock();
    if (closing_ || !h) return;
    // Only the entry that started this timer: the key may have been taken and held anew.
    auto it = held_.find(h->entry.HoldKey);
    if (it == held_.end() || it->second != h) return;
    deleteLocked(it);
    e = std::move(h->entry);
    // Counted under the same lock as the removal, so Close cannot miss a callback about to run.
    ++expiring_;
  }
  try {
    onTimeout_(e);
  } catch (...) {
    base::ReportEscapedException(std::current_exception(), "bucket: time-out callback");
  }
  bool idle = false;
  {
    base::MutexLock lk(mu_);
    // After Close, the last callback to finish is the one that sets closed_.
    idle = --expiring_ == 0 && closing_;
  }
  if (idle) closed_.Set();
}

std::vector<Entry> Bucket::Release(const std::string& bindingKey) {
  std::vector<Entry> out;
  {
    base::MutexLock lk(mu_);
    auto b = byBinding_.find(bindingKey);
    if (b == byBinding_.end()) return out;
    size_t n = b->second;
    out.reserve(n);
    // Scans the whole map but stops once the counted n are found. The result follows the map's
    // order, not the order of holding.
    for (auto it = held_.begin(); it != held_.end() && out.size() < n;) {
      if (it->second->entry.BindingKey != bindingKey) {
        ++it;
        continue;
      }
      auto h = it->second;
      // The iterator moves on before the erase, which invalidates just the erased element's.
      deleteLocked(it++);
      out.push_back(std::move(h->entry));
    }
  }
  // Each request gets its callback even when one before it failed.
  for (const Entry& e : out) {
    try {
      onForward_(e);
    } catch (...) {
      base::ReportEscapedException(std::current_exception(), "bucket: forward callback");
    }
  }
  return out;
}

std::optional<Entry> Bucket::Take(const std::string& holdKey) {
  base::MutexLock lk(mu_);
  auto it = held_.find(holdKey);
  if (it == held_.end()) return std::nullopt;
  auto h = it->second;
  deleteLocked(it);
  return std::move(h->entry);
}

size_t Bucket::HeldFor(const std::string& bindingKey) const {
  base::MutexLock lk(mu_);
  auto it = byBinding_.find(bindingKey);
  return it == byBinding_.end() ? 0 : it->second;
}

size_t Bucket::Len() const {
  base::MutexLock lk(mu_);
  return held_.size();
}

// Does not wait: closed_ is set here when no time-out callback is running, otherwise by expire.
// Entries stay in held_, where Take and Release still reach them.
void Bucket::Close() {
  bool idle = false;
  {
    base::MutexLock lk(mu_);
    closing_ = true;
    for (auto& [key, h] : held_) h->timer->Stop();
    idle = expiring_ == 0;
  }
  if (idle) closed_.Set();
}

}  // namespace zuv::bucket
