#include "base/sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/assert.h"

namespace base {
namespace {

using std::chrono::milliseconds;

// A counter and a queue of one value, as the locks' users keep them.
class Box {
 public:
  void Add(int n) {
    MutexLock lk(mu_);
    sum_ += n;
    if (n < 0) {
      lk.Unlock();  // let go and take again: the analysis follows both
      lk.Lock();
    }
    ++adds_;
    cv_.NotifyAll();
  }
  // Waits until n adds were made, for at most d; gives the sum, or -1 on time-out.
  int SumAfter(int n, milliseconds d) {
    MutexLock lk(mu_);
    if (!cv_.WaitFor(lk, d, [&]() REQUIRES(mu_) { return adds_ >= n; })) return -1;
    return sum_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int sum_ GUARDED_BY(mu_) = 0;
  int adds_ GUARDED_BY(mu_) = 0;
};

TEST(Mutex, GuardsAcrossThreadsAndWakesWaiters) {
  Box box;
  EXPECT_EQ(box.SumAfter(1, milliseconds(10)), -1) << "nothing added: the wait times out";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&box, t] {
      for (int i = 0; i < 1000; ++i) box.Add(i % 2 ? t : -t);
    });
  }
  EXPECT_EQ(box.SumAfter(4000, std::chrono::seconds(60)), 0);
  for (auto& t : threads) t.join();
}

// Whether another thread could take mu now (let go at once). Not checked: a probe that may
// or may not get the lock.
bool OthersCanLock(RWMutex& mu, bool shared) {
  bool got = false;
  std::thread([&]() NO_THREAD_SAFETY_ANALYSIS {
    got = shared ? mu.try_lock_shared() : mu.try_lock();
    if (got) shared ? mu.unlock_shared() : mu.unlock();
  }).join();
  return got;
}

TEST(RWMutex, ScopedReadersShareAndWritersExclude) {
  RWMutex mu;
  {
    ReaderLock r(mu);
    EXPECT_TRUE(OthersCanLock(mu, true));
    EXPECT_FALSE(OthersCanLock(mu, false));
  }
  {
    WriterLock w(mu);
    EXPECT_FALSE(OthersCanLock(mu, true));
    EXPECT_FALSE(OthersCanLock(mu, false));
  }
  EXPECT_TRUE(OthersCanLock(mu, false));
}

#ifndef NDEBUG
TEST(AssertDeathTest, ABrokenInvariantAbortsWithWhereAndTheStack) {
  int held = 2;
  ZUV_ASSERT(held == 2);
  EXPECT_DEATH(ZUV_ASSERT(held == 3), "sync_test.cc:[0-9]+: assertion failed: held == 3\n");
}
#else
TEST(Assert, IsNotEvaluatedUnderNDEBUG) {
  int evaluated = 0;
  ZUV_ASSERT(++evaluated == 100);
  EXPECT_EQ(evaluated, 0);
}
#endif

}  // namespace
}  // namespace base
