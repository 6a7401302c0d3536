#include "zuv/router/refusal.h"

#include <gtest/gtest.h>

#include "base/async/testing.h"
#include "zuv/clock/fake.h"

namespace zuv::router {
namespace {

using namespace std::chrono_literals;

TEST(RefusalLog, OneLinePerKeyPerMinute) {
  base::testing::Loop loop;
  auto clk = std::make_shared<clock::FakeClock>(loop.executor());
  RefusalLog r(clk);
  EXPECT_TRUE(r.allow("192.0.2.1"));
  EXPECT_TRUE(r.allow("192.0.2.2"));
  clk->Advance(30s);
  EXPECT_FALSE(r.allow("192.0.2.1"));  // refused calls do not extend the minute
  clk->Advance(29s);
  EXPECT_FALSE(r.allow("192.0.2.1"));
  clk->Advance(1s);
  EXPECT_TRUE(r.allow("192.0.2.1"));
  EXPECT_TRUE(r.allow("192.0.2.2"));
  EXPECT_FALSE(r.allow("192.0.2.1"));
}

TEST(RefusalLog, ForgetsTheOldestKeyFirst) {
  base::testing::Loop loop;
  auto clk = std::make_shared<clock::FakeClock>(loop.executor());
  // The table's own order, without the bound on all keys together.
  RefusalLog r(clk, 2 * RefusalLog::kMaxKeys, std::chrono::nanoseconds(1));
  for (size_t i = 0; i < RefusalLog::kMaxKeys; ++i) {
    EXPECT_TRUE(r.allow("k" + std::to_string(i)));
    clk->Advance(1ms);
  }
  EXPECT_TRUE(r.allow("new"));  // the 1025th key drops k0
  EXPECT_TRUE(r.allow("k0"));   // ... so k0 is new again, and drops k1
  EXPECT_TRUE(r.allow("k1"));
  EXPECT_FALSE(r.allow("k3"));  // still remembered (k1 dropped k2)
  EXPECT_FALSE(r.allow("new"));
}

// Peers have many sources: the lines of all keys together are bounded too, and the next line
// let through tells how many the bound refused.
TEST(RefusalLog, BoundsTheLinesOfAllKeysTogether) {
  base::testing::Loop loop;
  auto clk = std::make_shared<clock::FakeClock>(loop.executor());
  RefusalLog r(clk);
  int written = 0;
  for (int i = 0; i < 4096; ++i) {
    if (r.allow("198.51.100." + std::to_string(i))) written++;
    if (i % 1000 == 999) clk->Advance(1s);  // 4 s in all
  }
  EXPECT_EQ(written, RefusalLog::kBurst);
  clk->Advance(RefusalLog::kSpacing);
  auto v = r.allow("203.0.113.1");
  EXPECT_TRUE(v);
  EXPECT_EQ(v.suppressed, 4096 - RefusalLog::kBurst);
  // A key the bound refused is still due, not silenced for its minute.
  clk->Advance(RefusalLog::kSpacing);
  EXPECT_TRUE(r.allow("198.51.100.4095"));
}

}  // namespace
}  // namespace zuv::router
