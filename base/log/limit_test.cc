#include "base/log/limit.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace base::log {
namespace {

using namespace std::chrono_literals;

TEST(LineLimitTest, BurstThenOnePerIntervalReportingTheRefused) {
  LineLimit lim(3, 1s);
  const std::chrono::nanoseconds t0 = 1000s;
  EXPECT_EQ(lim.Take(t0), 0);
  EXPECT_EQ(lim.Take(t0), 0);
  EXPECT_EQ(lim.Take(t0), 0);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(lim.Take(t0 + 500ms), -1);
  EXPECT_EQ(lim.Take(t0 + 1s), 1000);  // one token back, and the count of what was refused
  EXPECT_EQ(lim.Take(t0 + 1s), -1);
  EXPECT_EQ(lim.Take(t0 + 1500ms), -1);
  EXPECT_EQ(lim.Take(t0 + 2s), 2);
  // A quiet spell refills the burst, no more.
  EXPECT_EQ(lim.Take(t0 + 100s), 0);
  EXPECT_EQ(lim.Take(t0 + 100s), 0);
  EXPECT_EQ(lim.Take(t0 + 100s), 0);
  EXPECT_EQ(lim.Take(t0 + 100s), -1);
}

TEST(LineLimitTest, ConcurrentTakersGetTheBurstOnly) {
  LineLimit lim(5, 1h);
  std::atomic<int> allowed{0};
  std::atomic<int64_t> reported{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 10000; ++j) {
        int64_t n = lim.Take(1s);
        if (n >= 0) {
          allowed++;
          reported += n;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(allowed.load(), 5);
  // Every refusal is reported by the next line let through.
  EXPECT_EQ(lim.Take(2h) + reported.load(), 40000 - 5);
}

TEST(LineLimitTest, SuppressedIsOmittedAtZero) {
  EXPECT_TRUE(Suppressed(0).IsEmpty());
  Attr a = Suppressed(7);
  EXPECT_EQ(a.key, "suppressed");
  EXPECT_EQ(a.value.AsInt64(), 7);
}

}  // namespace
}  // namespace base::log
