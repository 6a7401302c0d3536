#pragma once

// The waiting core of base's primitives (internal to base/async): a task parks a Waiter in a
// primitive's queue and is resumed, by a post to its own executor, when the primitive grants
// the wait or when the wait ends (its context ends, or the awaiting operation is cancelled).
// Both are decided under the primitive's mutex, so exactly one of them happens.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/async/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace base::async_internal {

// A non-owning reference to a callable (the callable outlives every call).
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef> && std::is_invocable_r_v<R, F&, A...>)
      FnRef(F&& f)  // NOLINT: implicit on purpose
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

struct Parked;
class WakeLock;

// Stops work that a waiter's owner has taken and runs on another thread (see base::Job).
class Interrupter {
 public:
  // Called under the owner's mutex, from the thread that ends the wait: quick, never blocks.
  virtual void Interrupt(const Error& why) = 0;

 protected:
  ~Interrupter() = default;
};

class Waiter {
 public:
  enum class State : unsigned char {
    kIdle,    // not yet decided
    kQueued,  // in the owner's queue; the wait may still end
    kTaken,   // taken out of the queue by the owner, to be granted; can no longer end
    kDone,    // decided (WakeLock::Wake)
  };

  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Guarded by the owner's mutex (not annotated: a waiter does not know which primitive
  // queues it).
  State state = State::kIdle;
  Error err;  // the outcome: empty when granted
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  // While taken: why the wait was ended meanwhile (the first end only), and what stops the
  // work then.
  Error ended;
  Interrupter* interrupt = nullptr;

 private:
  friend class WakeLock;
  friend boost::asio::awaitable<void> Suspend(Mutex&, Waiter&, Context,
                                              FnRef<void(WakeLock&, Waiter&)>,
                                              FnRef<void(WakeLock&, Waiter&)>);
  Parked* parked_ = nullptr;
};

// The lock of a primitive's mutex. Wake decides a wait under it; the woken tasks are resumed
// (posted to their executors) only once the mutex is released, so a woken task may destroy
// the primitive at once.
class SCOPED_CAPABILITY WakeLock {
 public:
  explicit WakeLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WakeLock() RELEASE();
  WakeLock(const WakeLock&) = delete;
  WakeLock& operator=(const WakeLock&) = delete;

  // Decides w's wait, granted when e is empty. w must be out of every queue.
  void Wake(Waiter& w, Error e = Error());
  // Wakes a thread waiting on cv once the mutex is released, not while it is held: a woken
  // thread would find the mutex taken and sleep on it again (two more system calls and a
  // context switch). cv must outlive the lock.
  void NotifyAfter(CondVar& cv) { notify_ = &cv; }

 private:
  Mutex& mu_;
  CondVar* notify_ = nullptr;
  Waiter* head_ = nullptr;  // decided, linked through next
  Waiter* tail_ = nullptr;
};

// A FIFO of waiters, guarded by its owner's mutex.
class WaitQueue {
 public:
  bool empty() const { return head_ == nullptr; }
  size_t size() const { return n_; }
  Waiter* front() const { return head_; }
  void push_back(Waiter* w);
  // Takes the first waiter out (state kTaken); the caller then wakes it.
  Waiter* pop_front();
  void remove(Waiter* w);
  // Takes out and wakes every waiter with err.
  void WakeAll(WakeLock& lk, const Error& err);

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  size_t n_ = 0;
};

// Suspends the calling task (which runs on a strand) until w is woken. After the task has
// suspended, arm runs under mu: it either wakes w at once or queues it (state kQueued). A
// queued w that ctx's end or a cancellation of this operation reaches first is passed to
// unlink (under mu, to take it out of the owner's queue and grant what that frees) and woken
// with ctx's error or ErrCanceled; a taken w records it in w.ended and has w.interrupt, if
// any, called with it. On return w.err holds the outcome. arm and unlink run with mu held,
// which the analysis cannot see through FnRef: they start with mu.AssertHeld().
boost::asio::awaitable<void> Suspend(Mutex& mu, Waiter& w, Context ctx,
                                     FnRef<void(WakeLock&, Waiter&)> arm,
                                     FnRef<void(WakeLock&, Waiter&)> unlink);

// Marks this thread as one that takes work from a queue and runs no io_context: the tasks it
// wakes are resumed through their io_context's inbox, when it has one (base::UseWorkerInbox).
void MarkWorkerThread();

}  // namespace base::async_internal
