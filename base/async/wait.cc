#include "base/async/wait.h"

#include <sys/eventfd.h>
#include <unistd.h>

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
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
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

// Defers each resumption to its executor, from an io thread: each is queued on this thread,
// which wakes no other. Its counted work goes last, as for a post.
void deferEach(std::vector<Resume>& rs) {
  for (auto& r : rs) {
    auto work = std::move(r.work);
    auto ex = std::move(r.ex);
    asio::defer(ex, std::move(r.h));
  }
}

// Resumptions handed to an io_context from threads that do not run it (the store's, the
// blocking pool's): queued here and taken by an io thread that an eventfd wakes.
//
// A plain post from such a thread wakes a sleeping io thread (an epoll_ctl) while it holds
// the io_context's lock. Measured with REGISTERs whose bindings the store writer completes:
// the woken io thread ran at once on the writer's CPU, found the lock still held by the
// preempted writer and slept on it, and woke again when the writer let it go, about four
// context switches per completion instead of one. The eventfd is written with no lock
// held.
//
// The wait on the eventfd is no work of the io_context (its run ends when nothing else is
// left, as before): the first wait's count is given back once, and each later wait is
// started inside the handler of the one before, whose end the io_context counts.
class Inbox final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  // use_service's form, never made: UseWorkerInbox makes the inbox of an io_context.
  explicit Inbox(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  Inbox(asio::execution_context& ctx, asio::io_context& io)
      : asio::execution_context::service(ctx), io_(&io) {}
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Queues rs, or leaves them (false) when the inbox cannot take them (no eventfd, or shut
  // down): the caller then posts them.
  bool Put(std::vector<Resume>& rs) {
    asio::any_io_executor keep;
    {
      MutexLock lk(mu_);
      if (!io_ || !open()) return false;
      for (auto& r : rs) pending_.push_back(std::move(r));
      if (signaled_) return true;
      signaled_ = true;
      // Once queued, the tasks may run and the io_context's run end at once: this work
      // keeps it (and the eventfd) until the write is done, and goes last.
      keep = asio::prefer(io_->get_executor(), asio::execution::outstanding_work.tracked);
    }
    const uint64_t one = 1;
    // A full counter (never, at 2^64 - 2) still leaves the eventfd readable.
    (void)!::write(fd_, &one, sizeof one);
    return true;
  }

 private:
  // Opens the eventfd and starts the first wait, under mu_; false if it cannot be opened.
  bool open() REQUIRES(mu_) {
    if (closed_ || failed_) return false;
    if (sd_) return true;
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
      failed_ = true;
      return false;
    }
    boost::system::error_code ec;
    sd_.emplace(*io_);
    sd_->assign(fd, ec);
    if (ec) {
      ::close(fd);
      sd_.reset();
      failed_ = true;
      return false;
    }
    fd_ = fd;
    arm();
    io_->get_executor().on_work_finished();
    return true;
  }

  void arm() REQUIRES(mu_) {
    sd_->async_wait(asio::posix::descriptor_base::wait_read,
                    [this](const boost::system::error_code& ec) { taken(ec); });
  }

  // On an io thread: the next wait is started first, so that a write from now on wakes a
  // thread again; then the eventfd is read and what is queued is resumed here.
  void taken(const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    std::vector<Resume> rs;
    {
      MutexLock lk(mu_);
      if (closed_ || !sd_) return;
      if (ec) {
        // The wait failed (it never does on an eventfd): later resumptions are posted, and
        // those queued are resumed below. The eventfd stays open until the shutdown, as a
        // worker may still be writing to it.
        failed_ = true;
      } else {
        arm();
      }
    }
    uint64_t n = 0;
    if (!ec) (void)!::read(fd_, &n, sizeof n);
    {
      MutexLock lk(mu_);
      rs.swap(pending_);
      signaled_ = false;
    }
    deferEach(rs);
  }

  void shutdown() override {
    std::vector<Resume> rs;
    {
      MutexLock lk(mu_);
      closed_ = true;
      rs.swap(pending_);
      if (sd_) {
        boost::system::error_code ec;
        sd_->close(ec);
        sd_.reset();
      }
    }
  }

  asio::io_context* const io_ = nullptr;
  Mutex mu_;
  std::optional<asio::posix::stream_descriptor> sd_ GUARDED_BY(mu_);
  int fd_ = -1;  // set once, under mu_, before the first wait
  std::vector<Resume> pending_ GUARDED_BY(mu_);
  bool signaled_ GUARDED_BY(mu_) = false;  // the eventfd was written since the last take
  bool closed_ GUARDED_BY(mu_) = false;
  bool failed_ GUARDED_BY(mu_) = false;
};

// Posts the resumptions rs (all of one io_context, the first one's) from this thread: through
// that io_context's Inbox when this thread does not run it, else with one post as before.
void postResumes(std::vector<Resume>& rs);

}  // namespace

namespace {

// Set on the threads that take jobs (see JobQueue): they run no io_context.
thread_local bool tlWorker = false;

// The inbox of ex's io_context, when this is a worker thread and the io_context has one.
Inbox* foreignInbox(const asio::any_io_executor& ex) {
  if (!tlWorker) return nullptr;
  auto& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<Inbox>(ctx)) return nullptr;
  return &asio::use_service<Inbox>(ctx);
}

}  // namespace

void Parked::Post() {
  if (tlHeld) {
    tlHeld->push_back(take(*this));
    return;
  }
  if (Inbox* in = foreignInbox(ex)) {
    std::vector<Resume> one;
    one.push_back(take(*this));
    if (!in->Put(one)) postResumes(one);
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
  if (Inbox* in = foreignInbox(group.front().ex)) {
    if (in->Put(group)) return;
  }
  postResumes(group);
}

void postResumes(std::vector<Resume>& group) {
  auto w = std::move(group.front().work);
  {
    auto e = group.front().ex;
    asio::post(e, [group = std::move(group)]() mutable { deferEach(group); });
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

namespace base::async_internal {

void MarkWorkerThread() { tlWorker = true; }

}  // namespace base::async_internal

namespace base {

void UseWorkerInbox(asio::io_context& io) {
  if (!asio::has_service<async_internal::Inbox>(io)) {
    asio::make_service<async_internal::Inbox>(io, io);
  }
}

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
