/*
 * Checks the bucket mostly on a fake clock, where a hold runs out only when a test advances time
 * and then runs the loop. These are two steps: in between, a timer has fired but its function is
 * still queued, and several tests use that gap to take, replace, close or destroy first. The
 * fixture records what the callbacks receive, and the tests compare those records with the counts
 * the bucket reports. The last test swaps the fake clock for the real one and several threads, and
 * balances totals instead.
 */
#include "zuv/bucket/bucket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <random>
#include <stdexcept>
#include <thread>

#include "base/async/testing.h"
#include "lumek/sip/message.h"
#include "zuv/clock/fake.h"

namespace zuv::bucket {
namespace {

using namespace std::chrono_literals;

// The fixture's bucket and the tests' advances share this value, so advancing by kHold lands
// exactly on the deadline of a request held just before.
constexpr auto kHold = 30s;

// A bucket on a fake clock that records its callbacks.
struct Fixture {
  // Member order matters: clk is built on loop's executor and b on clk, and destruction runs the
  // other way, with b first and loop last.
  base::testing::Loop loop;
  std::shared_ptr<clock::FakeClock> clk = std::make_shared<clock::FakeClock>(loop.executor());
  std::vector<Entry> timedOut, forwarded;
  std::function<void(const Entry&)> onTimeout = [this](const Entry& e) { timedOut.push_back(e); };
  std::function<void(const Entry&)> onForward = [this](const Entry& e) { forwarded.push_back(e); };
  // The bucket gets wrappers that look up onTimeout and onForward at the time of the call, so a
  // test can assign another function after the bucket is built. The wrappers capture this, so a
  // fixture must not be copied or moved.
  std::shared_ptr<Bucket> b = New(
      clk, kHold, [this](const Entry& e) { onTimeout(e); },
      [this](const Entry& e) { onForward(e); });

  // Fires the due timers and then runs their queued functions. A hold made by one of those
  // functions starts at the advanced time, so it needs a further advance to run out. Tests that
  // need the state between the two steps call clk->Advance themselves.
  void advance(clock::Duration d) {
    clk->Advance(d);
    loop.RunUntilIdle();
  }
};

// Each call makes a request of its own, so comparing Request pointers tells apart two entries with
// equal keys.
Entry entry(std::string binding, std::string hold) {
  lumek::sip::Uri u;
  u.Scheme = "sip";
  u.Host = "example.com";
  Entry e;
  e.BindingKey = std::move(binding);
  e.HoldKey = std::move(hold);
  e.Request = lumek::sip::NewRequest(lumek::sip::INVITE, u);
  return e;
}

TEST(Bucket, Caps) {
  struct Step {
    const char* binding;
    const char* hold;
    // An empty error means that the hold must succeed.
    base::Error want;
  };
  struct Case {
    const char* name;
    size_t perBinding, total;
    std::vector<Step> steps;
    // Requests held after the last step; a refused one must not count. In the first case a|1 and
    // b|1 stay and a|2 is refused, which gives 2.
    size_t len;
  };
  const std::vector<Case> cases = {
      {"per-binding cap of one",
       1,
       10,
       {{"a", "a|1", {}}, {"a", "a|2", ErrBindingFull}, {"b", "b|1", {}}},
       2},
      {"total cap", 5, 2, {{"a", "a|1", {}}, {"b", "b|1", {}}, {"c", "c|1", ErrBucketFull}}, 2},
      // Tested first: a binding at its own cap in a full bucket hears of its own cap.
      {"per-binding before total",
       1,
       2,
       {{"a", "a|1", {}}, {"b", "b|1", {}}, {"a", "a|2", ErrBindingFull}},
       2},
      // A key already held replaces its request whatever the caps.
      {"same key at both caps", 1, 1, {{"a", "a|1", {}}, {"a", "a|1", {}}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const auto& s : c.steps) {
      auto got = f.b->HoldWithin(entry(s.binding, s.hold), c.perBinding, c.total);
      if (s.want) {
        ASSERT_FALSE(got.has_value()) << s.hold;
        EXPECT_TRUE(base::Is(got.error(), s.want)) << got.error().Text();
      } else {
        ASSERT_TRUE(got.has_value()) << got.error().Text();
      }
    }
    EXPECT_EQ(f.b->Len(), c.len);
  }
}

TEST(Bucket, ReplacedRequestRestartsItsHoldAndDropsTheOldOneSilently) {
  Fixture f;
  auto first = f.b->HoldWithin(entry("a", "a|1"), 1, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Deadline - first->HeldAt, kHold);
  EXPECT_EQ(first->HeldAt, f.clk->Now());

  f.advance(10s);
  auto second = entry("a", "a|1");
  // The entry is passed as a copy, so second keeps its request for the comparisons below. Held at
  // 10 s, it is due at 40 s, where the first was due at 30 s.
  auto replaced = f.b->HoldWithin(second, 1, 1);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->Request, second.Request);
  EXPECT_EQ(replaced->HeldAt, f.clk->Now());
  // Still 1: a replacement must not raise the binding's count a second time.
  EXPECT_EQ(f.b->HeldFor("a"), 1u);
  EXPECT_EQ(f.clk->Pending(), 1u);  // the old timer was stopped

  f.advance(20s);  // the first deadline
  EXPECT_TRUE(f.timedOut.empty());
  f.advance(10s);
  ASSERT_EQ(f.timedOut.size(), 1u);
  EXPECT_EQ(f.timedOut[0].Request, second.Request);
  EXPECT_EQ(f.timedOut[0].Deadline, replaced->Deadline);
  EXPECT_EQ(f.b->Len(), 0u);
  EXPECT_EQ(f.b->HeldFor("a"), 0u);
}

TEST(Bucket, TimeOutOnceAtTheDeadline) {
  Fixture f;
  ASSERT_TRUE(f.b->HoldWithin(entry("a", "a|1"), 5, 5));
  ASSERT_TRUE(f.b->HoldWithin(entry("a", "a|2"), 5, 5));
  f.advance(kHold - 1ms);
  EXPECT_TRUE(f.timedOut.empty());
  // Taken just before its timer: never reaches onTimeout.
  auto taken = f.b->Take("a|2");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->HoldKey, "a|2");
  EXPECT_FALSE(f.b->Take("a|2"));
  f.advance(1ms);
  ASSERT_EQ(f.timedOut.size(), 1u);
  EXPECT_EQ(f.timedOut[0].HoldKey, "a|1");
  // Another full hold time with nothing held shows that the callback is not repeated.
  f.advance(kHold);
  EXPECT_EQ(f.timedOut.size(), 1u);
  EXPECT_EQ(f.b->Len(), 0u);
}

TEST(Bucket, LateTimerOfAReplacedEntryHasNoEffect) {
  Fixture f;
  ASSERT_TRUE(f.b->HoldWithin(entry("a", "a|1"), 5, 5));
  // The timer fires (its function is queued, not yet run); meanwhile the request is taken
  // and a new one held under the same key.
  f.clk->Advance(kHold);
  ASSERT_TRUE(f.b->Take("a|1"));
  // This entry is held at 30 s and due at 60 s, under the same key as the one whose function is
  // still queued.
  auto again = f.b->HoldWithin(entry("a", "a|1"), 5, 5);
  ASSERT_TRUE(again);
  // Runs the function of the first entry. Its key now leads to the second one, so a match by key
  // alone would time out the wrong request.
  f.loop.RunUntilIdle();
  EXPECT_TRUE(f.timedOut.empty());
  EXPECT_EQ(f.b->HeldFor("a"), 1u);
  f.advance(kHold);
  ASSERT_EQ(f.timedOut.size(), 1u);
  EXPECT_EQ(f.timedOut[0].Request, again->Request);
}

TEST(Bucket, ReleaseForwardsEveryRequestOfTheBindingOutsideTheLock) {
  Fixture f;
  for (auto k : {"a|1", "a|2", "a|3"}) ASSERT_TRUE(f.b->HoldWithin(entry("a", k), 5, 10));
  ASSERT_TRUE(f.b->HoldWithin(entry("b", "b|1"), 5, 10));

  // The callbacks call back into the bucket (under its lock they would deadlock), and the
  // first one fails: the others are forwarded all the same.
  int calls = 0;
  f.onForward = [&](const Entry& e) {
    // Zero already in the first call: Release takes out the whole binding before it calls anything
    // back, so the Take below finds nothing either.
    EXPECT_EQ(f.b->HeldFor("a"), 0u);
    EXPECT_FALSE(f.b->Take(e.HoldKey));
    // Recorded before the throw, so the failing call counts among the three expected below.
    f.forwarded.push_back(e);
    if (++calls == 1) throw std::runtime_error("forward failed");
  };
  std::vector<Entry> out;
  {
    base::testing::ExpectEscapes escapes;
    out = f.b->Release("a");
    EXPECT_EQ(escapes.Count(), 1) << "the failed callback is reported, not swallowed";
  }
  EXPECT_EQ(out.size(), 3u);
  ASSERT_EQ(f.forwarded.size(), 3u);
  // The order within a binding is arbitrary, but the callbacks and the returned entries must share
  // it.
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(f.forwarded[i].HoldKey, out[i].HoldKey);
  EXPECT_EQ(f.b->HeldFor("a"), 0u);
  EXPECT_EQ(f.b->HeldFor("b"), 1u);
  EXPECT_EQ(f.b->Len(), 1u);

  // Nothing held: nothing called.
  f.forwarded.clear();
  EXPECT_TRUE(f.b->Release("a").empty());
  // No request was ever held for this binding, while the one above has been emptied.
  EXPECT_TRUE(f.b->Release("c").empty());
  EXPECT_TRUE(f.forwarded.empty());

  // Released requests never time out.
  f.advance(kHold);
  ASSERT_EQ(f.timedOut.size(), 1u);
  EXPECT_EQ(f.timedOut[0].HoldKey, "b|1");
}

TEST(Bucket, TimeOutCallbackMayHoldAgain) {
  Fixture f;
  int rounds = 0;
  f.onTimeout = [&](const Entry& e) {
    f.timedOut.push_back(e);
    // The first two time-outs make rounds 1 and 2 and hold again under the same keys; the third
    // makes it 3 and stops the chain.
    if (++rounds < 3) ASSERT_TRUE(f.b->HoldWithin(entry(e.BindingKey, e.HoldKey), 1, 1));
  };
  ASSERT_TRUE(f.b->HoldWithin(entry("a", "a|1"), 1, 1));
  // Each new hold starts at the previous time-out, so it takes a full kHold of its own. Three
  // advances give the three time-outs, and the fourth shows that nothing is left.
  for (int i = 0; i < 4; ++i) f.advance(kHold);
  EXPECT_EQ(f.timedOut.size(), 3u);
  EXPECT_EQ(f.b->Len(), 0u);
}

TEST(Bucket, CloseStopsTheTimersAndRefusesHolds) {
  Fixture f;
  ASSERT_TRUE(f.b->HoldWithin(entry("a", "a|1"), 5, 5));
  ASSERT_TRUE(f.b->HoldWithin(entry("a", "a|2"), 5, 5));
  f.clk->Advance(kHold);  // both fired, neither run yet
  f.b->Close();
  // Set at once although two timer functions are queued, because neither has started an onTimeout
  // call.
  EXPECT_TRUE(f.b->Closed().IsSet());
  f.loop.RunUntilIdle();
  EXPECT_TRUE(f.timedOut.empty());
  auto refused = f.b->HoldWithin(entry("b", "b|1"), 5, 5);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrClosed));
  EXPECT_FALSE(f.b->Hold(entry("b", "b|1")));
  // What is held stays for its owner.
  EXPECT_TRUE(f.b->Take("a|1"));
  // The Take above removed one of the two entries, which leaves one for Release.
  EXPECT_EQ(f.b->Release("a").size(), 1u);
  EXPECT_EQ(f.b->Len(), 0u);
}

TEST(Bucket, ClosedWaitsForARunningTimeOut) {
  Fixture f;
  // Starts as true, so the check at the end fails if the callback never runs.
  bool closedInside = true;
  f.onTimeout = [&](const Entry&) {
    f.b->Close();
    // Must read false: the onTimeout call that is asking is itself still running. Closed is set
    // only after it returns.
    closedInside = f.b->Closed().IsSet();
  };
  ASSERT_TRUE(f.b->HoldWithin(entry("a", "a|1"), 5, 5));
  f.advance(kHold);
  EXPECT_FALSE(closedInside);
  EXPECT_TRUE(f.b->Closed().IsSet());
}

TEST(Bucket, DestroyedWithPendingTimers) {
  Fixture f;
  ASSERT_TRUE(f.b->HoldWithin(entry("a", "a|1"), 5, 5));
  f.clk->Advance(kHold);  // fired and queued
  // Drops the fixture's reference while the timer's function is queued. The function then runs
  // without a bucket and must call nothing.
  f.b.reset();
  f.loop.RunUntilIdle();
  EXPECT_TRUE(f.timedOut.empty());
}

// Many tasks hold, take and release while the timers run out on other threads: every held
// request leaves the bucket exactly once, and the counts agree at the end.
TEST(Bucket, ConcurrentUse) {
  boost::asio::io_context io(8);
  auto clk = clock::NewRealClock(io.get_executor());
  std::atomic<int> held{0}, timedOut{0}, forwarded{0}, taken{0};
  // The 2 ms hold is short enough for timers to run out while the workers are still busy.
  auto b = New(
      clk, 2ms, [&](const Entry&) { timedOut++; }, [&](const Entry&) { forwarded++; });
  constexpr int kWorkers = 8, kRounds = 400;
  for (int w = 0; w < kWorkers; ++w) {
    boost::asio::post(io, [&, w] {
      // Seeding with the worker's number repeats its choices in each run, though the interleaving
      // of threads still varies.
      std::mt19937 rnd(w);
      for (int i = 0; i < kRounds; ++i) {
        // Eight workers share four bindings, so a Release also takes out requests that other
        // workers hold.
        std::string binding = "b" + std::to_string(rnd() % 4);
        // Worker and round make each key unique. A repeated key would replace a request without a
        // callback, and the sum at the end would no longer balance.
        std::string key = binding + "|" + std::to_string(w) + "." + std::to_string(i);
        // Four bindings at 8 each could reach 32, above the total of 16, so either cap can refuse.
        // Only accepted holds are counted.
        if (b->HoldWithin(entry(binding, key), 8, 16)) held++;
        switch (rnd() % 3) {
          case 0:
            // Finds nothing when the hold was refused, has run out or was released by another
            // worker; then nothing is counted here.
            if (b->Take(key)) taken++;
            break;
          case 1:
            b->Release(binding);  // counted by the callback
            break;
          default:
            (void)b->HeldFor(binding);
            (void)b->Len();
        }
      }
    });
  }
  std::vector<std::thread> threads;
  // A pending asio timer counts as work, so run returns only once the last holds have run out too.
  // That is why the bucket can be checked right after the joins.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(b->Len(), 0u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b->HeldFor("b" + std::to_string(i)), 0u);
  // Keeps the balance below from passing as 0 = 0.
  EXPECT_GT(held.load(), 0);
  EXPECT_EQ(held.load(), timedOut.load() + forwarded.load() + taken.load());
}

}  // namespace
}  // namespace zuv::bucket
