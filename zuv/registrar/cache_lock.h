#pragma once

// The binding cache's reader/writer lock: base::RWMutex (writer-preferring), tried for a few
// microseconds before a thread blocks on it.
//
// Every REGISTER takes the cache's lock several times, each for a microsecond or two, from
// every io thread. Blocking at once put a thread to sleep behind each short write and cost a
// futex wake and a context switch to get it back: with REGISTERs from 64 tasks at once, an
// io thread spent a third of its time asleep behind the cache, and more io threads made it
// worse (8 threads: a quarter of the REGISTERs per second of 4 threads). A thread that finds
// the lock taken retries a while instead, and blocks only when a holder stays longer (a load,
// a full copy for a scan), so a waiting writer still keeps new readers out.

#include <cstdint>

#include "base/sync.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace zuv::registrar {

class CAPABILITY("mutex") CacheMutex {
 public:
  void lock() ACQUIRE() {
    if (!spin([this]() NO_THREAD_SAFETY_ANALYSIS { return mu_.try_lock(); })) mu_.lock();
  }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() {
    if (!spin([this]() NO_THREAD_SAFETY_ANALYSIS { return mu_.try_lock_shared(); })) {
      mu_.lock_shared();
    }
  }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  // Tries the lock with pauses that grow between tries, 127 pauses in all (about 4 µs here).
  template <class Try>
  static bool spin(Try&& attempt) {
    for (uint32_t pauses = 1; pauses <= 64; pauses *= 2) {
      if (attempt()) return true;
      for (uint32_t i = 0; i < pauses; ++i) relax();
    }
    return attempt();
  }
  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    asm volatile("" ::: "memory");
#endif
  }

  base::RWMutex mu_;
};

// Holds a CacheMutex exclusively from construction to destruction.
class SCOPED_CAPABILITY CacheWriterLock {
 public:
  explicit CacheWriterLock(CacheMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~CacheWriterLock() RELEASE() { mu_.unlock(); }
  CacheWriterLock(const CacheWriterLock&) = delete;
  CacheWriterLock& operator=(const CacheWriterLock&) = delete;

 private:
  CacheMutex& mu_;
};

// Holds a CacheMutex shared from construction to destruction.
class SCOPED_CAPABILITY CacheReaderLock {
 public:
  explicit CacheReaderLock(CacheMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~CacheReaderLock() RELEASE() { mu_.unlock_shared(); }
  CacheReaderLock(const CacheReaderLock&) = delete;
  CacheReaderLock& operator=(const CacheReaderLock&) = delete;

 private:
  CacheMutex& mu_;
};

}  // namespace zuv::registrar
