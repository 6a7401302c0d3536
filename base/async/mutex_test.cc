/*
 * Coroutine tasks contend for the three kinds of lock, and the tests check who gets in, in what
 * order, and what is left behind. Most tests hold a lock in the main task, spawn others that queue
 * for it, and yield so that they reach the queue before the next step. A WaitGroup or an Event
 * then tells the main task that they got through. One stress test runs the same paths on 8 threads
 * with waits that end at random.
 */
#include "base/async/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/async/group.h"
#include "base/async/testing.h"
#include "base/sync.h"

namespace base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RunCoro;

// Lets every other ready handler run.
asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<void> lockAndRecord(AsyncMutex& mu, std::vector<int>& order, int id,
                                    WaitGroup& wg) {
  auto g = co_await mu.Lock(Background());
  EXPECT_TRUE(g.has_value());
  order.push_back(id);
  wg.Done();
}

// One unlock sets off the whole chain: each task's guard passes the lock to the next waiter when
// its coroutine ends, which gives the order 0, 1, 2, 3.
TEST(AsyncMutex, GrantsInArrivalOrderByHandOff) {
  RunCoro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncMutex mu;
    std::vector<int> order;
    WaitGroup wg;
    auto g = co_await mu.Lock(Background());
    for (int i = 0; i < 4; ++i) {
      wg.Add(1);
      Spawn(ex, lockAndRecord(mu, order, i, wg));
      co_await yield();  // queued in this order
    }
    EXPECT_EQ(mu.Waiting(), 4u);
    g->Unlock();
    EXPECT_TRUE(mu.IsLocked()) << "passed to the first waiter";
    EXPECT_FALSE(mu.TryLock()) << "no barging past the queue";
    EXPECT_FALSE(co_await wg.Wait(Background()));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_FALSE(mu.IsLocked());
  }());
}

// The context ends in three ways: before the call, by its deadline during the wait, and by a
// cancel. A Waiting() of 0 shows that the waiter left the queue; if it stayed, a later unlock
// would hand the lock to a task that had given up.
TEST(AsyncMutex, AWaitThatEndsTakesNothing) {
  RunCoro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncMutex mu;
    {
      auto [ended, cancel] = WithCancel(Background());
      cancel();
      auto g = co_await mu.Lock(ended);
      EXPECT_EQ(g.error(), ErrCanceled) << "an ended context does not get even a free lock";
      EXPECT_FALSE(mu.IsLocked());
    }
    auto held = co_await mu.Lock(Background());
    {
      auto [ctx, cancel] = WithTimeout(Background(), 5ms);
      auto g = co_await mu.Lock(ctx);
      EXPECT_EQ(g.error(), ErrDeadlineExceeded);
      EXPECT_EQ(mu.Waiting(), 0u);
    }
    {
      auto [ctx, cancel] = WithCancel(Background());
      // This task cannot cancel while it is suspended in Lock, so a second one does. The result is
      // ErrCanceled whichever of the two gets there first.
      Spawn(ex, [](WeakCancelFunc c) -> asio::awaitable<void> {
        c();
        co_return;
      }(cancel.Weak()));
      auto g = co_await mu.Lock(ctx);
      EXPECT_EQ(g.error(), ErrCanceled);
      EXPECT_EQ(mu.Waiting(), 0u);
    }
    held->Unlock();
    EXPECT_FALSE(mu.IsLocked());
    EXPECT_TRUE(mu.TryLock());
    // TryLock gives no guard, so the lock must be released by hand: the destructor aborts on a
    // held mutex.
    mu.Unlock();
  }());
}

// The lock given to a waiter is its own even when its context ends before it resumes.
TEST(AsyncMutex, AGrantedLockIsKeptWhenTheContextEndsMeanwhile) {
  RunCoro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncMutex mu;
    auto held = co_await mu.Lock(Background());
    auto [ctx, cancel] = WithCancel(Background());
    Event done;
    // The state goes in as parameters, which the coroutine frame keeps. Captures would live in the
    // lambda object, which is gone at the end of this statement.
    Spawn(ex, [](AsyncMutex& mu, Context ctx, Event done) -> asio::awaitable<void> {
      auto g = co_await mu.Lock(ctx);
      EXPECT_TRUE(g.has_value()) << "granted before the end";
      // Shows that the cancel did come before the task resumed, so the lock was kept despite an
      // ended context.
      EXPECT_TRUE(ctx.Err());
      done.Set();
    }(mu, ctx, done));
    // The task must be in the queue by now. Otherwise the unlock would just free the lock, and
    // Lock would then meet a cancelled context and fail.
    co_await yield();
    held->Unlock();  // passes the lock to the waiter...
    cancel();        // ...whose context ends before it runs again
    EXPECT_FALSE(co_await done.Wait(Background()));
    EXPECT_FALSE(mu.IsLocked()) << "the waiter's guard released it";
  }());
}

// 64 tasks on 8 threads take and abandon the locks of a few keys, and one shared lock, under
// contexts that end at random (deadlines, and holders that end the waits of their key right
// after unlocking, so ends race with hand-offs): mutual exclusion holds and every lock ends up
// free.
TEST(AsyncMutex, StressMutualExclusionWithAbandonedWaits) {
  constexpr int kTasks = 64, kRounds = 40, kKeys = 3;
  struct Shared {
    KeyedMutex<std::string> keyed;
    AsyncMutex global;
    std::atomic<int> in_key[kKeys] = {};
    std::atomic<int> in_global{0};
    std::atomic<int> granted{0}, abandoned{0};
    base::Mutex mu;
    // The contexts of the tasks waiting, per key.
    std::map<int, WeakCancelFunc> waiting[kKeys] GUARDED_BY(mu);
  } sh;
  RunCoro(
      [](Shared& sh) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        WaitGroup wg;
        for (int t = 0; t < kTasks; ++t) {
          wg.Add(1);
          Spawn(ex, [](Shared& sh, WaitGroup& wg, int t) -> asio::awaitable<void> {
            // Seeding with the task's number repeats its random choices from run to run, though
            // not how the threads interleave.
            std::mt19937 rnd(t);
            for (int r = 0; r < kRounds; ++r) {
              int k = rnd() % kKeys;
              bool global = rnd() % 4 == 0;
              auto [ctx, cancel] =
                  WithTimeout(Background(), std::chrono::microseconds(rnd() % 300));
              {
                // The scope ends before the co_await: a thread mutex must not stay locked across a
                // suspension, as the coroutine may resume on another thread.
                base::MutexLock lk(sh.mu);
                sh.waiting[k][t] = cancel.Weak();
              }
              auto g = co_await sh.keyed.Lock(ctx, "key" + std::to_string(k));
              {
                base::MutexLock lk(sh.mu);
                sh.waiting[k].erase(t);
              }
              if (!g) {
                EXPECT_TRUE(Is(g.error(), ErrDeadlineExceeded) || Is(g.error(), ErrCanceled));
                sh.abandoned++;
                continue;
              }
              // fetch_add gives the value before the addition, so 0 means that no other task was
              // between its add and its subtract.
              EXPECT_EQ(sh.in_key[k].fetch_add(1), 0) << "two holders of key " << k;
              if (global) {
                // The global lock is taken while a key's lock is held and never the other way
                // round, so the two cannot deadlock. A late cancel may end this wait, but the
                // key's lock stays held.
                auto gg = co_await sh.global.Lock(ctx);
                if (gg) {
                  EXPECT_EQ(sh.in_global.fetch_add(1), 0);
                  co_await yield();
                  sh.in_global.fetch_sub(1);
                }
              }
              co_await yield();
              // Counted out before the unlock, or the next holder could still see 1 and report a
              // second holder.
              sh.in_key[k].fetch_sub(1);
              sh.granted++;
              std::map<int, WeakCancelFunc> victims;
              if (rnd() % 4 == 0) {
                base::MutexLock lk(sh.mu);
                // Copied so that the cancels can run after the unlock and without sh.mu. This task
                // erased its own entry once its wait was over, so it is not among its victims.
                victims = sh.waiting[k];
              }
              g->Unlock();
              for (auto& [id, c] : victims) c();
            }
            wg.Done();
          }(sh, wg, t));
        }
        EXPECT_FALSE(co_await wg.Wait(Background()));
      }(sh),
      {.threads = 8});
  // Every round adds to exactly one of the two counters, 64 * 40 = 2560 in all. A wait for the
  // global lock that ends early does not count as abandoned.
  EXPECT_EQ(sh.granted + sh.abandoned, kTasks * kRounds);
  EXPECT_GT(sh.granted.load(), 0);
  EXPECT_GT(sh.abandoned.load(), 0) << "the test should abandon some waits";
  EXPECT_EQ(sh.keyed.Size(), 0u) << "entries of unused keys are dropped";
  EXPECT_FALSE(sh.global.IsLocked());
  EXPECT_EQ(sh.global.Waiting(), 0u);
}

TEST(KeyedMutex, KeysAreIndependentAndEntriesGoAway) {
  RunCoro([]() -> asio::awaitable<void> {
    KeyedMutex<std::string> km;
    auto a = co_await km.Lock(Background(), "a");
    auto b = co_await km.Lock(Background(), "b");
    if (!a || !b) {
      ADD_FAILURE() << "another key is not blocked";
      co_return;
    }
    EXPECT_EQ(km.Size(), 2u);
    // The attempt raises the entry's refs from 1 to 2 and, on failure, back to 1, so the entry
    // stays for its holder.
    EXPECT_FALSE(km.TryLock("a"));
    EXPECT_EQ(km.Size(), 2u) << "a failed TryLock leaves no entry behind";
    auto [ctx, cancel] = WithTimeout(Background(), 2ms);
    EXPECT_EQ((co_await km.Lock(ctx, "a")).error(), ErrDeadlineExceeded);
    a->Unlock();
    EXPECT_EQ(km.Size(), 1u);
    auto again = km.TryLock("a");
    EXPECT_TRUE(again.has_value());
    again.reset();
    b = Result<KeyedGuard>(KeyedGuard());  // moving a new guard in releases the old one
    EXPECT_EQ(km.Size(), 0u);
  }());
}

TEST(AsyncSharedMutex, WritersArePreferred) {
  RunCoro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncSharedMutex mu;
    std::vector<std::string> order;
    WaitGroup wg;
    auto take = [](AsyncSharedMutex& mu, std::vector<std::string>& order, WaitGroup& wg,
                   std::string name, bool shared) -> asio::awaitable<void> {
      auto g = co_await (shared ? mu.LockShared(Background()) : mu.Lock(Background()));
      EXPECT_TRUE(g.has_value());
      order.push_back(name);
      co_await yield();
      wg.Done();
    };
    auto r0 = co_await mu.LockShared(Background());
    EXPECT_TRUE(mu.TryLockShared()) << "readers share";
    // Without this, readers_ would stay at 1 after r0 unlocks and w1 would never get in.
    mu.UnlockShared();
    wg.Add(3);
    Spawn(ex, take(mu, order, wg, "w1", false));
    co_await yield();
    EXPECT_FALSE(mu.TryLockShared()) << "a waiting writer keeps new readers out";
    Spawn(ex, take(mu, order, wg, "r1", true));
    Spawn(ex, take(mu, order, wg, "r2", true));
    co_await yield();
    // readers_ drops to 0 and w1 gets in alone. When its guard unlocks, r1 and r2 are granted in
    // one pass.
    r0->Unlock();
    EXPECT_FALSE(co_await wg.Wait(Background()));
    EXPECT_EQ(order, (std::vector<std::string>{"w1", "r1", "r2"}));
    EXPECT_TRUE(mu.TryLock());
    mu.Unlock();
  }());
}

TEST(AsyncSharedMutex, AWriterThatGivesUpLetsTheReadersBehindItIn) {
  RunCoro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncSharedMutex mu;
    auto r0 = co_await mu.LockShared(Background());
    auto [wctx, wcancel] = WithCancel(Background());
    Event reader_in;
    WaitGroup wg;
    wg.Add(2);
    Spawn(ex, [](AsyncSharedMutex& mu, Context ctx, WaitGroup& wg) -> asio::awaitable<void> {
      EXPECT_EQ((co_await mu.Lock(ctx)).error(), ErrCanceled);
      wg.Done();
    }(mu, wctx, wg));
    co_await yield();
    Spawn(ex, [](AsyncSharedMutex& mu, Event in, WaitGroup& wg) -> asio::awaitable<void> {
      auto g = co_await mu.LockShared(Background());
      EXPECT_TRUE(g.has_value());
      in.Set();
      wg.Done();
    }(mu, reader_in, wg));
    co_await yield();
    // The reader could share with r0, but it queues behind the waiting writer.
    EXPECT_FALSE(reader_in.IsSet());
    wcancel();
    // The writer's removal from the queue must itself admit the reader (readers_ goes from 1 to
    // 2). r0 unlocks only after this wait, so nothing else would wake it.
    EXPECT_FALSE(co_await reader_in.Wait(Background())) << "granted while r0 still reads";
    EXPECT_FALSE(co_await wg.Wait(Background()));
    r0->Unlock();
  }());
}

}  // namespace
}  // namespace base
