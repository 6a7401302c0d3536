#include "base/numcpu.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace base {
namespace {

// The processors this thread may run on now.
std::vector<int> allowedCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> out;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) out.push_back(i);
  }
  return out;
}

// A thread narrowed to the first n allowed processors sees n; the caller's own mask is left
// alone (the mask is the thread's), and it sees its own count.
TEST(NumCPUTest, CountsTheAffinityMask) {
  std::vector<int> cpus = allowedCPUs();
  ASSERT_FALSE(cpus.empty());
  EXPECT_EQ(NumCPU(), cpus.size());
  EXPECT_LE(NumCPU(), std::max(1u, std::thread::hardware_concurrency()));
  for (size_t n : {size_t(1), size_t(2)}) {
    if (n > cpus.size()) {
      GTEST_SKIP() << "one processor allowed: the narrowing to two needs two";
    }
    SCOPED_TRACE(n);
    unsigned got = 0;
    std::thread t([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &set);
      if (sched_setaffinity(0, sizeof set, &set) != 0) return;
      got = NumCPU();
    });
    t.join();
    EXPECT_EQ(got, n);
  }
  EXPECT_EQ(NumCPU(), cpus.size());
}

}  // namespace
}  // namespace base
