#pragma once

// Locks held across waits: AsyncMutex (FIFO), KeyedMutex (one AsyncMutex per key, made on
// demand and dropped when unused) and AsyncSharedMutex (writer-preferring). A lock is taken
// under a context: the call reports the context's end (nothing taken) or gives the lock, which
// is then the caller's even if the context ended meanwhile.
//
//   auto g = co_await mu.Lock(ctx);
//   if (!g) co_return g.error();  // ctx ended first
//   ...                           // held until g goes out of scope

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>  // std::adopt_lock
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/async/context.h"
#include "base/async/wait.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/thread_annotations.h"

namespace base {

// Not a checked capability: its Guard moves between coroutine frames (taken in one, released
// in another), which the analysis cannot follow.
class AsyncMutex {
 public:
  // Unlocks on destruction.
  class Guard {
   public:
    Guard() = default;
    Guard(AsyncMutex& mu, std::adopt_lock_t) : mu_(&mu) {}
    Guard(Guard&& o) noexcept : mu_(std::exchange(o.mu_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        Unlock();
        mu_ = std::exchange(o.mu_, nullptr);
      }
      return *this;
    }
    ~Guard() { Unlock(); }
    bool owns_lock() const { return mu_ != nullptr; }
    void Unlock() {
      if (mu_) std::exchange(mu_, nullptr)->Unlock();
    }
    // Gives up the guard without unlocking.
    AsyncMutex* release() { return std::exchange(mu_, nullptr); }

   private:
    AsyncMutex* mu_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  // Takes the lock in arrival order. A context that has already ended gets its error.
  boost::asio::awaitable<Result<Guard>> Lock(Context ctx);
  bool TryLock();
  // Passes the lock to the first waiter, if any.
  void Unlock();

  // For tests: whether it is held, and how many wait.
  bool IsLocked() const;
  size_t Waiting() const;

 private:
  mutable Mutex mu_;
  bool locked_ GUARDED_BY(mu_) = false;
  async_internal::WaitQueue waiters_ GUARDED_BY(mu_);
};

// Writer-preferring reader/writer lock held across waits: once a writer waits, new readers
// queue behind it. Grants in arrival order; consecutive readers are granted together.
class AsyncSharedMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(AsyncSharedMutex& mu, bool shared) : mu_(&mu), shared_(shared) {}
    Guard(Guard&& o) noexcept : mu_(std::exchange(o.mu_, nullptr)), shared_(o.shared_) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        Unlock();
        mu_ = std::exchange(o.mu_, nullptr);
        shared_ = o.shared_;
      }
      return *this;
    }
    ~Guard() { Unlock(); }
    bool owns_lock() const { return mu_ != nullptr; }
    void Unlock() {
      if (!mu_) return;
      auto* m = std::exchange(mu_, nullptr);
      shared_ ? m->UnlockShared() : m->Unlock();
    }

   private:
    AsyncSharedMutex* mu_ = nullptr;
    bool shared_ = false;
  };

  AsyncSharedMutex() = default;
  AsyncSharedMutex(const AsyncSharedMutex&) = delete;
  AsyncSharedMutex& operator=(const AsyncSharedMutex&) = delete;
  ~AsyncSharedMutex();

  boost::asio::awaitable<Result<Guard>> Lock(Context ctx);        // exclusive
  boost::asio::awaitable<Result<Guard>> LockShared(Context ctx);  // shared
  bool TryLock();
  bool TryLockShared();
  void Unlock();
  void UnlockShared();

 private:
  struct SharedWaiter : async_internal::Waiter {
    bool shared = false;
  };
  boost::asio::awaitable<Result<Guard>> lock(Context ctx, bool shared);
  bool tryLockLocked(bool shared) REQUIRES(mu_);
  void grantLocked(async_internal::WakeLock& lk) REQUIRES(mu_);

  Mutex mu_;
  int readers_ GUARDED_BY(mu_) = 0;
  bool writer_ GUARDED_BY(mu_) = false;
  async_internal::WaitQueue waiters_ GUARDED_BY(mu_);
};

class KeyedGuard;

namespace async_internal {

// One key's lock in a KeyedMutex; refs (guarded by the owner's map lock, which this base
// class cannot name) counts holders and waiters, and Release drops the entry when the last
// one goes.
class KeyedEntry {
 public:
  virtual ~KeyedEntry() = default;
  virtual void Release() = 0;
  AsyncMutex mu;
  size_t refs = 0;
};

// A counted reference to a KeyedEntry.
class KeyedRef {
 public:
  KeyedRef() = default;
  explicit KeyedRef(KeyedEntry* e) : e_(e) {}
  KeyedRef(KeyedRef&& o) noexcept : e_(std::exchange(o.e_, nullptr)) {}
  KeyedRef& operator=(KeyedRef&& o) noexcept {
    if (this != &o) {
      reset();
      e_ = std::exchange(o.e_, nullptr);
    }
    return *this;
  }
  ~KeyedRef() { reset(); }
  KeyedEntry* get() const { return e_; }
  void reset() {
    if (e_) std::exchange(e_, nullptr)->Release();
  }

 private:
  KeyedEntry* e_ = nullptr;
};

// Locks the entry held by ref under ctx (the non-template part of KeyedMutex::Lock).
boost::asio::awaitable<Result<KeyedGuard>> LockKeyed(Context ctx, KeyedRef ref);
std::optional<KeyedGuard> TryLockKeyed(KeyedRef ref);

}  // namespace async_internal

// The lock of one key of a KeyedMutex; unlocks (and drops the key's entry when unused) on
// destruction.
class KeyedGuard {
 public:
  KeyedGuard() = default;
  KeyedGuard(KeyedGuard&&) noexcept = default;
  KeyedGuard& operator=(KeyedGuard&& o) noexcept {
    if (this != &o) {
      Unlock();
      ref_ = std::move(o.ref_);
      guard_ = std::move(o.guard_);
    }
    return *this;
  }
  ~KeyedGuard() { Unlock(); }
  bool owns_lock() const { return guard_.owns_lock(); }
  void Unlock() {
    guard_.Unlock();  // first the lock, then the entry
    ref_.reset();
  }

 private:
  friend boost::asio::awaitable<Result<KeyedGuard>> async_internal::LockKeyed(
      Context ctx, async_internal::KeyedRef ref);
  friend std::optional<KeyedGuard> async_internal::TryLockKeyed(async_internal::KeyedRef ref);
  async_internal::KeyedRef ref_;
  AsyncMutex::Guard guard_;
};

// Per-key AsyncMutex; a key's entry exists while someone holds or awaits its lock.
template <class K, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class KeyedMutex {
 public:
  KeyedMutex() = default;
  KeyedMutex(const KeyedMutex&) = delete;
  KeyedMutex& operator=(const KeyedMutex&) = delete;

  boost::asio::awaitable<Result<KeyedGuard>> Lock(Context ctx, const K& key) {
    return async_internal::LockKeyed(std::move(ctx), acquire(key));
  }
  std::optional<KeyedGuard> TryLock(const K& key) {
    return async_internal::TryLockKeyed(acquire(key));
  }

  // Keys with an entry (held or awaited).
  size_t Size() const {
    MutexLock lk(mu_);
    return map_.size();
  }

 private:
  struct Entry : async_internal::KeyedEntry {
    KeyedMutex* owner = nullptr;
    K key;
    void Release() override { owner->release(this); }
  };

  async_internal::KeyedRef acquire(const K& key) {
    MutexLock lk(mu_);
    auto [it, inserted] = map_.try_emplace(key);
    if (inserted) {
      it->second = std::make_unique<Entry>();
      it->second->owner = this;
      it->second->key = key;
    }
    ++it->second->refs;
    return async_internal::KeyedRef(it->second.get());
  }

  void release(Entry* e) {
    std::unique_ptr<Entry> drop;  // destroyed outside the lock
    MutexLock lk(mu_);
    if (--e->refs == 0) {
      auto it = map_.find(e->key);
      drop = std::move(it->second);
      map_.erase(it);
    }
  }

  mutable Mutex mu_;
  std::unordered_map<K, std::unique_ptr<Entry>, Hash, Eq> map_ GUARDED_BY(mu_);
};

}  // namespace base
