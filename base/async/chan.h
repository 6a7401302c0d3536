#pragma once

// Chan<T>: the other language's channel between tasks. Capacity N buffers N values; capacity
// 0 is a rendezvous, where a Send completes only once a receiver has taken the value. Send
// and Receive wait under a context and decide under the channel's lock: a Send that reports
// an error did not deliver its value; a Receive that gives a value owns it even if its
// context ended meanwhile, so no value is lost between a sender told "delivered" and a
// receiver that gave up.
//
//   base::Chan<Msg> ch(16);
//   if (Error err = co_await ch.Send(ctx, msg)) ...;     // ctx's error, or ErrClosed
//   Result<Msg> m = co_await ch.Receive(ctx);           // ErrClosed once closed and drained

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/context.h"
#include "base/async/lazy_deque.h"
#include "base/async/wait.h"
#include "base/error.h"

namespace base {

inline const Error ErrClosed = Error::New("channel closed");
inline const Error ErrWouldBlock = Error::New("operation would block");

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Delivers v (into the buffer, or to a receiver); ctx's error or ErrClosed when it did not.
  boost::asio::awaitable<Error> Send(Context ctx, T v);
  // The next value; ctx's error, or ErrClosed once the channel is closed and drained.
  boost::asio::awaitable<Result<T>> Receive(Context ctx);

  // Without waiting: ErrWouldBlock when it would have to wait, ErrClosed when closed.
  Error TrySend(T v);
  Result<T> TryReceive();

  // Ends every waiting Send and Receive with ErrClosed; values already buffered can still be
  // received. True when this call closed it.
  bool Close();

  bool Closed() const {
    MutexLock lk(mu_);
    return closed_;
  }
  // Buffered values.
  size_t Len() const {
    MutexLock lk(mu_);
    return buf_.size();
  }
  size_t Cap() const { return cap_; }

 private:
  struct ChanWaiter : async_internal::Waiter {
    std::optional<T> value;
  };

  // Delivers v without waiting if it can (v is moved only then); else false.
  bool sendLocked(async_internal::WakeLock& lk, T& v, Error& err) REQUIRES(mu_) {
    if (closed_) {
      err = ErrClosed;
      return true;
    }
    if (!receivers_.empty()) {  // the buffer is empty
      auto* r = static_cast<ChanWaiter*>(receivers_.pop_front());
      r->value.emplace(std::move(v));
      lk.Wake(*r);
      return true;
    }
    if (buf_.size() < cap_) {
      buf_.push_back(std::move(v));
      return true;
    }
    return false;
  }

  bool receiveLocked(async_internal::WakeLock& lk, std::optional<T>& out, Error& err)
      REQUIRES(mu_) {
    if (!buf_.empty()) {
      out.emplace(std::move(buf_.front()));
      buf_.pop_front();
      if (!senders_.empty()) {  // a place is free: the first waiting sender fills it
        auto* s = static_cast<ChanWaiter*>(senders_.pop_front());
        buf_.push_back(std::move(*s->value));
        lk.Wake(*s);
      }
      return true;
    }
    if (!senders_.empty()) {  // rendezvous
      auto* s = static_cast<ChanWaiter*>(senders_.pop_front());
      out.emplace(std::move(*s->value));
      lk.Wake(*s);
      return true;
    }
    if (closed_) {
      err = ErrClosed;
      return true;
    }
    return false;
  }

  mutable Mutex mu_;
  const size_t cap_;
  bool closed_ GUARDED_BY(mu_) = false;
  // Most channels (a rendezvous, one per transaction) never buffer.
  LazyDeque<T> buf_ GUARDED_BY(mu_);
  async_internal::WaitQueue senders_ GUARDED_BY(mu_);
  async_internal::WaitQueue receivers_ GUARDED_BY(mu_);
};

template <class T>
boost::asio::awaitable<Error> Chan<T>::Send(Context ctx, T v) {
  if (Error e = ctx.Err()) co_return e;
  {
    async_internal::WakeLock lk(mu_);
    Error err;
    if (sendLocked(lk, v, err)) co_return err;
  }
  ChanWaiter w;
  w.value.emplace(std::move(v));
  co_await async_internal::Suspend(
      mu_, w, ctx,
      [this](async_internal::WakeLock& lk, async_internal::Waiter& aw) {
        mu_.AssertHeld();
        auto& w = static_cast<ChanWaiter&>(aw);
        Error err;
        if (sendLocked(lk, *w.value, err)) {
          lk.Wake(w, err);
        } else {
          senders_.push_back(&w);
        }
      },
      [this](async_internal::WakeLock&, async_internal::Waiter& w) {
        mu_.AssertHeld();
        senders_.remove(&w);
      });
  co_return w.err;
}

template <class T>
boost::asio::awaitable<Result<T>> Chan<T>::Receive(Context ctx) {
  if (Error e = ctx.Err()) co_return Unexpected(e);
  ChanWaiter w;
  {
    async_internal::WakeLock lk(mu_);
    Error err;
    if (receiveLocked(lk, w.value, err)) {
      if (err) co_return Unexpected(err);
      co_return std::move(*w.value);
    }
  }
  co_await async_internal::Suspend(
      mu_, w, ctx,
      [this](async_internal::WakeLock& lk, async_internal::Waiter& aw) {
        mu_.AssertHeld();
        auto& w = static_cast<ChanWaiter&>(aw);
        Error err;
        if (receiveLocked(lk, w.value, err)) {
          lk.Wake(w, err);
        } else {
          receivers_.push_back(&w);
        }
      },
      [this](async_internal::WakeLock&, async_internal::Waiter& w) {
        mu_.AssertHeld();
        receivers_.remove(&w);
      });
  if (w.err) co_return Unexpected(w.err);
  co_return std::move(*w.value);
}

template <class T>
Error Chan<T>::TrySend(T v) {
  async_internal::WakeLock lk(mu_);
  Error err;
  if (!sendLocked(lk, v, err)) return ErrWouldBlock;
  return err;
}

template <class T>
Result<T> Chan<T>::TryReceive() {
  async_internal::WakeLock lk(mu_);
  std::optional<T> out;
  Error err;
  if (!receiveLocked(lk, out, err)) return Unexpected(ErrWouldBlock);
  if (err) return Unexpected(err);
  return std::move(*out);
}

template <class T>
bool Chan<T>::Close() {
  async_internal::WakeLock lk(mu_);
  if (closed_) return false;
  closed_ = true;
  receivers_.WakeAll(lk, ErrClosed);
  senders_.WakeAll(lk, ErrClosed);
  return true;
}

}  // namespace base
