#pragma once

// The shared core of an end signal (an Event, a context's Done): a flag set once and a list
// of callbacks run when it is set. Internal to base/async.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

#include "base/sync.h"

namespace base::async_internal {

// A callback registered on a SignalState. The node stays where it is while registered (it is
// linked in place); the owner keeps it alive until Remove returns or the callback has run.
struct CallbackNode {
  void (*fn)(void* arg) noexcept = nullptr;
  void* arg = nullptr;
  CallbackNode* prev = nullptr;
  CallbackNode* next = nullptr;
  bool linked = false;
};

class SignalState : public std::enable_shared_from_this<SignalState> {
 public:
  SignalState() = default;
  SignalState(const SignalState&) = delete;
  SignalState& operator=(const SignalState&) = delete;

  bool IsSet() const noexcept { return set_.load(std::memory_order_acquire); }

  // Registers n; false (n not registered, nothing run) when the signal is already set.
  bool Add(CallbackNode* n);

  // Unregisters n. True when that kept it from running. When it is running on another thread,
  // waits until it has returned, so its owner may free what it uses: never call this holding a
  // lock the callback takes.
  bool Remove(CallbackNode* n);

  // Sets the signal once: runs before(arg) under the signal's lock first (to publish what
  // readers see once IsSet is true), then every callback, in registration order, on this
  // thread and without the lock. False when it was already set.
  // Always made with std::make_shared (Set keeps itself alive while it runs the callbacks).
  bool Set(void (*before)(void*) noexcept = nullptr, void* arg = nullptr);

  // Callbacks registered and not yet run (for tests: registrations must not pile up).
  size_t Registered() const {
    MutexLock lk(mu_);
    return n_;
  }

 private:
  mutable Mutex mu_;
  std::atomic<bool> set_{false};
  size_t n_ GUARDED_BY(mu_) = 0;
  CallbackNode* head_ GUARDED_BY(mu_) = nullptr;
  CallbackNode* tail_ GUARDED_BY(mu_) = nullptr;
  CallbackNode* running_ GUARDED_BY(mu_) = nullptr;  // the callback being run by Set
  std::thread::id runner_ GUARDED_BY(mu_);           // the thread running it
  int removers_ GUARDED_BY(mu_) = 0;                 // Remove calls waiting for running_
};

}  // namespace base::async_internal
