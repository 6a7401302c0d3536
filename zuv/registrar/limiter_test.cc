// The REGISTER source limiter once its table of buckets is full.

#include "zuv/registrar/limiter.h"

#include <gtest/gtest.h>

#include "base/async/testing.h"
#include "zuv/clock/fake.h"

namespace zuv::registrar {
namespace {

using namespace std::chrono_literals;

// The i-th of many distinct IPv4 sources.
std::string source(size_t i) {
  return "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
         std::to_string(i & 255);
}

TEST(SourceLimiter, SourcesTakingTurnsInAFullTableGetNothingThrough) {
  base::testing::Loop loop;
  auto clk = std::make_shared<clock::FakeClock>(loop.executor());
  SourceLimiter lim(clk, 1);
  constexpr size_t kSources = SourceLimiter::kMaxSources + 1;
  // One source more than the table holds, each in turn, three rounds in one instant: every
  // arrival displaces the least recently seen source.
  size_t allowed = 0;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < kSources; ++i) allowed += lim.allow(source(i));
  }
  // Only the first round's arrivals while the table still had room got through.
  EXPECT_EQ(allowed, SourceLimiter::kMaxSources);
  EXPECT_EQ(lim.size(), SourceLimiter::kMaxSources);

  // A source that found the table full is refused, and its bucket fills at the rate.
  const std::string late = "192.0.2.1";
  EXPECT_FALSE(lim.allow(late));
  clk->Advance(1s);
  EXPECT_TRUE(lim.allow(late));
  EXPECT_FALSE(lim.allow(late));
}

}  // namespace
}  // namespace zuv::registrar
