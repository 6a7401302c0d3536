/*
 * Runs WaitGroup, TaskGroup, TaskScope and SingleFlight inside coroutines driven by RunCoro and
 * checks how waiting, failure, cancellation and refusal meet. An Error converts to true when it
 * holds a failure, so EXPECT_FALSE on a Wait means that it succeeded. Tasks share counters and
 * events with the test body by reference or pointer, so the bodies await them before those objects
 * go. Tests whose tasks throw pair QuietLog with ExpectEscapes, which counts the exceptions that
 * got out.
 */
#include "base/async/group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/async/panic.h"
#include "base/async/single_flight.h"
#include "base/async/testing.h"
#include "base/log/log.h"

namespace base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RunCoro;

// Discards what is logged while it exists (the tests that make tasks throw).
struct QuietLog {
  log::Logger saved = log::Default();
  QuietLog() { log::SetDefault(log::Logger()); }
  ~QuietLog() { log::SetDefault(saved); }
};

// Requeues the coroutine on its own executor, so handlers already waiting there get a turn. With
// several threads it does not guarantee that tasks on other strands have progressed.
asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(WaitGroup, WaitsForZeroOrTheContext) {
  RunCoro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    WaitGroup wg;
    EXPECT_FALSE(co_await wg.Wait(Background())) << "zero: at once";
    wg.Add(2);
    auto [ctx, cancel] = WithTimeout(Background(), 2ms);
    EXPECT_EQ(co_await wg.Wait(ctx), ErrDeadlineExceeded);
    for (int i = 0; i < 2; ++i) {
      // The task's input is a parameter, not a capture: parameters live in the coroutine frame,
      // while this closure is a temporary that may be gone by the time the task runs.
      Spawn(ex, [](WaitGroup& wg) -> asio::awaitable<void> {
        wg.Done();
        co_return;
      }(wg));
    }
    EXPECT_FALSE(co_await wg.Wait(Background()));
    EXPECT_THROW(wg.Done(), PanicError) << "below zero";
  }());
}

// A task of the group that waits for the group's context to end.
asio::awaitable<Error> waitForEnd(Context ctx, std::atomic<int>* saw_end) {
  Error err = co_await ctx.Done().Wait(Background());
  if (!err && ctx.Err()) saw_end->fetch_add(1);
  // Once cancelled, the waiter returns ErrCanceled, a failure of its own, which the group must not
  // let replace the error that came first.
  co_return ctx.Err();
}

TEST(TaskGroup, FirstErrorCancelsTheOthers) {
  RunCoro(
      []() -> asio::awaitable<void> {
        TaskGroup g(co_await asio::this_coro::executor);
        std::atomic<int> saw_end{0};
        for (int i = 0; i < 5; ++i) g.Go(waitForEnd(g.ctx(), &saw_end));
        Error first = Error::New("first");
        g.Go([](Error e) -> asio::awaitable<Error> {
          co_await yield();
          co_return e;
        }(first));
        g.Go([](Context ctx) -> asio::awaitable<Error> {
          (void)co_await ctx.Done().Wait(Background());
          co_return Error::New("second");  // dropped: not the first
        }(g.ctx()));
        EXPECT_EQ(co_await g.Wait(), first);
        EXPECT_EQ(saw_end.load(), 5);
        EXPECT_EQ(g.ctx().Err(), ErrCanceled);
        EXPECT_EQ(g.ctx().Cause(), first);
      }(),
      {.threads = 4});
}

TEST(TaskGroup, SuccessAndExceptions) {
  QuietLog quiet;
  testing::ExpectEscapes escapes;
  RunCoro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      TaskGroup g(ex);
      for (int i = 0; i < 3; ++i) g.Go([]() -> asio::awaitable<Error> { co_return Error(); }());
      EXPECT_FALSE(co_await g.Wait());
      EXPECT_EQ(g.ctx().Err(), ErrCanceled) << "Wait ends the group's context";
    }
    {
      auto [parent, cancel] = WithCancel(Background());
      TaskGroup g(ex, parent);
      std::atomic<int> saw_end{0};
      g.Go(waitForEnd(g.ctx(), &saw_end));
      cancel();
      // The task returns ctx.Err(), which makes ErrCanceled the first failure; a parent's end thus
      // comes back as a task's result.
      EXPECT_EQ(co_await g.Wait(), ErrCanceled) << "the parent's end reaches the tasks";
    }
    {
      TaskGroup g(ex);
      g.Go([]() -> asio::awaitable<Error> {
        // The co_return after it makes this lambda a coroutine. Without one, Panic would throw
        // while the argument of Go is being built, before the group has a task to fail.
        Panic("boom");
        co_return Error();
      }());
      Error err = co_await g.Wait();
      EXPECT_NE(err.Text().find("boom"), std::string::npos)
          << "an exception is a failure, not success: " << err.Text();
    }
  }());
  EXPECT_EQ(escapes.Count(), 1);
}

TEST(TaskGroup, LimitBoundsTasksRunningAtOnce) {
  struct Count {
    std::atomic<int> now{0}, peak{0}, done{0};
  } c;
  RunCoro(
      [](Count& c) -> asio::awaitable<void> {
        TaskGroup g(co_await asio::this_coro::executor, Background(), 3);
        for (int i = 0; i < 20; ++i) {
          g.Go([](Count& c) -> asio::awaitable<Error> {
            int n = ++c.now;
            // Raises peak to n without losing a higher value from another thread: a failed
            // exchange reloads p. With n = 3 and p = 2, if another task stores 3 first, p becomes
            // 3 and the loop ends.
            for (int p = c.peak; n > p && !c.peak.compare_exchange_weak(p, n);) {
            }
            // Keeps the task in its place over several turns, so that others can overlap with it;
            // tasks done in one turn could leave peak at 1.
            for (int k = 0; k < 3; ++k) co_await yield();
            // Must come before the task ends: its place is freed after that, and a successor
            // counted too early could push peak to 4.
            --c.now;
            ++c.done;
            co_return Error();
          }(c));
        }
        EXPECT_FALSE(co_await g.Wait());
      }(c),
      {.threads = 4});
  EXPECT_EQ(c.done.load(), 20);
  EXPECT_LE(c.peak.load(), 3);
  EXPECT_GE(c.peak.load(), 2);
}

TEST(TaskScope, CloseEndsTheTasksAndWaitAwaitsThem) {
  RunCoro(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TaskScope scope;
        std::atomic<int> ended{0};
        for (int i = 0; i < 10; ++i) {
          EXPECT_TRUE(
              scope.Spawn(ex, [](Context ctx, std::atomic<int>& ended) -> asio::awaitable<void> {
                (void)co_await ctx.Done().Wait(Background());
                // Work after the cancellation: Wait must last until this has run too, or ended
                // could be short of 10 below.
                co_await yield();
                ended++;
              }(scope.ctx(), ended)));
        }
        co_await yield();
        EXPECT_EQ(scope.Running(), 10);
        auto [short_ctx, cancel] = WithTimeout(Background(), 2ms);
        EXPECT_EQ(co_await scope.Wait(short_ctx), ErrDeadlineExceeded);
        Error why = Error::New("stopping");
        scope.Close(why);
        EXPECT_EQ(scope.ctx().Cause(), why);
        EXPECT_FALSE(scope.Spawn(ex, []() -> asio::awaitable<void> { co_return; }()))
            << "closed scopes refuse tasks";
        EXPECT_FALSE(co_await scope.Wait());
        EXPECT_EQ(ended.load(), 10);
        EXPECT_EQ(scope.Running(), 0);
      }(),
      {.threads = 4});
}

// Entries count as tasks do; Refuse lets the work in flight finish under a live context while
// new work is refused, and an entry given up early (Reset, a move) leaves once.
TEST(TaskScope, EntriesAreAwaitedAndRefusedAfterRefuse) {
  RunCoro(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TaskScope scope;
        Event release;
        std::atomic<bool> left{false};
        auto in = scope.Enter();
        EXPECT_TRUE(in);
        EXPECT_TRUE(scope.Spawn(ex,
                                [](TaskScope::Entry in, Event release,
                                   std::atomic<bool>& left) -> asio::awaitable<void> {
                                  (void)co_await release.Wait(Background());
                                  left = true;
                                  // The entry leaves before the task does; the parameter's
                                  // destructor then finds it empty and takes nothing more off the
                                  // count.
                                  in.Reset();
                                }(scope.Enter(), release, left)));
        auto moved = std::move(in);
        EXPECT_FALSE(in) << "a moved-from entry is empty";
        auto other = scope.Enter();
        // Before this line four are counted: the first entry, the task, the task's entry and the
        // one in other. Assigning drops the last, which leaves 3.
        other = std::move(moved);  // the entry assigned over leaves
        co_await yield();
        EXPECT_EQ(scope.Running(), 3) << "two entries and the task";
        scope.Refuse();
        EXPECT_TRUE(scope.Refusing());
        EXPECT_FALSE(scope.Closed());
        EXPECT_FALSE(scope.Enter()) << "refused after Refuse";
        EXPECT_FALSE(scope.Spawn(ex, []() -> asio::awaitable<void> { co_return; }()));
        EXPECT_FALSE(scope.ctx().Err()) << "Refuse leaves the context running";
        auto [shortCtx, cancel] = WithTimeout(Background(), 2ms);
        EXPECT_EQ(co_await scope.Wait(shortCtx), ErrDeadlineExceeded);
        other.Reset();
        other.Reset();
        // The task waits on a copy of release, and setting this one reaches it, since copies of an
        // Event share their state.
        release.Set();
        EXPECT_FALSE(co_await scope.Wait());
        EXPECT_TRUE(left.load());
        EXPECT_EQ(scope.Running(), 0);
        scope.Close();
        EXPECT_TRUE(scope.Closed());
        EXPECT_TRUE(scope.ctx().Err());
      }(),
      {.threads = 4});
}

TEST(SingleFlight, ConcurrentCallersShareOneRun) {
  struct Shared {
    SingleFlight<std::string, int> sf;
    std::atomic<int> runs{0};
    Event release;
  } sh;
  RunCoro(
      [](Shared& sh) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        WaitGroup wg;
        std::atomic<int> got{0};
        auto fn = [&sh]() -> asio::awaitable<Result<int>> {
          // The run stays in flight until release is set, so callers arriving meanwhile join it.
          // One arriving after its end would start a second run.
          sh.runs++;
          (void)co_await sh.release.Wait(Background());
          co_return 42;
        };
        for (int i = 0; i < 20; ++i) {
          // Comes before Spawn, so that the Wait below cannot find zero while tasks have yet to
          // start.
          wg.Add(1);
          Spawn(ex,
                [](Shared& sh, auto fn, WaitGroup& wg,
                   std::atomic<int>& got) -> asio::awaitable<void> {
                  auto r = co_await sh.sf.Do(Background(), "k", fn);
                  if (r && *r == 42) got++;
                  // Comes last, because Wait may return as soon as the count is zero, and got is
                  // read then.
                  wg.Done();
                }(sh, fn, wg, got));
        }
        // A caller whose context ends leaves with its error; the run goes on for the others.
        auto [ctx, cancel] = WithTimeout(Background(), 5ms);
        auto mine = co_await sh.sf.Do(ctx, "k", fn);
        EXPECT_EQ(mine.error(), ErrDeadlineExceeded);
        EXPECT_EQ(sh.sf.Size(), 1u);
        sh.release.Set();
        EXPECT_FALSE(co_await wg.Wait(Background()));
        EXPECT_EQ(got.load(), 20);
        EXPECT_EQ(sh.runs.load(), 1);
        EXPECT_EQ(sh.sf.Size(), 0u) << "a finished run is forgotten";
        // Errors are shared too, and the next call runs again.
        Error bad = Error::New("dial failed");
        // Temporaries live to the end of the full expression, so the closure holding bad outlasts
        // the co_await.
        auto r = co_await sh.sf.Do(Background(), "k", [bad]() -> asio::awaitable<Result<int>> {
          co_return Unexpected(bad);
        });
        EXPECT_EQ(r.error(), bad);
      }(sh),
      {.threads = 4});
}

TEST(SingleFlight, AnExceptionReachesEveryCallerAsAnError) {
  QuietLog quiet;
  testing::ExpectEscapes escapes;
  RunCoro([]() -> asio::awaitable<void> {
    SingleFlight<int, int> sf;
    auto r = co_await sf.Do(Background(), 1, []() -> asio::awaitable<Result<int>> {
      Panic("dial exploded");
      co_return 0;
    });
    EXPECT_FALSE(r.has_value());
    if (!r) EXPECT_NE(r.error().Text().find("dial exploded"), std::string::npos);
    EXPECT_EQ(sf.Size(), 0u);
  }());
  EXPECT_EQ(escapes.Count(), 1) << "the exception still counts as escaped";
}

}  // namespace
}  // namespace base
