// The job primitive's table of cases, run against BlockingPool with and without a cancel of
// the running work; the store's pools run the same table in their own tests.

#include "base/async/job.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <thread>

#include "base/async/await.h"
#include "base/async/blocking_pool.h"
#include "base/async/job_cases.h"
#include "base/async/resume.h"
#include "base/async/spawn.h"

namespace base {
namespace {

using namespace std::chrono_literals;

class BlockingPoolUser : public testing::JobUser {
 public:
  explicit BlockingPoolUser(bool cancels) : cancels_(cancels) {}

  boost::asio::awaitable<Error> Quick(Context ctx, std::atomic<bool>* ran) override {
    return pool_.RunBlocking(std::move(ctx), [ran] { *ran = true; });
  }
  boost::asio::awaitable<Error> Held(Context ctx, Event started,
                                     std::atomic<bool>* finished) override {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::move_only_function<void(const Error&)> cancel;
    if (cancels_) cancel = [stop](const Error&) { *stop = true; };
    return pool_.RunBlocking(
        std::move(ctx),
        [this, started, finished, stop] {
          started.Set();
          while (!released_ && !*stop) std::this_thread::sleep_for(1ms);
          *finished = true;
        },
        std::move(cancel));
  }
  void Release() override { released_ = true; }
  int Threads() const override { return 2; }
  bool Interrupts() const override { return cancels_; }
  void Close() override { pool_.Stop(); }
  Error Closed() const override { return ErrPoolStopped; }

 private:
  const bool cancels_;
  std::atomic<bool> released_{false};
  BlockingPool pool_{2};
};

TEST(Job, CasesOfBlockingPool) {
  testing::RunJobCases([] { return std::make_unique<BlockingPoolUser>(false); });
}

TEST(Job, CasesOfBlockingPoolWithADriversCancel) {
  testing::RunJobCases([] { return std::make_unique<BlockingPoolUser>(true); });
}

// A worker that waits for a batch: WaitFor wakes at the count asked for, or at the deadline.
TEST(JobQueue, WaitForWakesAtTheCountOrTheDeadline) {
  JobQueue q(Error::New("closed"));
  auto start = std::chrono::steady_clock::now();
  q.WaitFor(1, start + 20ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  std::vector<Job> jobs(3);
  std::vector<Error> errs(3);
  std::thread worker([&] {
    q.WaitFor(3, std::chrono::steady_clock::now() + 10s);
    EXPECT_EQ(q.Size(), 3u);
    for (int i = 0; i < 3; ++i) {
      Job* j = q.TakeIf([](const Job&) { return true; });
      ASSERT_EQ(j, &jobs[i]) << "in arrival order";
      q.Complete(*j, i == 1 ? Error::New("no connection") : Error());
    }
  });
  testing::RunCoro([](JobQueue& q, std::vector<Job>& jobs,
                      std::vector<Error>& errs) -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    WaitGroup wg;
    wg.Add(3);
    for (int i = 0; i < 3; ++i) {
      Spawn(ex, [](JobQueue& q, Job& j, Error& err, WaitGroup& wg) -> boost::asio::awaitable<void> {
        err = co_await q.Run(Background(), j);
        wg.Done();
      }(q, jobs[i], errs[i], wg));
      // One at a time, so that they queue in this order. The worker drains the queue once
      // the third is in, so only the first two are waited for.
      while (i < 2 && q.Size() < static_cast<size_t>(i + 1)) {
        boost::asio::steady_timer t(ex, 1ms);
        (void)co_await t.async_wait(use_nothrow);
      }
    }
    (void)co_await wg.Wait(Background());
  }(q, jobs, errs));
  worker.join();
  EXPECT_FALSE(errs[0]);
  EXPECT_EQ(errs[1].Text(), "no connection");
  EXPECT_FALSE(errs[2]);
}

// Workers hand finished jobs back through the io_context's inbox: every task resumes on its
// own strand (on an io thread, not the worker's), and the inbox's own wait is no work of the
// io_context, whose run still ends once the tasks are done, run after run.
TEST(JobQueue, WorkersResumeTasksThroughTheInboxAndRunsStillEnd) {
  boost::asio::io_context io(2);
  UseWorkerInbox(io);
  BlockingPool pool(3);
  constexpr int kTasks = 8, kJobs = 200;
  for (int run = 0; run < 2; ++run) {
    std::atomic<int> done{0}, offStrand{0};
    for (int t = 0; t < kTasks; ++t) {
      auto strand = boost::asio::make_strand(io);
      Spawn(strand,
            [](BlockingPool& pool, decltype(strand) strand, std::atomic<int>& done,
               std::atomic<int>& offStrand) -> boost::asio::awaitable<void> {
              for (int j = 0; j < kJobs; ++j) {
                if (Error err = co_await pool.RunBlocking(Background(), [] {})) co_return;
                if (!strand.running_in_this_thread()) ++offStrand;
                ++done;
              }
            }(pool, strand, done, offStrand));
    }
    io.restart();
    ASSERT_TRUE(testing::internal::runIo(io, 2, 30s)) << "run " << run << " did not end";
    EXPECT_EQ(done.load(), kTasks * kJobs) << "run " << run;
    EXPECT_EQ(offStrand.load(), 0) << "run " << run;
  }
  pool.Stop();
}

}  // namespace
}  // namespace base
