/*
 * Checks how the end of a context reaches everything that hangs on it, and which error and cause
 * arrive there. Where the test itself cancels or sets something, the callbacks run on its own
 * thread before the call returns, so results are asserted on the next line without waiting. Cases
 * that suspend pass a coroutine to RunCoro, and the races add raw threads or several runner
 * threads. Leaks show up as callbacks still registered on a context's state, a count that must
 * fall back to zero when children, waits and stopped functions are gone.
 */
#include "base/async/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "base/async/await.h"
#include "base/async/context_state.h"
#include "base/async/testing.h"

namespace base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RunCoro;

// Takes derived contexts only: the background context has an empty state(), which this would
// dereference.
size_t registered(const Context& ctx) { return ctx.state()->Registered(); }

TEST(Context, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Cause());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.Done().IsSet());
  // WithoutCancel ignores its argument and returns a background context, so nothing done to the
  // child can reach the result.
  EXPECT_FALSE(WithoutCancel(WithCancel(bg).ctx).Done().IsSet());
}

TEST(Context, ParentEndReachesEveryDescendantButNotItsParent) {
  auto [root, cancel_root] = WithCancel(Background());
  auto [mid, cancel_mid] = WithCancelCause(root);
  auto [timed, cancel_timed] = WithTimeout(mid, 1h);
  auto [leaf, cancel_leaf] = WithCancel(timed);
  Event ev;
  // The chain is now root, mid, timed, leaf, any, and the sibling made next hangs on root beside
  // mid.
  Context any = AnyOf(leaf, ev);
  auto [sibling, cancel_sibling] = WithCancel(root);

  Error cause = Error::New("shutting down");
  cancel_mid(cause);
  for (const Context* c : {&mid, &timed, &leaf, &any}) {
    EXPECT_TRUE(c->Done().IsSet());
    // This holds for timed too: its own deadline is an hour away, so the parent's end comes first
    // and decides the error.
    EXPECT_EQ(c->Err(), ErrCanceled);
    EXPECT_EQ(c->Cause(), cause) << "the cause is inherited";
  }
  EXPECT_FALSE(root.Err());
  EXPECT_FALSE(sibling.Err());

  // No cause is given, so the sibling's cause falls back to ErrCanceled, while mid has already
  // ended and keeps its own.
  cancel_root();
  EXPECT_EQ(sibling.Err(), ErrCanceled);
  EXPECT_EQ(sibling.Cause(), ErrCanceled);
  EXPECT_EQ(mid.Cause(), cause) << "only the first end counts";
}

TEST(Context, CancelCauses) {
  Error why = Error::New("why");
  struct Case {
    const char* name;
    std::function<void(ContextWithCancel&)> end;
    Error want_cause;
  };
  // Each case ends a fresh context by another route. The last one moves the cancel function into a
  // local, whose destructor cancels as the lambda returns.
  Case cases[] = {
      {"no cause", [](ContextWithCancel& c) { c.cancel(); }, ErrCanceled},
      {"cause", [&](ContextWithCancel& c) { c.cancel(why); }, why},
      {"weak with cause", [&](ContextWithCancel& c) { c.cancel.Weak()(why); }, why},
      {"first wins", [&](ContextWithCancel& c) { c.cancel(why), c.cancel(Error::New("x")); }, why},
      {"destroyed", [](ContextWithCancel& c) { CancelFunc drop = std::move(c.cancel); },
       ErrCanceled},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ContextWithCancel c = WithCancelCause(Background());
    EXPECT_FALSE(c.ctx.Err());
    tc.end(c);
    EXPECT_EQ(c.ctx.Err(), ErrCanceled);
    EXPECT_EQ(c.ctx.Cause(), tc.want_cause);
  }
}

TEST(Context, WeakCancelDoesNotKeepTheContext) {
  WeakCancelFunc weak;
  {
    // The pair holds both the context and its cancel function, so the closing brace drops the last
    // strong references and leaves weak pointing at nothing.
    auto c = WithCancel(Background());
    weak = c.cancel.Weak();
  }
  weak(Error::New("late"));  // a timer firing after the work ended: no effect, no crash
}

TEST(Context, BeforeCancelHookRunsOnceBeforeTheEnd) {
  auto [ctx, cancel] = WithCancelCause(Background());
  int runs = 0;
  // Starts as true so that the final check also fails if the hook never runs.
  bool ended_when_run = true;
  cancel.SetBeforeCancel([&, c = ctx] {
    ++runs;
    ended_when_run = c.Err().ok() == false;
  });
  cancel();
  cancel(Error::New("again"));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(ended_when_run);
}

TEST(Context, Deadlines) {
  auto now = std::chrono::steady_clock::now();
  auto [a, cancel_a] = WithDeadline(Background(), now + 1h);
  EXPECT_EQ(a.Deadline(), now + 1h);
  // The nearer deadline wins: two hours asked for under a parent with one hour left gives one
  // hour.
  auto [later, cancel_later] = WithDeadline(a, now + 2h);
  EXPECT_EQ(later.Deadline(), now + 1h) << "a later deadline than the parent's changes nothing";
  auto [plain, cancel_plain] = WithCancel(a);
  EXPECT_EQ(plain.Deadline(), now + 1h);

  auto [past, cancel_past] = WithDeadline(a, now - 1s);
  EXPECT_EQ(past.Err(), ErrDeadlineExceeded) << "a passed deadline ends it at once";

  // The timer ends soon, and child, which has no earlier deadline of its own, ends through its
  // parent link.
  auto [soon, cancel_soon] = WithTimeout(a, 20ms);
  auto [child, cancel_child] = WithCancel(soon);
  RunCoro([](Context c) -> asio::awaitable<void> {
    // Waiting under the background context leaves child's end as the only way out, and an empty
    // error means that the signal was set. The context comes in as a parameter, not a capture, so
    // the coroutine frame owns its copy.
    EXPECT_FALSE(co_await c.Done().Wait(Background()));
  }(child));
  EXPECT_EQ(soon.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(soon.Cause(), ErrDeadlineExceeded);
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded);
  EXPECT_FALSE(a.Err());
}

TEST(Context, DerivedContextsDetachFromTheirParent) {
  auto [parent, cancel] = WithCancel(Background());
  Event ev;
  // Every round drops a plain child, a child with a pending timer and a join of three sources, so
  // a link that outlived its owner would leave up to hundreds of registrations on parent.
  for (int i = 0; i < 100; ++i) {
    auto c = WithCancel(parent);
    auto t = WithTimeout(parent, 1h);
    Context any = AnyOf(parent, ev, c.ctx.Done());
  }
  EXPECT_EQ(registered(parent), 0u);
  EXPECT_EQ(ev.signal().IsSet(), false);

  // Cancelled but still referenced: detached all the same.
  auto kept = WithCancel(parent);
  EXPECT_EQ(registered(parent), 1u);
  kept.cancel();
  EXPECT_EQ(registered(parent), 0u);
  EXPECT_EQ(kept.ctx.Err(), ErrCanceled);
}

TEST(Context, AnyOf) {
  {
    auto [parent, cancel] = WithCancel(Background());
    Event a, b;
    Context any = AnyOf(parent, a, b);
    EXPECT_FALSE(any.Err());
    // One of the two signals is enough, and the end does not travel up to parent.
    b.Set();
    EXPECT_EQ(any.Err(), ErrCanceled);
    EXPECT_FALSE(parent.Err());
  }
  {
    auto [parent, cancel] = WithTimeout(Background(), 1h);
    Event a;
    Context any = AnyOf(parent, a);
    EXPECT_EQ(any.Deadline(), parent.Deadline());
    Error cause = Error::New("parent's cause");
    // Here the end comes through the parent, so its cause is inherited along with its error.
    cancel(cause);
    EXPECT_EQ(any.Cause(), cause);
  }
  {
    Event set;
    set.Set();
    EXPECT_EQ(AnyOf(Background(), Event(), set).Err(), ErrCanceled) << "already set";
    EXPECT_FALSE(AnyOf(Background(), Signal()).Err()) << "an empty signal never ends";
  }
}

TEST(Context, AfterFunc) {
  {
    auto [ctx, cancel] = WithCancel(Background());
    int runs = 0;
    AfterFuncStop stop = AfterFunc(ctx, [&] { ++runs; });
    cancel();
    // The second call must not run the function again.
    cancel();
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(stop()) << "it has run";
  }
  {
    auto [ctx, cancel] = WithCancel(Background());
    int runs = 0;
    AfterFuncStop stop = AfterFunc(ctx, [&] { ++runs; });
    // The first stop takes the function off the context and reports success; the second finds
    // nothing left to stop and returns false.
    EXPECT_TRUE(stop());
    EXPECT_FALSE(stop());
    cancel();
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(registered(ctx), 0u);
  }
  {
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    int runs = 0;
    (void)AfterFunc(ctx, [&] { ++runs; });
    EXPECT_EQ(runs, 1) << "an ended context runs it at once";
  }
  {
    // Dropping the stop handle does not stop the function.
    auto [ctx, cancel] = WithCancel(Background());
    int runs = 0;
    (void)AfterFunc(ctx, [&] { ++runs; });
    // The stop handle is already gone, so the function must be kept by something other than the
    // handle until this call runs it.
    cancel();
    EXPECT_EQ(runs, 1);
  }
}

TEST(Context, OnSetRegistration) {
  Event ev;
  int runs = 0;
  {
    // Each callback adds a different amount, so the total tells which ones ran. This one is
    // unregistered at the brace, before the Set, and its 1 never shows: 10 is kept alone, 110 is
    // kept and late.
    Registration r = ev.signal().OnSet([&] { ++runs; });
    EXPECT_EQ(ev.signal().IsSet(), false);
  }
  Registration kept = ev.signal().OnSet([&] { runs += 10; });
  ev.Set();
  EXPECT_EQ(runs, 10);
  EXPECT_FALSE(kept.Reset());
  Registration late = ev.signal().OnSet([&] { runs += 100; });
  EXPECT_EQ(runs, 110) << "runs at once when already set";
}

// Cancellation racing with the making and dropping of children on other threads: every child
// made under the parent ends, and no registration is left behind.
TEST(Context, ConcurrentCancelAndDerive) {
  for (int round = 0; round < 20; ++round) {
    auto [parent, cancel] = WithCancel(Background());
    // Each function made must be counted in ended once, either by running or by being stopped in
    // time, so the two totals match whatever the timing.
    std::atomic<int> ended{0}, made{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, p = parent] {
        for (int i = 0; i < 50; ++i) {
          auto c = WithCancel(p);
          Context any = AnyOf(c.ctx, Event());
          auto stop = AfterFunc(any, [&] { ended.fetch_add(1); });
          made.fetch_add(1);
          if (i % 2) c.cancel();
          // An odd round has just cancelled c, which must have ended any by now unless the
          // parent's cancel got to c first and is still passing the end on. Reading p after any
          // rules that case out: if p is still running, no other thread was ending c.
          if (!any.Err() && !p.Err() && i % 2) ADD_FAILURE() << "cancel did not reach AnyOf";
          if (!any.Err() && stop()) ended.fetch_add(1);  // stopped before the end: counts too
        }
      });
    }
    // Gives the workers a chance to start, so that the cancel is likely to land among their
    // rounds.
    std::this_thread::yield();
    cancel();
    // The workers use the counters by reference, so they must finish before the totals are read
    // and the counters go out of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ended.load(), made.load());
    EXPECT_EQ(registered(parent), 0u);
  }
}

TEST(Event, WaitUnderAContext) {
  RunCoro(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Set by another task.
        Event ev;
        // The event is passed by value: the copy shares its state, and the task's frame owns it.
        // With two threads the Set may come before, during or after the start of the wait.
        Spawn(ex, [](Event ev) -> asio::awaitable<void> {
          ev.Set();
          co_return;
        }(ev));
        EXPECT_FALSE(co_await ev.Wait(Background()));
        EXPECT_FALSE(co_await ev.Wait(Background())) << "set stays set";

        // The context ends first: its error, and the registrations are gone.
        Event never;
        auto [ctx, cancel] = WithTimeout(Background(), 10ms);
        EXPECT_EQ(co_await never.Wait(ctx), ErrDeadlineExceeded);
        EXPECT_EQ(never.signal().IsSet(), false);

        auto [ended, cancel_ended] = WithCancel(Background());
        cancel_ended();
        EXPECT_EQ(co_await never.Wait(ended), ErrCanceled);
      }(),
      {.threads = 2});
}

// A timer raced against an Event with awaitable operators inside one task: the Event's wait
// is cancelled cleanly and leaves nothing registered.
TEST(Event, WaitCancelledByAwaitableOperator) {
  RunCoro([]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    Event ev;
    auto [ctx, cancel] = WithCancel(Background());
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    // The operator cancels the losing side when the first one completes. Nothing sets the event
    // yet, so the timer at 5 ms must win and the wait must take its registration off ctx.
    auto r = co_await (t.async_wait(use_nothrow) || ev.Wait(ctx));
    EXPECT_EQ(r.index(), 0u) << "the timer wins";
    EXPECT_EQ(registered(ctx), 0u);
    ev.Set();
    // The hour makes a missed Set obvious: the race would hang instead of finishing at once.
    asio::steady_timer t2(co_await asio::this_coro::executor, 1h);
    auto r2 = co_await (t2.async_wait(use_nothrow) || ev.Wait(ctx));
    EXPECT_EQ(r2.index(), 1u) << "the set event wins";
  }());
}

// A wait never misses a Set made on another thread at the same moment.
TEST(Event, SetRacingWithWait) {
  RunCoro(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 300; ++i) {
          Event ev;
          auto [ctx, cancel] = WithCancel(Background());
          Spawn(ex, [](Event ev) -> asio::awaitable<void> {
            ev.Set();
            co_return;
          }(ev));
          // In 100 of the 300 rounds a cancel races with the Set as well. The weak canceller may
          // run after the round is over, when the context is gone and there is nothing to cancel.
          if (i % 3 == 0) {
            Spawn(ex, [](WeakCancelFunc c) -> asio::awaitable<void> {
              c();
              co_return;
            }(cancel.Weak()));
          }
          Error err = co_await ev.Wait(ctx);
          if (err) {
            EXPECT_EQ(err, ErrCanceled);
            // A round without a canceller can end only by the Set, so an error there means that
            // the wait went wrong.
            EXPECT_EQ(i % 3, 0);
            EXPECT_FALSE(co_await ev.Wait(Background()));  // the Set still arrives
          }
        }
      }(),
      {.threads = 4});
}

}  // namespace
}  // namespace base
