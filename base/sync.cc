/*
 * Implements the reader/writer lock over a pthread rwlock. Contention in the try calls is an
 * ordinary false; other errors from taking or releasing the lock abort the process through check.
 */
#include "base/sync.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace base {
namespace {

void check(int rc, const char* op) {
  if (rc != 0) {
    std::fprintf(stderr, "fatal: RWMutex: %s: error %d\n", op, rc);
    std::abort();
  }
}

}  // namespace

RWMutex::RWMutex() {
  pthread_rwlockattr_t attr;
  check(pthread_rwlockattr_init(&attr), "attr init");
  // With this kind a thread must not take the shared lock again while holding it: a writer queued
  // in between would block the second call, and both would wait for ever.
  check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP),
        "attr setkind");
  check(pthread_rwlock_init(&rw_, &attr), "init");
  pthread_rwlockattr_destroy(&attr);
}

RWMutex::~RWMutex() { pthread_rwlock_destroy(&rw_); }

void RWMutex::lock() { check(pthread_rwlock_wrlock(&rw_), "lock"); }

bool RWMutex::try_lock() {
  int rc = pthread_rwlock_trywrlock(&rw_);
  if (rc == EBUSY) return false;
  check(rc, "try_lock");
  return true;
}

void RWMutex::unlock() { check(pthread_rwlock_unlock(&rw_), "unlock"); }

void RWMutex::lock_shared() {
  int rc;
  // EAGAIN means the reader count is at its limit, which passes as readers leave, so the call is
  // repeated.
  while ((rc = pthread_rwlock_rdlock(&rw_)) == EAGAIN) {
  }
  check(rc, "lock_shared");
}

bool RWMutex::try_lock_shared() {
  int rc = pthread_rwlock_tryrdlock(&rw_);
  if (rc == EBUSY || rc == EAGAIN) return false;
  check(rc, "try_lock_shared");
  return true;
}

void RWMutex::unlock_shared() { check(pthread_rwlock_unlock(&rw_), "unlock_shared"); }

}  // namespace base
