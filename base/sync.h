#pragma once

// Locks for memory only (never held across a wait; see base/async/mutex.h for the ones that
// are), with the attributes that let clang check their use, and the scoped types that hold
// them:
//
//   base::Mutex mu_;
//   int n_ GUARDED_BY(mu_) = 0;
//   ...
//   base::MutexLock lk(mu_);  // held until lk goes, or lk.Unlock()
//   ++n_;
//
// std::unique_lock and std::lock_guard work with them too, but the analysis cannot see
// through them: use the types below wherever the fields are GUARDED_BY.

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace base {

class CondVar;

// An exclusive lock (std::mutex underneath).
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

  // Tells the analysis that the caller holds the lock (a callback run under it by code the
  // analysis cannot follow). Checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction; Unlock and Lock let it go and take it
// again in between.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }
  void Lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  friend class CondVar;
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable waited on with a MutexLock held.
class CondVar {
 public:
  // Releases the lock while it waits; it is held again on return (spurious wake-ups
  // included).
  void Wait(MutexLock& lk) {
    std::unique_lock<std::mutex> u(lk.mu_.mu_, std::adopt_lock);
    cv_.wait(u);
    u.release();
  }
  // Gives false when the time ran out first.
  template <class Rep, class Period>
  bool WaitFor(MutexLock& lk, std::chrono::duration<Rep, Period> d) {
    std::unique_lock<std::mutex> u(lk.mu_.mu_, std::adopt_lock);
    bool woken = cv_.wait_for(u, d) == std::cv_status::no_timeout;
    u.release();
    return woken;
  }
  // Gives false when the time came first.
  template <class Clock, class Duration>
  bool WaitUntil(MutexLock& lk, std::chrono::time_point<Clock, Duration> t) {
    std::unique_lock<std::mutex> u(lk.mu_.mu_, std::adopt_lock);
    bool woken = cv_.wait_until(u, t) == std::cv_status::no_timeout;
    u.release();
    return woken;
  }
  // Waits until pred() holds; pred runs with the lock held. The analysis cannot see that
  // through the template: annotate the lambda with REQUIRES(mu).
  template <class Pred>
  void Wait(MutexLock& lk, Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) Wait(lk);
  }
  // As Wait, giving false (with pred still false) when the time came first.
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(MutexLock& lk, std::chrono::time_point<Clock, Duration> t,
                 Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) {
      if (!WaitUntil(lk, t)) return pred();
    }
    return true;
  }
  template <class Rep, class Period, class Pred>
  bool WaitFor(MutexLock& lk, std::chrono::duration<Rep, Period> d, Pred pred) {
    return WaitUntil(lk, std::chrono::steady_clock::now() + d, std::move(pred));
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// A writer-preferring reader/writer lock over pthread_rwlock: glibc's std::shared_mutex
// prefers readers, so constant readers would starve writers; this one keeps new readers out
// once a writer waits.
class CAPABILITY("mutex") RWMutex {
 public:
  RWMutex();
  ~RWMutex();
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void lock() ACQUIRE();
  bool try_lock() TRY_ACQUIRE(true);
  void unlock() RELEASE();
  void lock_shared() ACQUIRE_SHARED();
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true);
  void unlock_shared() RELEASE_SHARED();

  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  pthread_rwlock_t rw_;
};

// Holds an RWMutex exclusively from construction to destruction.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(RWMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  RWMutex& mu_;
};

// Holds an RWMutex shared from construction to destruction.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(RWMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  RWMutex& mu_;
};

}  // namespace base
