/*
 * Coroutines that find a lock taken suspend in a FIFO queue, and whoever releases it hands it
 * straight to the waiters it wakes. Each lock keeps its state and queue under mu_, which is held
 * for the bookkeeping and not while the lock itself is owned. Locking tries the free path first,
 * then passes Suspend one callback that takes the lock or queues the waiter and one that removes
 * it when the context ends. Unlocking a free lock or destroying one in use aborts the process.
 */
#include "base/async/mutex.h"

#include <cstdio>
#include <cstdlib>

namespace asio = boost::asio;

namespace base {

using async_internal::Suspend;
using async_internal::Waiter;
using async_internal::WakeLock;

namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

}  // namespace

// ---- AsyncMutex

AsyncMutex::~AsyncMutex() {
  // A guard still exists (it would unlock freed memory), or a lock was lost.
  if (locked_) fatal("AsyncMutex destroyed while locked");
  if (!waiters_.empty()) fatal("AsyncMutex destroyed while tasks wait for it");
}

bool AsyncMutex::TryLock() {
  MutexLock lk(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::Unlock() {
  WakeLock lk(mu_);
  if (!locked_) fatal("AsyncMutex unlocked while not locked");
  // Handing over without clearing locked_ keeps a TryLock that comes before the waiter resumes
  // from overtaking the queue.
  if (Waiter* w = waiters_.pop_front()) {
    lk.Wake(*w);  // the lock passes to it: locked_ stays true
  } else {
    locked_ = false;
  }
}

bool AsyncMutex::IsLocked() const {
  MutexLock lk(mu_);
  return locked_;
}

size_t AsyncMutex::Waiting() const {
  MutexLock lk(mu_);
  return waiters_.size();
}

asio::awaitable<Result<AsyncMutex::Guard>> AsyncMutex::Lock(Context ctx) {
  if (Error e = ctx.Err()) co_return Unexpected(e);
  if (TryLock()) co_return Guard(*this, std::adopt_lock);
  Waiter w;
  co_await Suspend(
      mu_, w, ctx,
      [this](WakeLock& lk, Waiter& w) {
        mu_.AssertHeld();
        // The holder may have unlocked since TryLock failed. Queueing without this second look
        // could leave w waiting with nobody left to wake it.
        if (!locked_) {
          locked_ = true;
          lk.Wake(w);
        } else {
          waiters_.push_back(&w);
        }
      },
      [this](WakeLock&, Waiter& w) {
        mu_.AssertHeld();
        waiters_.remove(&w);
      });
  // No error means that locked_ was set on this task's behalf, so the guard adopts the lock and
  // must not take it again.
  if (w.err) co_return Unexpected(w.err);
  co_return Guard(*this, std::adopt_lock);
}

// ---- AsyncSharedMutex

AsyncSharedMutex::~AsyncSharedMutex() {
  if (writer_ || readers_ > 0) fatal("AsyncSharedMutex destroyed while locked");
  if (!waiters_.empty()) fatal("AsyncSharedMutex destroyed while tasks wait for it");
}

bool AsyncSharedMutex::tryLockLocked(bool shared) {
  // A waiting writer (at the head: readers never wait behind readers alone) keeps new
  // readers out.
  if (writer_ || !waiters_.empty()) return false;
  if (shared) {
    ++readers_;
    return true;
  }
  if (readers_ > 0) return false;
  writer_ = true;
  return true;
}

// Lets waiters in from the head until one cannot enter. With the lock free and reader, reader,
// writer, reader queued, the first two enter (readers_ is 2) and the writer stops the loop; the
// last reader stays behind it, which keeps arrival order.
void AsyncSharedMutex::grantLocked(WakeLock& lk) {
  while (!waiters_.empty()) {
    auto* w = static_cast<SharedWaiter*>(waiters_.front());
    if (writer_) return;
    if (w->shared) {
      ++readers_;
    } else {
      if (readers_ > 0) return;
      writer_ = true;
    }
    waiters_.pop_front();
    lk.Wake(*w);
    if (writer_) return;
  }
}

bool AsyncSharedMutex::TryLock() {
  MutexLock lk(mu_);
  return tryLockLocked(false);
}

bool AsyncSharedMutex::TryLockShared() {
  MutexLock lk(mu_);
  return tryLockLocked(true);
}

void AsyncSharedMutex::Unlock() {
  WakeLock lk(mu_);
  if (!writer_) fatal("AsyncSharedMutex unlocked while not locked");
  writer_ = false;
  grantLocked(lk);
}

void AsyncSharedMutex::UnlockShared() {
  WakeLock lk(mu_);
  if (readers_ <= 0) fatal("AsyncSharedMutex unlocked (shared) while not locked");
  --readers_;
  grantLocked(lk);
}

asio::awaitable<Result<AsyncSharedMutex::Guard>> AsyncSharedMutex::Lock(Context ctx) {
  return lock(std::move(ctx), false);
}

asio::awaitable<Result<AsyncSharedMutex::Guard>> AsyncSharedMutex::LockShared(Context ctx) {
  return lock(std::move(ctx), true);
}

asio::awaitable<Result<AsyncSharedMutex::Guard>> AsyncSharedMutex::lock(Context ctx, bool shared) {
  if (Error e = ctx.Err()) co_return Unexpected(e);
  if (shared ? TryLockShared() : TryLock()) co_return Guard(*this, shared);
  SharedWaiter w;
  w.shared = shared;
  co_await Suspend(
      mu_, w, ctx,
      [this](WakeLock& lk, Waiter& w) {
        mu_.AssertHeld();
        // This also fails when others are queued, so a reader arriving here cannot slip past a
        // waiting writer.
        if (tryLockLocked(static_cast<SharedWaiter&>(w).shared)) {
          lk.Wake(w);
        } else {
          waiters_.push_back(&w);
        }
      },
      [this](WakeLock& lk, Waiter& w) {
        mu_.AssertHeld();
        waiters_.remove(&w);
        grantLocked(lk);  // a writer that leaves may let the readers behind it in
      });
  if (w.err) co_return Unexpected(w.err);
  co_return Guard(*this, shared);
}

// ---- KeyedMutex

namespace async_internal {

asio::awaitable<Result<KeyedGuard>> LockKeyed(Context ctx, KeyedRef ref) {
  // ref was counted before the wait, which keeps the entry, and the mutex inside it, alive until
  // the lock is given or refused.
  auto g = co_await ref.get()->mu.Lock(std::move(ctx));
  if (!g) co_return Unexpected(g.error());  // ref drops the entry when unused
  KeyedGuard kg;
  kg.ref_ = std::move(ref);
  kg.guard_ = std::move(*g);
  co_return kg;
}

std::optional<KeyedGuard> TryLockKeyed(KeyedRef ref) {
  if (!ref.get()->mu.TryLock()) return std::nullopt;
  KeyedGuard kg;
  kg.ref_ = std::move(ref);
  // ref is empty after the move, so the mutex is reached through kg.ref_.
  kg.guard_ = AsyncMutex::Guard(kg.ref_.get()->mu, std::adopt_lock);
  return kg;
}

}  // namespace async_internal
}  // namespace base
