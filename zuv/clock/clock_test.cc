/*
 * Checks the arithmetic of times, then time-outs, sleeps and timers, first on the fake clock and
 * then on the real one. With the fake clock, advancing only queues what is due, so a test runs the
 * loop before it looks at the results. The real-clock tests rely on lower bounds and on totals of
 * fired and stopped timers, since thread scheduling gives no exact times.
 */
#include "zuv/clock/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/async/testing.h"
#include "zuv/clock/fake.h"

namespace zuv::clock {
namespace {

using namespace std::chrono_literals;

// Differs from the errors that a time-out or a plain cancel gives, so finding it in Cause proves
// that the given cause was passed on.
const base::Error ErrTestCause = base::Error::New("test cause");

TEST(Time, MonotonicReadingsDecide) {
  Time::WallTime wall(1000s);
  Time::MonoTime mono(50s);
  Time a(wall, mono);
  // The wall clock jumped back an hour while 2 s passed.
  Time b(wall - 1h, mono + 2s);
  // The monotonic readings give 52 s - 50 s = 2 s; the wall readings would give minus one hour.
  EXPECT_EQ(b - a, 2s);
  EXPECT_LT(a, b);
  // Add moves both readings, so the monotonic difference is exactly the 3 s added.
  EXPECT_EQ(a + 3s - a, 3s);
  // Without a monotonic reading on one side, the wall readings are compared.
  EXPECT_EQ(b - Time::FromWall(wall), -1h);
  EXPECT_EQ(Time::FromWall(Time::WallTime(1500ms)).Unix(), 1);
  EXPECT_EQ(static_cast<Time::WallTime>(a), wall);
}

TEST(FakeClock, WithTimeoutFiresAtItsTime) {
  base::testing::Loop loop;
  FakeClock clk(loop.executor());
  auto [ctx, cancel] = WithTimeoutCause(base::Context(), clk, 1s, ErrTestCause);
  clk.Advance(999ms);
  loop.RunUntilIdle();
  EXPECT_FALSE(ctx.Err());
  clk.Advance(1ms);
  loop.RunUntilIdle();
  // Err is the same for a time-out and a cancel; only Cause tells them apart.
  EXPECT_EQ(ctx.Err(), base::ErrCanceled);
  EXPECT_EQ(ctx.Cause(), ErrTestCause);
  EXPECT_FALSE(ctx.Deadline().has_value());

  auto [ctx2, cancel2] = WithTimeout(base::Context(), clk, 1s);
  // The clock already stands at 1 s, so this reaches the second time-out at 2 s.
  clk.Advance(1s);
  loop.RunUntilIdle();
  EXPECT_EQ(ctx2.Err(), base::ErrCanceled);
  EXPECT_EQ(ctx2.Cause(), base::ErrDeadlineExceeded);
}

TEST(FakeClock, CancelStopsTheTimer) {
  base::testing::Loop loop;
  FakeClock clk(loop.executor());
  auto [ctx, cancel] = WithTimeoutCause(base::Context(), clk, 1s, ErrTestCause);
  EXPECT_EQ(clk.Pending(), 1u);
  cancel();
  // The timer is gone as soon as cancel returns, without running the loop.
  EXPECT_EQ(clk.Pending(), 0u);
  clk.Advance(5s);
  loop.RunUntilIdle();
  EXPECT_EQ(ctx.Err(), base::ErrCanceled);
  EXPECT_EQ(ctx.Cause(), base::ErrCanceled);

  // Going out of scope cancels too.
  {
    auto scoped = WithTimeout(base::Context(), clk, 1s);
    EXPECT_EQ(clk.Pending(), 1u);
  }
  EXPECT_EQ(clk.Pending(), 0u);
}

TEST(FakeClock, ParentDecides) {
  base::testing::Loop loop;
  FakeClock clk(loop.executor());

  // base::WithDeadline takes real steady time, which the fake clock does not move; an hour leaves
  // no chance of it passing during the test.
  auto deadline = std::chrono::steady_clock::now() + 1h;
  auto [parent, cancelParent] = base::WithDeadline(base::Context(), deadline);
  auto [child, cancelChild] = WithTimeout(parent, clk, 1s);
  ASSERT_TRUE(child.Deadline().has_value());
  // The child's own limit of 1 s does not show here, although it would end the child far earlier.
  EXPECT_EQ(*child.Deadline(), deadline);

  auto [p2, cancelP2] = base::WithCancelCause(base::Context());
  auto [c2, cancelC2] = WithTimeoutCause(p2, clk, 10s, base::ErrDeadlineExceeded);
  cancelP2(ErrTestCause);
  loop.RunUntilIdle();
  EXPECT_EQ(c2.Err(), base::ErrCanceled);
  EXPECT_EQ(c2.Cause(), ErrTestCause);
  // A time-out after the parent ended changes nothing.
  clk.Advance(10s);
  loop.RunUntilIdle();
  EXPECT_EQ(c2.Cause(), ErrTestCause);
}

TEST(FakeClock, TimersFireInOrderWithTheirTimes) {
  base::testing::Loop loop;
  FakeClock clk(loop.executor());
  Time start = clk.Now();
  std::vector<int> order;
  // Created before the 1 s timer but due after it, so the order checked below can only come from
  // the due times.
  auto a = clk.AfterFunc(3s, [&] { order.push_back(3); });
  auto b = clk.AfterFunc(1s, [&] {
    order.push_back(1);
    // Runs outside the clock's lock: it may use the clock.
    clk.AfterFunc(0s, [&] { order.push_back(0); });
    // Reads 5 s and not 1 s, because Advance had finished before this function ran.
    EXPECT_EQ(clk.Now() - start, 5s);
  });
  auto stopped = clk.AfterFunc(2s, [&] { order.push_back(2); });
  auto t = clk.NewTimer(4s);

  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());
  clk.Advance(5s);
  EXPECT_TRUE(order.empty());  // nothing runs until the executor runs it
  loop.RunUntilIdle();
  // 1 and 3 were queued by Advance in due order and 2 was stopped. 0 is queued only while 1 runs,
  // behind 3, so it comes last.
  EXPECT_EQ(order, (std::vector<int>{1, 3, 0}));
  EXPECT_FALSE(a->Stop());  // fired
  auto fired = t->C().TryReceive();
  ASSERT_TRUE(fired.has_value());
  // The channel carries the time the timer was due, not the 5 s that the clock had reached by the
  // end of the advance.
  EXPECT_EQ(*fired - start, 4s);
  EXPECT_FALSE(a->C().TryReceive().has_value());  // an AfterFunc timer delivers nothing
  EXPECT_EQ(clk.Now() - start, 5s);
}

TEST(FakeClock, Sleep) {
  base::testing::Loop loop;
  FakeClock clk(loop.executor());
  // slept starts as an error and canceled as none, so each check passes only if its Sleep has
  // stored a result.
  base::Error slept = base::ErrCanceled, canceled;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The clock and the result are parameters, not captures: the lambda is a temporary that dies
  // before the coroutine resumes, while parameters live in the coroutine's frame.
  loop.Spawn([](FakeClock& clk, base::Error& out) -> boost::asio::awaitable<void> {
    out = co_await Sleep(base::Context(), clk, 2s);
  }(clk, slept));
  loop.Spawn(
      [](FakeClock& clk, base::Context ctx, base::Error& out) -> boost::asio::awaitable<void> {
        out = co_await Sleep(ctx, clk, 1h);
      }(clk, ctx, canceled));
  // Takes both coroutines to their waits; before this neither timer need exist.
  loop.RunUntilIdle();
  EXPECT_EQ(clk.Pending(), 2u);
  // Ends the first sleep only. The second is due at 1 h and ends through cancel.
  clk.Advance(2s);
  cancel();
  loop.RunUntilIdle();
  EXPECT_FALSE(slept) << slept.Text();
  EXPECT_EQ(canceled, base::ErrCanceled);
  EXPECT_EQ(clk.Pending(), 0u);  // the cancelled sleep stopped its timer
}

TEST(RealClock, ZeroTimeoutEndsAtOnce) {
  base::testing::RunCoro(
      []() -> boost::asio::awaitable<void> {
        auto clk = NewRealClock(co_await boost::asio::this_coro::executor);
        for (Duration d : {Duration(0), Duration(-5s)}) {
          auto [ctx, cancel] = WithTimeout(base::Context(), *clk, d);
          // A limit in real time, so a time-out that never comes fails the test instead of hanging
          // it.
          auto [limit, cancelLimit] = base::WithTimeout(base::Context(), 10s);
          EXPECT_FALSE(co_await ctx.Done().Wait(limit));
          EXPECT_EQ(ctx.Cause(), base::ErrDeadlineExceeded);
        }
        Time before = clk->Now();
        EXPECT_FALSE(co_await Sleep(base::Context(), *clk, 20ms));
        EXPECT_GE(clk->Now() - before, 20ms);
      }(),
      {.threads = 2});
}

// Stop races the firing from other threads: each timer either fires or is stopped, never
// both and never neither.
TEST(RealClock, StopIsExact) {
  boost::asio::io_context io;
  auto clk = NewRealClock(io.get_executor());
  constexpr int kTimers = 2000;
  std::atomic<int> fired{0};
  std::vector<std::shared_ptr<Timer>> timers;
  // All the timers are due before any thread runs the context, so the stops below compete with a
  // full queue of firings.
  for (int i = 0; i < kTimers; ++i) timers.push_back(clk->AfterFunc(0s, [&] { ++fired; }));
  // Keeps the pool's run calls from returning while this thread is still stopping timers; the
  // reset below lets them end.
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < 3; ++i) pool.emplace_back([&] { io.run(); });
  int stopped = 0;
  for (auto& t : timers) stopped += t->Stop();
  work.reset();
  for (auto& t : pool) t.join();
  // Read after the joins, when no function can still add to fired. A timer that did both would
  // push the sum above 2000, and one that did neither would leave it below.
  EXPECT_EQ(fired + stopped, kTimers);
  for (auto& t : timers) EXPECT_FALSE(t->Stop());
}

TEST(RealClock, TimerDelivers) {
  base::testing::RunCoro([]() -> boost::asio::awaitable<void> {
    auto clk = NewRealClock(co_await boost::asio::this_coro::executor);
    Time before = clk->Now();
    auto t = clk->NewTimer(10ms);
    auto got = co_await t->C().Receive(base::Context());
    EXPECT_TRUE(got.has_value());
    if (got) EXPECT_GE(*got - before, 10ms);
    // The timer has delivered, so there is nothing left to stop.
    EXPECT_FALSE(t->Stop());
  }());
}

}  // namespace
}  // namespace zuv::clock
