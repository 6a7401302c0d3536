// Spawn, Await, BlockingPool, RWMutex and the test runners themselves.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <latch>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/async/await.h"
#include "base/async/blocking_pool.h"
#include "base/async/context_state.h"
#include "base/async/group.h"
#include "base/async/panic.h"
#include "base/async/rwmutex.h"
#include "base/async/spawn.h"
#include "base/async/testing.h"
#include "base/log/log.h"
#include "base/sync.h"

namespace base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RunCoro;

// Keeps the records logged while it exists.
class CaptureLog {
 public:
  // A record copied into owned strings, since the Record passed to Handle is only a reference and
  // the tests read the entries later.
  struct Entry {
    std::string msg;
    std::vector<std::pair<std::string, std::string>> attrs;  // string attributes only
    // The first attribute with that key wins. A missing key gives an empty string, so a comparison
    // with the expected text fails instead of reading past the end.
    std::string Attr(const std::string& k) const {
      for (auto& [key, v] : attrs) {
        if (key == k) return v;
      }
      return "";
    }
  };

  // saved_ is filled in the initializer list, before the body replaces the default logger. The
  // handler keeps a raw pointer to this object, so nothing may log through it after the CaptureLog
  // is gone.
  CaptureLog() : saved_(log::Default()) { log::SetDefault(log::Logger(std::make_shared<H>(this))); }
  ~CaptureLog() { log::SetDefault(saved_); }

  // Gives a copy taken under the lock, so a test can walk it while other threads still log.
  std::vector<Entry> entries() {
    base::MutexLock lk(mu_);
    return entries_;
  }

 private:
  struct H : log::Handler {
    explicit H(CaptureLog* c) : c(c) {}
    CaptureLog* c;
    // LogEscapedException returns early when the error level is off, so every level has to be on
    // for its records to arrive here.
    bool Enabled(log::Level) const override { return true; }
    void Handle(const log::Record& r) override {
      Entry e{std::string(r.message), {}};
      for (const auto& a : r.attrs) {
        if (a.value.kind() == log::Value::Kind::String)
          e.attrs.emplace_back(a.key, a.value.AsString());
      }
      base::MutexLock lk(c->mu_);
      c->entries_.push_back(std::move(e));
    }
    // A derived logger still writes into the same CaptureLog, but the attributes given here are
    // dropped and do not show up in Entry::attrs.
    std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr>) const override {
      return std::make_shared<H>(c);
    }
    std::shared_ptr<log::Handler> WithGroup(std::string) const override {
      return std::make_shared<H>(c);
    }
  };

  log::Logger saved_;
  base::Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
};

// Kept out of line so that it has a stack frame of its own: the test below looks for this name in
// the logged stack.
[[gnu::noinline]] void explodeDeepInside() { Panic("invariant broken"); }

TEST(Spawn, LogsAnEscapedExceptionWithItsStackAndGoesOn) {
  CaptureLog cap;
  testing::ExpectEscapes escapes;
  RunCoro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Event done1, done2;
    std::exception_ptr seen;
    // The lambda captures nothing, because the closure is a temporary that is gone before the
    // coroutine ends. The done callback may refer to locals, since this coroutine waits for both
    // events before it returns.
    Spawn(
        ex,
        []() -> asio::awaitable<void> {
          explodeDeepInside();
          // Never reached, but it makes the lambda a coroutine. Without it the exception would
          // leave the call itself, before Spawn had a task.
          co_return;
        }(),
        [&](std::exception_ptr e) {
          // Stored before done1 is set, so the check after the wait reads the final value.
          seen = e;
          done1.Set();
        });
    Spawn(
        ex,
        []() -> asio::awaitable<void> {
          throw std::runtime_error("plain");
          co_return;
        }(),
        [&](std::exception_ptr) { done2.Set(); });
    EXPECT_FALSE(co_await done1.Wait(Background()));
    EXPECT_FALSE(co_await done2.Wait(Background()));
    EXPECT_TRUE(seen);
  }());
  EXPECT_EQ(escapes.Count(), 2) << "each escape reaches the hook, which fails a test by default";
  auto entries = cap.entries();
  ASSERT_EQ(entries.size(), 2u);
  for (auto& e : entries) EXPECT_EQ(e.msg, "task failed with an exception");
  // Picks the records by their text and not by position, so the test does not depend on which task
  // ended first; the next line takes whichever entry is left by comparing addresses.
  const auto& panic = entries[0].Attr("exception") == "invariant broken" ? entries[0] : entries[1];
  const auto& plain = &panic == &entries[0] ? entries[1] : entries[0];
  EXPECT_EQ(panic.Attr("exception"), "invariant broken");
  EXPECT_NE(panic.Attr("stack").find("explodeDeepInside"), std::string::npos)
      << "the thrower's stack: " << panic.Attr("stack");
  EXPECT_EQ(plain.Attr("exception"), "plain");
  // A plain std::runtime_error carries no stack, so the logged one has to say that it comes from
  // the catch site.
  EXPECT_NE(plain.Attr("stack").find("catch site"), std::string::npos);
}

// Runs a task that breaks an invariant, under the test programs' own escape hook.
void escapeOneTask() {
  CaptureLog quiet;
  RunCoro([]() -> asio::awaitable<void> {
    // Copies of an Event share one signal: the callback sets its captured copy and the wait on
    // this one ends.
    Event done;
    Spawn(
        co_await asio::this_coro::executor,
        []() -> asio::awaitable<void> {
          explodeDeepInside();
          co_return;
        }(),
        [done](std::exception_ptr) { done.Set(); });
    (void)co_await done.Wait(Background());
  }());
}

TEST(Spawn, AnEscapedExceptionFailsTheTestThatRanIt) {
  // This macro passes only when exactly one non-fatal failure with this text is raised on the
  // calling thread, so the task has to run on this thread too.
  EXPECT_NONFATAL_FAILURE(escapeOneTask(), "task failed with an exception: invariant broken");
}

TEST(Spawn, RunsOnAStrand) {
  RunCoro(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        EXPECT_TRUE(IsStrand(ex));
        Executor plain = NewStrand(ex);
        // target matches the exact type only: a strand wrapped around another strand would give
        // null here.
        auto* io_ex = plain.target<asio::strand<asio::io_context::executor_type>>();
        EXPECT_TRUE(io_ex) << "strands do not nest";
        Executor inner = io_ex->get_inner_executor();
        EXPECT_FALSE(IsStrand(inner));
        EXPECT_TRUE(IsStrand(StrandOf(inner)));
        Executor mine = NewStrand(ex);
        Event done;
        // The strand and the event are passed as parameters, which the coroutine frame copies;
        // captures would die with the temporary closure.
        Spawn(mine, [](Executor want, Event done) -> asio::awaitable<void> {
          EXPECT_TRUE((co_await asio::this_coro::executor) == want) << "a strand is kept as given";
          done.Set();
        }(mine, done));
        EXPECT_FALSE(co_await done.Wait(Background()));
      }(),
      {.threads = 2});
}

TEST(Await, TheContextsEndCancelsTheOperation) {
  RunCoro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Far longer than the test may take, so the first wait can end only through the context.
    asio::steady_timer t(ex, 1h);
    {
      auto [ctx, cancel] = WithTimeout(Background(), 5ms);
      auto start = std::chrono::steady_clock::now();
      auto [ec] = co_await Await(ctx, t.async_wait(asio::deferred));
      EXPECT_EQ(ec, asio::error::operation_aborted);
      EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
      // Half of the timer's hour: it proves that the wait was cut short, yet leaves a slow machine
      // plenty of room after the 5ms deadline.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 30min);
      EXPECT_EQ(ctx.state()->Registered(), 0u) << "one registration per wait, removed after";
    }
    {
      auto [ctx, cancel] = WithCancel(Background());
      // Cancelled before Await is called, so the operation must not even be initiated.
      cancel();
      bool started = false;
      // Any callable that takes a completion token is an operation too.
      auto op = [&](auto token) {
        return asio::async_initiate<decltype(token), void(boost::system::error_code)>(
            [&](auto h) {
              started = true;
              std::move(h)(boost::system::error_code());
            },
            token);
      };
      auto [ec] = co_await Await(ctx, op);
      EXPECT_EQ(ec, asio::error::operation_aborted);
      EXPECT_FALSE(started) << "not started under an ended context";
    }
    {
      // A context that does not end leaves the operation alone.
      auto [ctx, cancel] = WithCancel(Background());
      // Reuses the timer whose hour-long wait was aborted above; now the operation finishes first
      // and the registration must be gone on this path too.
      t.expires_after(1ms);
      auto [ec] = co_await Await(ctx, t.async_wait(asio::deferred));
      EXPECT_FALSE(ec);
      EXPECT_EQ(ctx.state()->Registered(), 0u);
    }
  }());
}

TEST(BlockingPool, RunsOnItsThreadsAndResumesOnTheCallersStrand) {
  // The size matters: the two gated calls below occupy both threads, so that a third call has to
  // queue.
  BlockingPool pool(2);
  RunCoro(
      [](BlockingPool& pool) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>();
        std::thread::id caller = std::this_thread::get_id(), ran_on;
        EXPECT_FALSE(
            co_await pool.RunBlocking(Background(), [&] { ran_on = std::this_thread::get_id(); }));
        EXPECT_NE(ran_on, caller);
        // The pointer is tested first, since it is null when the executor is not this strand type.
        EXPECT_TRUE(strand && strand->running_in_this_thread());

        // The exception is thrown on a pool thread and has to come out of the co_await in the
        // caller.
        EXPECT_THROW(
            co_await pool.RunBlocking(Background(), [] { throw std::runtime_error("db"); }),
            std::runtime_error);

        // Both threads busy: a queued call whose context ends is dropped unrun.
        std::latch gate(1);
        WaitGroup busy;
        // Added before the tasks start, so the count cannot reach zero while one is still to come.
        busy.Add(2);
        Event started[2];
        for (int i = 0; i < 2; ++i) {
          Spawn(ex,
                [](BlockingPool& pool, std::latch& gate, Event started,
                   WaitGroup& busy) -> asio::awaitable<void> {
                  EXPECT_FALSE(co_await pool.RunBlocking(Background(), [&] {
                    started.Set();
                    gate.wait();
                  }));
                  busy.Done();
                }(pool, gate, started[i], busy));
        }
        // Goes on only once both jobs are running. Otherwise the call below could find a free
        // thread and run.
        for (auto& s : started) (void)co_await s.Wait(Background());
        bool ran = false;
        auto [ctx, cancel] = WithTimeout(Background(), 5ms);
        EXPECT_EQ(co_await pool.RunBlocking(ctx, [&] { ran = true; }), ErrDeadlineExceeded);
        EXPECT_FALSE(ran);
        // Opened only after the checks, since a freed thread could otherwise take the queued call.
        gate.count_down();
        // The tasks hold references to gate and busy, locals of this frame, so the frame has to
        // outlast them.
        EXPECT_FALSE(co_await busy.Wait(Background()));
      }(pool),
      {.threads = 2});
  pool.Stop();
  RunCoro([](BlockingPool& pool) -> asio::awaitable<void> {
    EXPECT_EQ(co_await pool.RunBlocking(Background(), [] {}), ErrPoolStopped);
  }(pool));
}

TEST(RWMutex, AWaitingWriterKeepsNewReadersOut) {
  RWMutex mu;
  // This hold keeps the writer waiting until the unlock further down.
  mu.lock_shared();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    std::unique_lock lk(mu);
    wrote = true;
  });
  // Readers still get in until the writer waits; then they are kept out.
  // Not checked: a second shared hold of mu beside the test's own, which the analysis refuses.
  auto readersKeptOut = [&]() NO_THREAD_SAFETY_ANALYSIS {
    // Bounds the loop, so that a lock that lets readers starve the writer fails the test instead
    // of hanging it.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Succeeds until the writer has started to wait; each success is given back at once and
      // tried again.
      if (!mu.try_lock_shared()) return true;
      mu.unlock_shared();
      std::this_thread::yield();
    }
    return false;
  };
  EXPECT_TRUE(readersKeptOut()) << "readers starve the writer";
  EXPECT_FALSE(wrote.load());
  // Must come before the join: the writer cannot finish while this hold remains.
  mu.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote.load());
  std::shared_lock r(mu);  // usable with the standard lock types
}

TEST(Loop, RunUntilIdleRunsEverythingReady) {
  testing::Loop loop;
  std::vector<int> steps;
  Event ev;
  loop.Spawn([](std::vector<int>& steps, Event ev) -> asio::awaitable<void> {
    steps.push_back(1);
    (void)co_await ev.Wait(Background());
    steps.push_back(3);
  }(steps, ev));
  EXPECT_TRUE(steps.empty()) << "nothing runs before RunUntilIdle";
  loop.RunUntilIdle();
  // The task is parked on the event, not ended: the loop returns when nothing is ready, and the
  // task still counts as live.
  EXPECT_EQ(steps, (std::vector<int>{1}));
  EXPECT_EQ(loop.LiveTasks(), 1u);
  steps.push_back(2);
  ev.Set();
  loop.RunUntilIdle();
  EXPECT_EQ(steps, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(loop.LiveTasks(), 0u);
}

}  // namespace
}  // namespace base
