#include "base/async/wait.h"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <vector>

#include "base/async/context_state.h"
#include "base/async/resume.h"

namespace asio = boost::asio;

namespace base::async_internal {

// A suspended task: its completion handler, its executor, and work counted on that executor
// while it waits (a wait keeps io_context::run going, like any pending asio operation).
struct Parked {
  // The handler that resumes a coroutine awaiting a void() operation.
  using Handler = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;

  std::optional<Handler> handler;
  asio::any_io_executor ex;
  asio::any_io_executor work;

  void Init(Handler&& h) {
    ex = asio::get_associated_executor(h);
    work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    handler.emplace(std::move(h));
  }

  // Posts the resumption, or holds it for the thread's ResumeHere. The task may run (and
  // free this) as soon as it is posted, so all is moved out first.
  // The counted work goes last: until then the io_context cannot run out of work, end its
  // run and go away while this thread still holds a copy of its executor.
  void Post();
};

namespace {

// A resumption moved out of its Parked (which the task frees once it runs).
struct Resume {
  Parked::Handler h;
  asio::any_io_executor ex;
  asio::any_io_executor work;
};

Resume take(Parked& p) {
  Resume r{std::move(*p.handler), std::move(p.ex), std::move(p.work)};
  p.handler.reset();
  return r;
}

// The resumptions held by this thread's open ResumeHere (null when none is open).
thread_local std::vector<Resume>* tlHeld = nullptr;

}  // namespace

void Parked::Post() {
  if (tlHeld) {
    tlHeld->push_back(take(*this));
    return;
  }
  Handler h = std::move(*handler);
  handler.reset();
  auto w = std::move(work);
  {
    auto e = std::move(ex);
    asio::post(e, std::move(h));
  }
}

void WakeLock::Wake(Waiter& w, Error e) {
  w.state = Waiter::State::kDone;
  w.err = std::move(e);
  w.prev = nullptr;
  w.next = nullptr;
  (tail_ ? tail_->next : head_) = &w;
  tail_ = &w;
}

namespace {

// Resumes tasks of one io_context with one post from this thread: on an io thread each is
// then deferred to its own executor, which queues it on that thread and wakes no other
// (measured: a wake-up per task cost more than the tasks). As for a single one, this
// thread's counted work goes last.
void postGroup(std::vector<Resume> group) {
  auto w = std::move(group.front().work);
  {
    auto e = group.front().ex;
    asio::post(e, [group = std::move(group)]() mutable {
      for (auto& r : group) {
        auto work = std::move(r.work);
        auto ex = std::move(r.ex);
        asio::defer(ex, std::move(r.h));
      }
    });
  }
}

}  // namespace

WakeLock::~WakeLock() {
  mu_.unlock();
  if (notify_) notify_->NotifyOne();
  if (head_ == nullptr) return;
  // Each task may run, and free its waiter, as soon as it is posted: all is taken first.
  if (tlHeld) {
    for (Waiter* w = head_; w;) {
      Waiter* next = w->next;
      Parked* p = w->parked_;
      w->parked_ = nullptr;
      w->next = nullptr;
      tlHeld->push_back(take(*p));
      w = next;
    }
    return;
  }
  if (head_->next == nullptr) {
    Parked* p = head_->parked_;
    head_->parked_ = nullptr;
    p->Post();
    return;
  }
  std::vector<Resume> all;
  for (Waiter* w = head_; w;) {
    Waiter* next = w->next;
    Parked* p = w->parked_;
    w->parked_ = nullptr;
    w->next = nullptr;
    all.push_back(take(*p));
    w = next;
  }
  while (!all.empty()) {
    auto* ctx = &asio::query(all.front().ex, asio::execution::context);
    std::vector<Resume> group, rest;
    for (auto& r : all) {
      (&asio::query(r.ex, asio::execution::context) == ctx ? group : rest).push_back(std::move(r));
    }
    all = std::move(rest);
    postGroup(std::move(group));
  }
}

void WaitQueue::push_back(Waiter* w) {
  w->state = Waiter::State::kQueued;
  w->prev = tail_;
  w->next = nullptr;
  (tail_ ? tail_->next : head_) = w;
  tail_ = w;
  ++n_;
}

Waiter* WaitQueue::pop_front() {
  Waiter* w = head_;
  if (!w) return nullptr;
  remove(w);
  w->state = Waiter::State::kTaken;
  return w;
}

void WaitQueue::remove(Waiter* w) {
  (w->prev ? w->prev->next : head_) = w->next;
  (w->next ? w->next->prev : tail_) = w->prev;
  w->prev = w->next = nullptr;
  --n_;
}

void WaitQueue::WakeAll(WakeLock& lk, const Error& err) {
  while (Waiter* w = pop_front()) lk.Wake(*w, err);
}

namespace {

// What ends a queued wait early: the context's end (a callback on the context) or a
// cancellation of the awaiting operation (a handler in its cancellation slot).
struct EarlyEnd {
  Mutex* mu;
  Waiter* w;
  FnRef<void(WakeLock&, Waiter&)>* unlink;

  void End(const Error& err) const {
    WakeLock lk(*mu);
    if (w->state == Waiter::State::kTaken) {  // the owner runs it: ask it to stop
      if (w->ended) return;
      w->ended = err;
      if (w->interrupt) w->interrupt->Interrupt(err);
      return;
    }
    if (w->state != Waiter::State::kQueued) return;  // already decided
    (*unlink)(lk, *w);
    lk.Wake(*w, err);
  }
};

struct CtxWatch {
  CallbackNode node;
  EarlyEnd end;
  ContextState* cs;
};

struct SlotHandler {
  EarlyEnd end;
  void operator()(asio::cancellation_type) const { end.End(ErrCanceled); }
};

}  // namespace

asio::awaitable<void> Suspend(Mutex& mu, Waiter& w, Context ctx,
                              FnRef<void(WakeLock&, Waiter&)> arm,
                              FnRef<void(WakeLock&, Waiter&)> unlink) {
  Parked parked;
  ContextState* cs = ctx.state().get();
  CtxWatch watch{{}, {&mu, &w, &unlink}, cs};
  watch.node.fn = [](void* a) noexcept {
    auto* cw = static_cast<CtxWatch*>(a);
    cw->end.End(cw->cs->err());
  };
  watch.node.arg = &watch;
  bool registered = false;
  asio::cancellation_slot slot;

  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        slot = asio::get_associated_cancellation_slot(handler);
        parked.Init(std::move(handler));
        WakeLock lk(mu);
        w.parked_ = &parked;
        arm(lk, w);
        if (w.state != Waiter::State::kQueued) return;
        if (cs) {
          registered = cs->Add(&watch.node);
          if (!registered) {  // ended already
            unlink(lk, w);
            lk.Wake(w, cs->err());
            return;
          }
        }
        if (slot.is_connected()) {
          slot.template emplace<SlotHandler>(SlotHandler{{&mu, &w, &unlink}});
        } else {
          slot = asio::cancellation_slot();
        }
      },
      asio::use_awaitable);

  // Back on the task's strand: drop the registrations (waits for a context callback that is
  // running on another thread; it holds only mu, briefly).
  if (registered) cs->Remove(&watch.node);
  if (slot.is_connected()) slot.clear();
}

// ---- Waiting for a Signal

namespace {

// Two things race to end the wait (the signal, the context; or a cancellation): the first to
// flip `decided` posts the resumption. Nothing is taken, so no lock is needed.
struct SignalWait {
  Parked parked;
  std::atomic<bool> decided{false};
  Error err;
  CallbackNode sig_node;
  CallbackNode ctx_node;
  ContextState* cs = nullptr;

  void Decide(const Error& e) {
    if (decided.exchange(true, std::memory_order_acq_rel)) return;
    err = e;
    parked.Post();
  }
};

struct SignalSlotHandler {
  SignalWait* w;
  void operator()(asio::cancellation_type) const { w->Decide(ErrCanceled); }
};

asio::awaitable<Error> waitSignal(std::shared_ptr<SignalState> sig, Context ctx) {
  if (sig && sig->IsSet()) co_return Error();
  if (Error e = ctx.Err()) co_return e;

  SignalWait w;
  w.cs = ctx.state().get();
  w.sig_node.fn = [](void* a) noexcept { static_cast<SignalWait*>(a)->Decide(Error()); };
  w.sig_node.arg = &w;
  w.ctx_node.fn = [](void* a) noexcept {
    auto* sw = static_cast<SignalWait*>(a);
    sw->Decide(sw->cs->err());
  };
  w.ctx_node.arg = &w;
  bool on_sig = false, on_ctx = false;
  asio::cancellation_slot slot;

  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        slot = asio::get_associated_cancellation_slot(handler);
        w.parked.Init(std::move(handler));
        if (sig && !(on_sig = sig->Add(&w.sig_node))) return w.Decide(Error());
        if (w.cs && !(on_ctx = w.cs->Add(&w.ctx_node))) return w.Decide(w.cs->err());
        if (slot.is_connected()) {
          slot.template emplace<SignalSlotHandler>(SignalSlotHandler{&w});
        } else {
          slot = asio::cancellation_slot();
        }
      },
      asio::use_awaitable);

  if (on_sig) sig->Remove(&w.sig_node);
  if (on_ctx) w.cs->Remove(&w.ctx_node);
  if (slot.is_connected()) slot.clear();
  co_return w.err;
}

}  // namespace
}  // namespace base::async_internal

namespace base {

ResumeHere::ResumeHere() {
  if (async_internal::tlHeld) return;  // an outer one resumes
  static thread_local std::vector<async_internal::Resume> held;
  async_internal::tlHeld = &held;
  outermost_ = true;
}

ResumeHere::~ResumeHere() {
  if (!outermost_) return;
  // Each task runs here when its strand is free, else after what its strand runs now; what
  // it wakes meanwhile joins the list. Each is moved out before it runs (it may free its
  // waiter, and wake more), and its counted work goes last, as for a post.
  auto& held = *async_internal::tlHeld;
  for (size_t i = 0; i < held.size(); ++i) {
    async_internal::Resume r = std::move(held[i]);
    auto work = std::move(r.work);
    {
      auto ex = std::move(r.ex);
      asio::dispatch(ex, std::move(r.h));
    }
  }
  held.clear();
  async_internal::tlHeld = nullptr;
}

asio::awaitable<Error> Signal::Wait(Context ctx) const {
  return async_internal::waitSignal(s_, std::move(ctx));
}

asio::awaitable<Error> Event::Wait(Context ctx) const {
  return async_internal::waitSignal(s_, std::move(ctx));
}

}  // namespace base
