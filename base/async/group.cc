/*
 * Counts running coroutines, lets others wait for the count to reach zero, and ties tasks to a
 * context that is cancelled to end them. Scope and group keep their context, counter and lock in a
 * shared state that each spawned task's completion handler also holds, so a task may finish after
 * its owner is destroyed. A task is counted before it is spawned and uncounted by that handler,
 * whether it returned or threw.
 */
#include "base/async/group.h"

#include <string>

#include "base/async/panic.h"
#include "base/log/log.h"

namespace asio = boost::asio;

namespace base {

using async_internal::Suspend;
using async_internal::Waiter;
using async_internal::WakeLock;

// ---- WaitGroup

void WaitGroup::Add(long n) {
  WakeLock lk(mu_);
  // Checked before the change: Add(-2) on a count of 1 panics with the count still at 1.
  if (n_ + n < 0) Panic("WaitGroup: negative counter");
  n_ += n;
  if (n_ == 0) waiters_.WakeAll(lk, Error());
}

long WaitGroup::Count() const {
  MutexLock lk(mu_);
  return n_;
}

asio::awaitable<Error> WaitGroup::Wait(Context ctx) {
  {
    MutexLock lk(mu_);
    // Comes before the look at ctx, so a zero count gives success even under an ended context.
    if (n_ == 0) co_return Error();
  }
  if (Error e = ctx.Err()) co_return e;
  Waiter w;
  co_await Suspend(
      mu_, w, ctx,
      [this](WakeLock& lk, Waiter& w) {
        mu_.AssertHeld();
        // The count may have reached zero since the first check released the lock; queueing now
        // would miss that wake-up.
        if (n_ == 0) {
          lk.Wake(w);
        } else {
          waiters_.push_back(&w);
        }
      },
      [this](WakeLock&, Waiter& w) {
        mu_.AssertHeld();
        // The waiter lives in this coroutine's frame and must not stay queued once the wait is
        // given up.
        waiters_.remove(&w);
      });
  co_return w.err;
}

// ---- TaskScope

struct TaskScope::State {
  ContextWithCancel cc;
  WaitGroup wg;
  Mutex mu;
  bool refusing GUARDED_BY(mu) = false;
  // Implies refusing; Refuse sets refusing alone, and nothing clears either flag.
  bool closed GUARDED_BY(mu) = false;
};

TaskScope::Entry& TaskScope::Entry::operator=(Entry&& o) noexcept {
  if (this != &o) {
    Reset();
    st_ = std::move(o.st_);
  }
  return *this;
}

void TaskScope::Entry::Reset() {
  // Empties st_ first, so a second Reset cannot count down twice.
  if (auto st = std::move(st_)) st->wg.Done();
}

TaskScope::TaskScope(Context parent) : st_(std::make_shared<State>()) {
  st_->cc = WithCancelCause(parent);
}

TaskScope::~TaskScope() {
  Close();
  if (long n = st_->wg.Count()) {
    log::Default().Error("task scope destroyed with tasks running", {log::Int("tasks", n)});
  }
}

const Context& TaskScope::ctx() const { return st_->cc.ctx; }

bool TaskScope::Spawn(const Executor& ex, asio::awaitable<void> task) {
  {
    MutexLock lk(st_->mu);
    // Check and count share one lock, so once Refuse has returned no new task or entry is counted.
    if (st_->refusing) return false;
    st_->wg.Add(1);
  }
  base::Spawn(ex, std::move(task), [st = st_](std::exception_ptr) { st->wg.Done(); });
  return true;
}

TaskScope::Entry TaskScope::Enter() {
  MutexLock lk(st_->mu);
  if (st_->refusing) return Entry();
  st_->wg.Add(1);
  return Entry(st_);
}

void TaskScope::Refuse() {
  MutexLock lk(st_->mu);
  st_->refusing = true;
}

bool TaskScope::Refusing() const {
  MutexLock lk(st_->mu);
  return st_->refusing;
}

void TaskScope::Close(Error cause) {
  {
    MutexLock lk(st_->mu);
    st_->refusing = true;
    st_->closed = true;
  }
  // Cancelling runs callbacks on this thread, so mu is released first; one that calls back into
  // the scope would otherwise deadlock.
  st_->cc.cancel(cause);
}

bool TaskScope::Closed() const {
  MutexLock lk(st_->mu);
  return st_->closed;
}

asio::awaitable<Error> TaskScope::Wait(Context ctx) {
  auto st = st_;  // the scope may be destroyed by the owner as soon as this returns
  co_return co_await st->wg.Wait(std::move(ctx));
}

long TaskScope::Running() const { return st_->wg.Count(); }

// ---- TaskGroup

struct TaskGroup::State {
  Executor ex;
  ContextWithCancel cc;
  WaitGroup wg;
  Mutex mu;
  Error first GUARDED_BY(mu);
  // The limit: places free, and tasks waiting for one (FIFO).
  size_t limit = 0;  // set before any task starts
  // Stays untouched when limit is 0, which means no cap.
  size_t running GUARDED_BY(mu) = 0;
  async_internal::WaitQueue queue GUARDED_BY(mu);

  void Fail(const Error& err) {
    {
      MutexLock lk(mu);
      if (first) return;
      first = err;
    }
    cc.cancel(err);
  }

  // Waits for a place (never ends early: Background context).
  asio::awaitable<void> Enter() {
    {
      MutexLock lk(mu);
      if (running < limit) {
        ++running;
        co_return;
      }
    }
    Waiter w;
    co_await Suspend(
        mu, w, Context(),
        [this](WakeLock& lk, Waiter& w) {
          mu.AssertHeld();
          if (running < limit) {
            ++running;
            lk.Wake(w);
          } else {
            queue.push_back(&w);
          }
        },
        [this](WakeLock&, Waiter& w) {
          mu.AssertHeld();
          queue.remove(&w);
        });
  }

  void Leave() {
    WakeLock lk(mu);
    // With limit 2 and two running, a handover leaves running at 2, and no newcomer can take the
    // place in between.
    if (Waiter* w = queue.pop_front()) {
      lk.Wake(*w);  // the place passes to it
    } else {
      --running;
    }
  }
};

TaskGroup::TaskGroup(const Executor& ex, Context parent, size_t limit)
    : st_(std::make_shared<State>()) {
  st_->ex = ex;
  st_->cc = WithCancelCause(parent);
  st_->limit = limit;
}

TaskGroup::~TaskGroup() { st_->cc.cancel(); }

const Context& TaskGroup::ctx() const { return st_->cc.ctx; }

void TaskGroup::Go(asio::awaitable<Error> task) {
  st_->wg.Add(1);
  base::Spawn(NewStrand(st_->ex), run(st_, std::move(task)), [st = st_](std::exception_ptr e) {
    // Recorded before Done, so Wait cannot return without this error.
    if (e) st->Fail(Error::New("task failed with an exception: " + ExceptionText(e)));
    st->wg.Done();
  });
}

asio::awaitable<void> TaskGroup::run(std::shared_ptr<State> st, asio::awaitable<Error> task) {
  // A queued task still gets its turn after the group is cancelled, and starts with the context
  // already ended.
  if (st->limit) co_await st->Enter();
  struct LeaveOnExit {
    State* st;
    ~LeaveOnExit() {
      if (st->limit) st->Leave();
    }
  } leave{st.get()};
  // Fail runs before leave gives up the place, so the next queued task sees the cancellation.
  if (Error err = co_await std::move(task)) st->Fail(err);
}

asio::awaitable<Error> TaskGroup::Wait() {
  auto st = st_;
  (void)co_await st->wg.Wait(Context());
  st->cc.cancel();
  MutexLock lk(st->mu);
  co_return st->first;
}

}  // namespace base
