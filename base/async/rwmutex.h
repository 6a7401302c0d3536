#pragma once

// RWMutex: a writer-preferring reader/writer lock for memory only (never held across a
// wait). glibc's std::shared_mutex prefers readers, so constant readers would starve writers;
// this one keeps new readers out once a writer waits. Works with std::unique_lock and
// std::shared_lock.

#include <pthread.h>

namespace base {

class RWMutex {
 public:
  RWMutex();
  ~RWMutex();
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

}  // namespace base
