#pragma once

// Contexts: the end of a piece of work (cancellation, a deadline, the end of a parent) handed
// down as the first parameter of everything that waits, and Event, a signal set once.
//
//   auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(5));
//   auto got = co_await ch.Receive(base::AnyOf(ctx, tx.Done()));
//   if (!got) co_return got.error();  // ctx's error, or the end of the transaction
//
// A Context is a cheap handle passed by value; copies share one state. The cancel function of a
// derived context cancels it when destroyed (the other language's `defer cancel()`) and detaches
// it from its parent, so children never pile up under a long-lived parent.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>

#include "base/async/signal_state.h"
#include "base/error.h"

namespace base {

inline const Error ErrCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

class Context;

namespace async_internal {
class ContextState;
class SignalRegistration;
struct ContextMaker;
}  // namespace async_internal

// A callback registered on a Signal; unregisters it when destroyed. Destruction waits while
// the callback is running on another thread, so what the callback uses may be freed after it.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept;
  Registration& operator=(Registration&& o) noexcept;
  ~Registration();

  // Unregisters now; true when that kept the callback from running. Not from inside the
  // callback itself.
  bool Reset();

 private:
  friend class Signal;
  explicit Registration(std::unique_ptr<async_internal::SignalRegistration> rep);
  std::unique_ptr<async_internal::SignalRegistration> rep_;
};

// The read side of an end: a context's Done(), or an Event. An empty Signal never ends.
class Signal {
 public:
  Signal() = default;

  bool IsSet() const { return s_ && s_->IsSet(); }

  // Waits until the signal is set (success) or ctx ends (ctx's error). A cancellation of the
  // awaiting operation (asio's per-operation cancellation) ends the wait with ErrCanceled.
  boost::asio::awaitable<Error> Wait(Context ctx) const;

  // Runs fn once when the signal is set: on the thread that sets it, or at once on this thread
  // when it is already set. fn must be short and must not block (post to an executor to do
  // more). The registration lasts as long as the returned object.
  [[nodiscard]] Registration OnSet(std::function<void()> fn) const;

 private:
  friend class Event;
  friend class Context;
  friend Context AnyOfSignals(const Context& parent, std::initializer_list<Signal> signals);
  explicit Signal(std::shared_ptr<async_internal::SignalState> s) : s_(std::move(s)) {}
  std::shared_ptr<async_internal::SignalState> s_;
};

// A signal that is set once (the other language's closed channel of struct{}). Copies share
// one state, so an Event may be handed out and waited on from any task.
class Event {
 public:
  Event();

  // Sets the event; true when this call set it.
  bool Set() const { return s_->Set(); }
  bool IsSet() const { return s_->IsSet(); }
  boost::asio::awaitable<Error> Wait(Context ctx) const;
  Signal signal() const { return Signal(s_); }
  operator Signal() const { return signal(); }  // NOLINT: an Event is a Signal

 private:
  std::shared_ptr<async_internal::SignalState> s_;
};

class Context {
 public:
  // The background context: never ends, has no deadline.
  Context() = default;

  // The end of the context; never set for the background context.
  Signal Done() const;
  // Empty while the context runs; ErrCanceled or ErrDeadlineExceeded once it has ended.
  Error Err() const;
  // Why it ended: the cause given to its cancel function, else its Err; empty while it runs.
  Error Cause() const;
  // Its deadline, or its nearest ancestor's.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  // The shared state; empty for the background context. For base's own primitives.
  const std::shared_ptr<async_internal::ContextState>& state() const { return s_; }

 private:
  friend class CancelFunc;
  friend class WeakCancelFunc;
  friend struct async_internal::ContextMaker;
  explicit Context(std::shared_ptr<async_internal::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<async_internal::ContextState> s_;
};

inline Context Background() { return Context(); }

// Cancels a derived context with a cause, while the context exists; copyable, owns nothing.
// The zuv clock gives one to its timers: Err() becomes ErrCanceled, Cause() the given cause.
class WeakCancelFunc {
 public:
  WeakCancelFunc() = default;
  void operator()(Error cause = Error()) const;

 private:
  friend class CancelFunc;
  std::weak_ptr<async_internal::ContextState> s_;
};

// The cancel function of a derived context: move-only, cancels when destroyed. Calling it
// more than once, or from several threads, is safe; only the first end counts.
class CancelFunc {
 public:
  CancelFunc() = default;
  CancelFunc(CancelFunc&&) noexcept = default;
  CancelFunc& operator=(CancelFunc&& o) noexcept {
    if (this != &o) {
      (*this)();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~CancelFunc() { (*this)(); }

  // Cancels: Err() becomes ErrCanceled and Cause() the cause (ErrCanceled when empty). Ends
  // every child, releases the context's timer, detaches it from its parent.
  void operator()(Error cause = Error());

  // A copyable canceller that does not keep the context alive (for timers and callbacks).
  WeakCancelFunc Weak() const;

  // Runs fn once, just before the first call of this cancel function (or its destruction)
  // cancels: the zuv clock stops its time-out timer with it. Set it once, right after
  // creation.
  void SetBeforeCancel(std::move_only_function<void()> fn);

 private:
  friend struct async_internal::ContextMaker;
  explicit CancelFunc(std::shared_ptr<async_internal::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<async_internal::ContextState> s_;
};

// A derived context and its cancel function: `auto [ctx, cancel] = base::WithCancel(parent);`
struct ContextWithCancel {
  Context ctx;
  CancelFunc cancel;
};

// A child that ends when its parent does or when cancel is called.
ContextWithCancel WithCancel(const Context& parent);
// The same; the cancel function's cause becomes the child's Cause (Err stays ErrCanceled).
ContextWithCancel WithCancelCause(const Context& parent);
// A child that also ends, with ErrDeadlineExceeded, at the deadline (on the steady clock).
ContextWithCancel WithDeadline(const Context& parent,
                               std::chrono::steady_clock::time_point deadline);
ContextWithCancel WithTimeout(const Context& parent, std::chrono::steady_clock::duration timeout);
// A context that never ends (contexts carry no values, so it keeps nothing of its parent).
inline Context WithoutCancel(const Context&) { return Context(); }

// A child of parent that also ends, with ErrCanceled, as soon as any of the signals is set.
// It holds its registrations while any copy of it exists.
Context AnyOfSignals(const Context& parent, std::initializer_list<Signal> signals);
template <class... S>
Context AnyOf(const Context& parent, const S&... signals) {
  return AnyOfSignals(parent, {Signal(signals)...});
}

// Stops an AfterFunc. Dropping it does not stop the function.
class AfterFuncStop {
 public:
  AfterFuncStop() = default;
  // True when this kept the function from running; false when it has run, is running or was
  // already stopped. Does not return while the function runs on another thread.
  bool operator()() const;

 private:
  friend AfterFuncStop AfterFunc(const Context& ctx, std::function<void()> fn);
  struct Node;
  explicit AfterFuncStop(std::shared_ptr<Node> n) : n_(std::move(n)) {}
  std::shared_ptr<Node> n_;
};

// Runs fn once after ctx ends: on the thread that ends it (or at once, on this thread, when
// it has ended). fn must be short and must not block or take locks that cancellers hold.
AfterFuncStop AfterFunc(const Context& ctx, std::function<void()> fn);

}  // namespace base
