/*
 * Drives token buckets with made-up times and checks the answer to each request, the token count
 * and the total handed out to competing threads. Times are kT0 plus an offset, so no test waits or
 * reads a real clock, and refills come out the same on each run. A case in the table keeps one
 * limiter through its steps, so a step's answer depends on the tokens and the last event left by
 * the steps before it.
 */
#include "base/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

using std::chrono::milliseconds;
using TimePoint = RateLimiter::TimePoint;

// Far from the clock's epoch, so "starts full" cannot come from the time since the epoch.
const TimePoint kT0 = TimePoint(std::chrono::hours(1));

TEST(RateLimiterTest, Sequences) {
  struct Step {
    int64_t at_ms;
    int n;
    bool want;
  };
  struct Case {
    const char* name;
    double rate;
    int burst;
    std::vector<Step> steps;
  };
  // In the first case three tokens go at 0 ms, so 999 ms finds 0.999 and is refused while 1000 ms
  // finds 1. At 2500 ms 1.5 tokens have built up; taking one leaves 0.5, and the half second to
  // 3000 ms completes the next.
  const Case cases[] = {
      {"starts full, refills one per second",
       1,
       3,
       {{0, 1, true},
        {0, 1, true},
        {0, 1, true},
        {0, 1, false},
        {999, 1, false},
        {1000, 1, true},
        {1000, 1, false},
        {2500, 1, true},
        {2500, 1, false},
        {3000, 1, true}}},
      {"never more than burst after a long pause",
       1,
       2,
       {{0, 2, true}, {100000, 1, true}, {100000, 1, true}, {100000, 1, false}}},
      {"AllowN takes all or nothing",
       2,
       4,
       {{0, 5, false},
        {0, 3, true},
        {0, 2, false},
        {0, 1, true},
        {1000, 2, true},
        {1000, 1, false}}},
      // 10 per minute with a burst of 5: five at once, then one every 6 s.
      {"fractional rate",
       10.0 / 60,
       5,
       {{0, 5, true},
        {0, 1, false},
        {5999, 1, false},
        {6000, 1, true},
        {11999, 1, false},
        {12000, 1, true}}},
      // An earlier time adds nothing; a refusal leaves the last event where it was, a taken
      // token moves it back to the earlier time.
      {"time going back counts as no time",
       1,
       2,
       {{10000, 2, true},
        {5000, 1, false},
        {10999, 1, false},
        {11000, 1, true},
        {11000, 1, false},
        {12000, 1, true},
        {7000, 1, false}}},
      {"a token taken at an earlier time refills from there",
       1,
       2,
       {{10000, 1, true}, {5000, 1, true}, {5999, 1, false}, {6000, 1, true}}},
      {"rate 0 allows burst events in total",
       0,
       2,
       {{0, 1, true}, {0, 1, true}, {0, 1, false}, {1000000, 1, false}}},
      {"burst 0 allows nothing", 5, 0, {{0, 1, false}, {10000, 1, false}}},
      {"negative rate allows nothing", -1, 3, {{0, 1, false}, {10000, 1, false}}},
      {"infinite rate allows everything",
       RateLimiter::kInf,
       0,
       {{0, 1, true}, {0, 1000, true}, {0, 1, true}}},
      {"infinity counts as the infinite rate",
       std::numeric_limits<double>::infinity(),
       0,
       {{0, 1, true}, {0, 1, true}}},
  };
  for (const Case& c : cases) {
    // A new limiter for each case, so tokens and the last event do not carry over.
    RateLimiter lim(c.rate, c.burst);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_EQ(lim.AllowN(kT0 + milliseconds(s.at_ms), s.n), s.want)
          << c.name << ", step " << i << " at " << s.at_ms << " ms";
    }
  }
}

TEST(RateLimiterTest, TokensAt) {
  RateLimiter lim(2, 4);
  EXPECT_EQ(lim.TokensAt(kT0), 4);  // full before any event
  ASSERT_TRUE(lim.AllowN(kT0, 3));
  EXPECT_EQ(lim.TokensAt(kT0), 1);
  // 0.25 s at 2 per second adds 0.5 to the 1 token left.
  EXPECT_DOUBLE_EQ(lim.TokensAt(kT0 + milliseconds(250)), 1.5);
  // Five hours at 2 per second would add 36000 tokens; the burst of 4 caps them.
  EXPECT_EQ(lim.TokensAt(kT0 + std::chrono::hours(5)), 4);
  EXPECT_EQ(lim.TokensAt(kT0), 1);  // asking takes nothing

  RateLimiter zero(0, 3);
  ASSERT_TRUE(zero.Allow(kT0));
  EXPECT_EQ(zero.Burst(), 2);  // rate 0 spends the burst itself
  EXPECT_EQ(zero.Limit(), 0);
}

TEST(RateLimiterTest, ConcurrentTakersShareOneBucket) {
  // The threads all ask at kT0, so nothing refills: 8 * 50 = 400 requests meet 100 tokens, and a
  // lost update in the limiter would show as another total.
  RateLimiter lim(1, 100);
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (lim.Allow(kT0)) allowed.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(allowed.load(), 100);
}

}  // namespace
}  // namespace base
