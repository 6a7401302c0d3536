#include "base/random.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <string>

namespace base {
namespace {

TEST(RandomTest, UUIDFormatVersionAndVariant) {
  constexpr int kCount = 5000;
  std::set<std::string> seen;
  std::array<std::set<char>, 36> values;  // characters seen at each position
  for (int i = 0; i < kCount; i++) {
    std::string u = NewUUID();
    ASSERT_EQ(u.size(), 36u) << u;
    for (size_t p = 0; p < u.size(); p++) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        ASSERT_EQ(u[p], '-') << u;
      } else {
        ASSERT_TRUE((u[p] >= '0' && u[p] <= '9') || (u[p] >= 'a' && u[p] <= 'f')) << u;
      }
      values[p].insert(u[p]);
    }
    ASSERT_EQ(u[14], '4') << u;                                          // version 4
    ASSERT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;  // RFC 4122 variant
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kCount));
  // Every random digit takes all 16 values over this many draws; the variant digit its 4.
  for (size_t p = 0; p < 36; p++) {
    if (p == 8 || p == 13 || p == 18 || p == 23 || p == 14) continue;
    EXPECT_EQ(values[p].size(), p == 19 ? 4u : 16u) << "position " << p;
  }
}

TEST(RandomTest, BytesAndNumbersVary) {
  std::array<uint8_t, 64> a{}, b{};
  RandomBytes(a);
  RandomBytes(b);
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<uint8_t, 64>{}));
  RandomBytes(std::span<uint8_t>());  // nothing to fill

  std::set<uint64_t> nums;
  uint64_t ored = 0, anded = ~uint64_t{0};
  for (int i = 0; i < 1000; i++) {
    uint64_t v = RandomUint64();
    nums.insert(v);
    ored |= v;
    anded &= v;
  }
  EXPECT_EQ(nums.size(), 1000u);
  EXPECT_EQ(ored, ~uint64_t{0});  // no bit stuck at 0
  EXPECT_EQ(anded, 0u);           // nor at 1
}

TEST(RandomTest, ForkedChildDrawsOtherBytes) {
  // The parent holds unused bytes of its block; the child must not hand out the same ones.
  std::array<uint8_t, 8> warm{};
  RandomBytes(warm);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::array<uint8_t, 32> c{};
    RandomBytes(c);
    _exit(write(fds[1], c.data(), c.size()) == static_cast<ssize_t>(c.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::array<uint8_t, 32> parent{}, child{};
  RandomBytes(parent);
  ASSERT_EQ(read(fds[0], child.data(), child.size()), static_cast<ssize_t>(child.size()));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  EXPECT_NE(parent, child);
}

TEST(RandomTest, DrawsAcrossRefillsNeverRepeat) {
  // Sizes that straddle the per-thread block and bypass it; every 16-byte draw is unique.
  std::set<std::array<uint8_t, 16>> seen;
  for (int i = 0; i < 2000; i++) {
    std::array<uint8_t, 16> a{};
    RandomBytes(a);
    ASSERT_TRUE(seen.insert(a).second) << "draw " << i;
    std::array<uint8_t, 13> odd{};  // keeps the draws off the block's boundaries
    RandomBytes(odd);
    std::array<uint8_t, 100> big{};
    if (i % 100 == 0) RandomBytes(big);
  }
}

}  // namespace
}  // namespace base
