/*
 * Tests a channel between coroutines: order, blocking, rendezvous, closing, ended contexts and
 * hand-overs that meet a cancellation, plus the scope that holds woken tasks back. Where a task
 * has to wait in the channel, the test spawns it, yields so that it can get there, acts on the
 * channel from its own coroutine and then waits for an Event or WaitGroup that the task signals.
 * That last wait also keeps the locals alive while the task uses them. The stress run does the
 * same on 8 threads with random time-outs and compares what was sent with what was received. An
 * empty Error is success, hence EXPECT_FALSE around a send.
 */
#include "base/async/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/async/group.h"
#include "base/async/resume.h"
#include "base/async/testing.h"
#include "base/sync.h"

namespace base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RunCoro;

// Requeues the caller behind the work already posted to its executor, which gives a task spawned
// just before the chance to run up to its first wait.
asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// A context that has been cancelled before anyone uses it.
Context ended() {
  auto c = WithCancel(Background());
  c.cancel();
  return c.ctx;
}

TEST(Chan, BufferedKeepsOrderAndBlocksWhenFull) {
  RunCoro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Chan<std::string> ch(2);
    EXPECT_FALSE(ch.TrySend("a"));
    EXPECT_FALSE(co_await ch.Send(Background(), "b"));
    EXPECT_EQ(ch.TrySend("x"), ErrWouldBlock);
    EXPECT_EQ(ch.Len(), 2u);

    // A sender waiting on a full channel fills the place a receive frees, in order.
    Event sent;
    Spawn(ex, [](Chan<std::string>& ch, Event sent) -> asio::awaitable<void> {
      EXPECT_FALSE(co_await ch.Send(Background(), "c"));
      sent.Set();
    }(ch, sent));
    // Lets the task reach its Send: the buffer holds "a" and "b", so "c" has to wait.
    co_await yield();
    EXPECT_FALSE(sent.IsSet());
    // Taking "a" frees a place, and the same call moves "c" into it behind "b" and wakes the
    // sender, so the order stays a, b, c.
    EXPECT_EQ(*co_await ch.Receive(Background()), "a");
    EXPECT_FALSE(co_await sent.Wait(Background()));
    EXPECT_EQ(*ch.TryReceive(), "b");
    EXPECT_EQ(*co_await ch.Receive(Background()), "c");
    EXPECT_EQ(ch.TryReceive().error(), ErrWouldBlock);
  }());
}

TEST(Chan, RendezvousSendCompletesOnlyWhenTaken) {
  RunCoro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Chan<int> ch;
    EXPECT_EQ(ch.TrySend(1), ErrWouldBlock) << "no receiver waits";
    Event sent;
    Spawn(ex, [](Chan<int>& ch, Event sent) -> asio::awaitable<void> {
      EXPECT_FALSE(co_await ch.Send(Background(), 7));
      sent.Set();
    }(ch, sent));
    // Several turns, so that a Send completing without a receiver would have had time to show.
    for (int i = 0; i < 3; ++i) co_await yield();
    EXPECT_FALSE(sent.IsSet()) << "nobody took it yet";
    EXPECT_EQ(ch.Len(), 0u);
    EXPECT_EQ(*co_await ch.Receive(Background()), 7);
    EXPECT_FALSE(co_await sent.Wait(Background()));

    // A waiting receiver takes a TrySend at once.
    Event got;
    Spawn(ex, [](Chan<int>& ch, Event got) -> asio::awaitable<void> {
      EXPECT_EQ(*co_await ch.Receive(Background()), 8);
      got.Set();
    }(ch, got));
    co_await yield();
    // The receiver already waits, so the value goes straight into its waiter and capacity 0 is no
    // obstacle.
    EXPECT_FALSE(ch.TrySend(8));
    EXPECT_FALSE(co_await got.Wait(Background()));
  }());
}

TEST(Chan, Close) {
  RunCoro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Buffered values are still received after Close, then ErrClosed.
    Chan<int> buf(4);
    EXPECT_FALSE(buf.TrySend(1));
    EXPECT_FALSE(buf.TrySend(2));
    EXPECT_TRUE(buf.Close());
    EXPECT_FALSE(buf.Close());
    EXPECT_EQ(co_await buf.Send(Background(), 3), ErrClosed);
    EXPECT_EQ(buf.TrySend(3), ErrClosed);
    EXPECT_EQ(*co_await buf.Receive(Background()), 1);
    EXPECT_EQ(*buf.TryReceive(), 2);
    EXPECT_EQ((co_await buf.Receive(Background())).error(), ErrClosed);
    EXPECT_EQ(buf.TryReceive().error(), ErrClosed);

    // Close ends waiting receivers and senders; a closed channel beats an ended context.
    for (size_t cap : {0u, 1u}) {
      SCOPED_TRACE(cap);
      Chan<int> ch(cap);
      // With capacity 1 the buffer is filled first, so the Send of 1 has to wait in both rounds.
      if (cap) EXPECT_FALSE(ch.TrySend(0));
      WaitGroup wg;
      wg.Add(2);
      Spawn(ex, [](Chan<int>& ch, WaitGroup& wg) -> asio::awaitable<void> {
        EXPECT_EQ(co_await ch.Send(Background(), 1), ErrClosed);
        wg.Done();
      }(ch, wg));
      // The receiver gets a channel of its own: on ch it would take a value, and neither side
      // would be left waiting for Close.
      Chan<int> empty(cap);
      Spawn(ex, [](Chan<int>& ch, WaitGroup& wg) -> asio::awaitable<void> {
        EXPECT_EQ((co_await ch.Receive(Background())).error(), ErrClosed);
        wg.Done();
      }(empty, wg));
      co_await yield();
      ch.Close();
      empty.Close();
      EXPECT_FALSE(co_await wg.Wait(Background()));
      if (cap) EXPECT_EQ(*ch.TryReceive(), 0) << "the waiting sender's value was not delivered";
      EXPECT_EQ((co_await ch.Receive(Background())).error(), ErrClosed);
    }
  }());
}

TEST(Chan, AnEndedContextMovesNothing) {
  RunCoro([]() -> asio::awaitable<void> {
    Chan<int> ch(1);
    // The buffer has room, yet Send looks at the context before it touches the channel, so 1 is
    // not stored.
    EXPECT_EQ(co_await ch.Send(ended(), 1), ErrCanceled);
    EXPECT_EQ(ch.Len(), 0u);
    EXPECT_FALSE(ch.TrySend(2));
    EXPECT_EQ((co_await ch.Receive(ended())).error(), ErrCanceled);
    EXPECT_EQ(ch.Len(), 1u) << "the value stays for the next receiver";
    // The buffer still holds 2, so this Send queues up until its deadline takes it out again.
    auto [ctx, cancel] = WithTimeout(Background(), 2ms);
    EXPECT_EQ(co_await ch.Send(ctx, 3), ErrDeadlineExceeded) << "full";
    EXPECT_EQ(*ch.TryReceive(), 2);
  }());
}

// What a waiting Receive or Send was given is kept even when its context ends before the
// task runs again.
TEST(Chan, AHandOverIsKeptWhenTheContextEndsMeanwhile) {
  RunCoro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Chan<int> ch;
    Event done;
    {
      auto [ctx, cancel] = WithCancel(Background());
      Spawn(ex, [](Chan<int>& ch, Context ctx, Event done) -> asio::awaitable<void> {
        auto v = co_await ch.Receive(ctx);
        EXPECT_TRUE(v.has_value() && *v == 5) << "the value was handed over before the end";
        done.Set();
      }(ch, ctx, done));
      co_await yield();
      // TrySend moves 5 into the waiting receiver. No co_await stands between this and cancel(),
      // so the context can end before the receiver's task runs on; the value must win all the
      // same.
      EXPECT_FALSE(ch.TrySend(5));
      cancel();
      EXPECT_FALSE(co_await done.Wait(Background()));
    }
    {
      auto [ctx, cancel] = WithCancel(Background());
      Event sent;
      Spawn(ex, [](Chan<int>& ch, Context ctx, Event sent) -> asio::awaitable<void> {
        EXPECT_FALSE(co_await ch.Send(ctx, 6)) << "taken before the end: delivered";
        sent.Set();
      }(ch, ctx, sent));
      co_await yield();
      // The mirror case: with capacity 0 the value is taken directly from the waiting sender,
      // whose Send then counts as delivered whatever its context does next.
      EXPECT_EQ(*ch.TryReceive(), 6);
      cancel();
      EXPECT_FALSE(co_await sent.Wait(Background()));
    }
  }());
}

// Senders and receivers on 8 threads under contexts that end at random: every value a Send
// reported delivered is received exactly once, and nothing else is.
void stressNoLostValues(size_t capacity) {
  constexpr int kSenders = 16, kReceivers = 16, kPerSender = 100;
  struct Shared {
    explicit Shared(size_t cap) : ch(cap) {}
    Chan<int> ch;
    base::Mutex mu;
    // Multisets, so that a value received twice makes the two sides differ.
    std::multiset<int> sent GUARDED_BY(mu), received GUARDED_BY(mu);
    std::atomic<int> failed_sends{0}, failed_receives{0};
  };
  auto sh = std::make_shared<Shared>(capacity);
  RunCoro(
      [](std::shared_ptr<Shared> sh) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        WaitGroup senders, receivers;
        senders.Add(kSenders);
        receivers.Add(kReceivers);
        for (int s = 0; s < kSenders; ++s) {
          Spawn(ex, [](Shared& sh, WaitGroup& wg, int s) -> asio::awaitable<void> {
            // Fixed seeds give each task the same row of time-outs in every run; the receivers
            // start at 1000 to get other rows than the senders.
            std::mt19937 rnd(s);
            for (int i = 0; i < kPerSender; ++i) {
              // Gives each sender its own range: sender 2 at step 5 sends 205. No value is sent
              // twice, so a repeat in received is a double delivery.
              int v = s * kPerSender + i;
              // From 0 to 199 microseconds. A time-out of 0 ends the context at once, so some
              // calls fail before they wait and others while they wait.
              auto [ctx, cancel] =
                  WithTimeout(Background(), std::chrono::microseconds(rnd() % 200));
              if (Error err = co_await sh.ch.Send(ctx, v)) {
                // The channel is closed after the last sender is done, so the deadline is the one
                // error a sender can meet here.
                EXPECT_EQ(err, ErrDeadlineExceeded);
                sh.failed_sends++;
              } else {
                base::MutexLock lk(sh.mu);
                sh.sent.insert(v);
              }
            }
            wg.Done();
          }(*sh, senders, s));
        }
        for (int r = 0; r < kReceivers; ++r) {
          Spawn(ex, [](Shared& sh, WaitGroup& wg, int r) -> asio::awaitable<void> {
            std::mt19937 rnd(1000 + r);
            for (;;) {
              auto [ctx, cancel] =
                  WithTimeout(Background(), std::chrono::microseconds(rnd() % 200));
              auto v = co_await sh.ch.Receive(ctx);
              if (v) {
                base::MutexLock lk(sh.mu);
                sh.received.insert(*v);
              } else if (v.error() == ErrClosed) {
                // The sole way out of the loop. ErrClosed comes once the buffer is empty, so
                // values left at the close are still collected by some receiver; a time-out just
                // means another try.
                break;
              } else {
                sh.failed_receives++;
              }
            }
            wg.Done();
          }(*sh, receivers, r));
        }
        // The order matters: closing before the senders are done would fail their sends with
        // ErrClosed, and comparing before the receivers are done would miss values still on their
        // way.
        EXPECT_FALSE(co_await senders.Wait(Background()));
        sh->ch.Close();
        EXPECT_FALSE(co_await receivers.Wait(Background()));
      }(sh),
      {.threads = 8});
  base::MutexLock lk(sh->mu);
  EXPECT_EQ(sh->sent, sh->received);
  // 16 senders with 100 values each make 1600 attempts, and each one either delivered or failed.
  EXPECT_EQ(sh->sent.size() + sh->failed_sends, size_t{kSenders * kPerSender});
  EXPECT_GT(sh->sent.size(), 0u);
  EXPECT_GT(sh->failed_sends + sh->failed_receives, 0) << "the test should end some waits";
}

TEST(Chan, StressRendezvousLosesNoValue) { stressNoLostValues(0); }
TEST(Chan, StressBufferedLosesNoValue) { stressNoLostValues(3); }

// A task woken on an io thread inside a ResumeHere is held until the scope closes, then runs
// on that thread; posted, another io thread would have run it while the scope was open.
TEST(ResumeHere, HoldsWokenTasksAndRunsThemOnTheWakingThread) {
  RunCoro(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Needs the test's executor to be a strand over an io_context. Work posted to the inner
        // executor bypasses the strand, so the handler below does not occupy it while it sleeps.
        auto io = ex.target<asio::strand<asio::io_context::executor_type>>()->get_inner_executor();
        Chan<int> ch(0);
        std::atomic<bool> ran{false};
        std::thread::id ranOn;
        Event done;
        Spawn(ex,
              [](Chan<int>& ch, std::atomic<bool>& ran, std::thread::id& ranOn,
                 Event done) -> asio::awaitable<void> {
                EXPECT_TRUE(co_await ch.Receive(Context()));
                ranOn = std::this_thread::get_id();
                ran = true;
                done.Set();
              }(ch, ran, ranOn, done));
        struct {
          bool sent = false, ranBeforeClose = false;
          std::thread::id on;
        } o;
        // With capacity 0, TrySend succeeds only when the receiver is already waiting, so the
        // handler is posted again, a millisecond apart, until it does.
        while (!o.sent) {  // until the receiver waits
          Event handled;
          asio::post(io, [&] {
            {
              ResumeHere here;
              o.sent = !ch.TrySend(1);
              if (o.sent) {
                // Leaves the scope open long enough for another of the 4 threads to run the
                // receiver, had it been posted; ran would then be true below.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                o.ranBeforeClose = ran.load();
                o.on = std::this_thread::get_id();
              }
            }
            // Signalled after the inner block, so the scope is closed by then and the wake-up of
            // the test itself is not held back.
            handled.Set();
          });
          (void)co_await handled.Wait(Context());
          if (!o.sent) {
            asio::steady_timer t(ex, std::chrono::milliseconds(1));
            co_await t.async_wait(asio::use_awaitable);
          }
        }
        (void)co_await done.Wait(Context());
        // These locals were written by the handler and the receiver; the waits on handled and done
        // make sure both have finished with them.
        EXPECT_FALSE(o.ranBeforeClose);
        EXPECT_EQ(ranOn, o.on);
      }(),
      {.threads = 4});
}

}  // namespace
}  // namespace base
