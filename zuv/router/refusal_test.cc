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
  refusalLog r(clk);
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
  refusalLog r(clk);
  for (size_t i = 0; i < refusalLog::kMaxKeys; ++i) {
    EXPECT_TRUE(r.allow("k" + std::to_string(i)));
    clk->Advance(1ms);
  }
  EXPECT_TRUE(r.allow("new"));  // the 1025th key drops k0
  EXPECT_TRUE(r.allow("k0"));   // ... so k0 is new again, and drops k1
  EXPECT_TRUE(r.allow("k1"));
  EXPECT_FALSE(r.allow("k3"));  // still remembered (k1 dropped k2)
  EXPECT_FALSE(r.allow("new"));
}

}  // namespace
}  // namespace zuv::router
