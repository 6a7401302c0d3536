// Calls from many tasks at once, and calls whose context ends while queued or running.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <future>
#include <thread>

#include "base/async/group.h"
#include "base/async/spawn.h"
#include "zuv/store/sqlite/conn.h"
#include "zuv/store/sqlite/pool.h"
#include "zuv/store/sqlite/test_util.h"

namespace zuv::store::sqlite {
namespace {

using testutil::await;
using testutil::StoreTest;

class ConcurrencyTest : public StoreTest {
 protected:
  void SetUp() override {
    Open(dir_.File("zuv.db"));
    Tenant("t1");
    Upstream("u1", "t1");
    App("a1", "t1");
  }

  // Starts a sync whose planner holds the writer until Release; returns once it plans.
  void HoldWriter(
      std::function<TenantWrites()> writes = [] { return TenantWrites{}; },
      base::Context ctx = {}) {
    std::promise<void> planning;
    auto planned = planning.get_future();
    holder_ = std::thread([this, writes, ctx, planning = std::move(planning)]() mutable {
      holderErr_ = await(db_->SyncTenant(ctx, "t1", [&](const TenantConfig&) {
        planning.set_value();
        released_.wait();
        return base::Result<TenantWrites>(writes());
      }));
    });
    planned.wait();
  }
  base::Error Release() {
    release_.set_value();
    holder_.join();
    return holderErr_;
  }

  testutil::TempDir dir_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::thread holder_;
  base::Error holderErr_;
};

TEST_F(ConcurrencyTest, QueuedWriteEndsAtItsDeadlineAndIsSkipped) {
  HoldWriter();
  auto start = std::chrono::steady_clock::now();
  base::Error err = await([&]() -> boost::asio::awaitable<base::Error> {
    auto [ctx, cancel] = base::WithTimeout({}, std::chrono::milliseconds(50));
    co_return co_await db_->PutBinding(ctx, BindingRecord("late", "t1", "a1", "u1"));
  }());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2))
      << "not held until the writer is free";
  EXPECT_EQ(err.Text(), "sqlite: put binding: context deadline exceeded");
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded));
  EXPECT_FALSE(Release());
  EXPECT_TRUE(base::Is(await(db_->GetBinding({}, "late")).error(), ErrNotFound))
      << "the abandoned write never ran";
  Binding("after", "t1", "a1", "u1");
}

TEST_F(ConcurrencyTest, RunningTransactionIsInterruptedAndRolledBack) {
  auto [ctx, cancel] = base::WithCancel({});
  HoldWriter(
      [] {
        TenantWrites w;
        w.DeleteApps = {"a1"};
        return w;
      },
      ctx);
  cancel();  // while its planner runs: its next statement fails
  EXPECT_EQ(Release().Text(), "sqlite: sync tenant: context canceled");
  EXPECT_TRUE(await(db_->GetApp({}, "a1")).has_value()) << "rolled back";
  Binding("after", "t1", "a1", "u1");  // the writer serves the next call
}

boost::asio::awaitable<void> put(std::shared_ptr<DB> db, model::Binding b, base::Context ctx,
                                 base::Error* out, base::WaitGroup* wg) {
  *out = co_await db->PutBinding(ctx, b);
  wg->Done();
}

TEST_F(ConcurrencyTest, SmallWritesQueuedTogetherKeepTheirOwnOutcomes) {
  HoldWriter();  // the puts below queue up behind it and run in one batch
  struct Case {
    model::Binding b;
    bool cancel;
    std::string text;
  };
  std::vector<Case> cases = {
      {BindingRecord("ok1", "t1", "a1", "u1"), false, ""},
      {BindingRecord("noapp", "t1", "nope", "u1"), false,
       "sqlite: put binding: store: app does not exist"},
      {BindingRecord("noup", "t1", "a1", "nope"), false,
       "sqlite: put binding: store: upstream does not exist"},
      {BindingRecord("gone", "t1", "a1", "u1"), true, "sqlite: put binding: context canceled"},
      {BindingRecord("ok2", "t1", "", "u1"), false, ""},
  };
  std::vector<base::Error> errs(cases.size());
  auto [cctx, cancel] = base::WithCancel({});
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the puts queue up
    cancel();
    release_.set_value();
  });
  base::WaitGroup wg;
  base::testing::RunCoro(
      [](std::shared_ptr<DB> db, std::vector<Case>* cases, std::vector<base::Error>* errs,
         base::Context cctx, base::WaitGroup* wg) -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        wg->Add(static_cast<long>(cases->size()));
        for (size_t i = 0; i < cases->size(); ++i) {
          base::Spawn(
              base::NewStrand(ex),
              put(db, (*cases)[i].b, (*cases)[i].cancel ? cctx : base::Context(), &(*errs)[i], wg));
        }
        co_await wg->Wait({});
      }(db_, &cases, &errs, cctx, &wg),
      {.threads = 2});
  releaser.join();
  holder_.join();
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(errs[i].Text(), cases[i].text) << i;
  std::vector<std::string> keys;
  for (const auto& b : await(db_->AllBindings({})).value()) keys.push_back(b.Key);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok1", "ok2"}));
}

// A statement that runs until it is interrupted.
class EndlessJob : public Job {
 public:
  void Run(Conn& db) override {
    started.set_value();
    err = db.Exec(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
        "SELECT count(*) FROM c");
  }
  void Complete() override { done.set_value(); }
  void Abandon(base::Error why) override {
    err = why;
    done.set_value();
  }
  std::promise<void> started, done;
  base::Error err;
};

TEST(Pool, CancelInterruptsARunningStatementAndSkipsAQueuedJob) {
  Pool pool("test", 1, [] { return Conn::Open("file:/pool-test?vfs=memdb"); });
  auto running = std::make_shared<EndlessJob>();
  auto queued = std::make_shared<EndlessJob>();
  pool.Submit(running);
  pool.Submit(queued);
  running->started.get_future().wait();

  base::Error why = base::Error::New("stop");
  queued->Cancel(why);  // completes at once, without running
  auto qdone = queued->done.get_future();
  ASSERT_EQ(qdone.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(queued->err == why);

  running->Cancel(why);
  auto rdone = running->done.get_future();
  ASSERT_EQ(rdone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(running->err == why) << running->err.Text();
  EXPECT_FALSE(pool.Close());

  auto late = std::make_shared<EndlessJob>();
  pool.Submit(late);
  EXPECT_TRUE(late->err == ErrClosed);
}

// A job that runs one statement and signals its end.
class QuickJob : public Job {
 public:
  void Run(Conn& db) override { err = db.Exec("SELECT 1"); }
  void Complete() override { done.set_value(); }
  void Abandon(base::Error why) override {
    err = why;
    done.set_value();
  }
  std::promise<void> done;
  base::Error err;
};

// An idle reader watches the queue for a moment before it sleeps, and a job submitted while
// it watches wakes nobody: jobs arriving before, during and after that moment all run, also
// while the other reader is held by a job that never ends.
TEST(Pool, JobsRunWhenSubmittedWhileReadersWatchOrSleep) {
  Pool pool("test", 2, [] { return Conn::Open("file:/pool-watch-test?vfs=memdb"); });
  auto endless = std::make_shared<EndlessJob>();
  for (bool held : {false, true}) {
    if (held) {
      pool.Submit(endless);
      endless->started.get_future().wait();
    }
    for (int i = 0; i < 400; ++i) {
      auto job = std::make_shared<QuickJob>();
      pool.Submit(job);
      ASSERT_EQ(job->done.get_future().wait_for(std::chrono::seconds(10)),
                std::future_status::ready)
          << "job " << i << (held ? " beside a held reader" : "");
      EXPECT_FALSE(job->err) << job->err.Text();
      // Gaps from none to past the watch.
      std::this_thread::sleep_for(std::chrono::microseconds(i % 8 * 40));
    }
  }
  endless->Cancel(base::Error::New("stop"));
  endless->done.get_future().wait();
  EXPECT_FALSE(pool.Close());
}

// One task's share: its own bindings, one key that every task writes, and reads between.
boost::asio::awaitable<void> writeAndRead(std::shared_ptr<DB> db, model::Binding b, int rounds,
                                          std::atomic<int>* failures, base::WaitGroup* wg) {
  std::string own = b.Key;
  for (int r = 0; r < rounds; ++r) {
    b.Key = own + "-" + std::to_string(r);
    b.AppID = r % 2 ? "a1" : "";
    if (co_await db->PutBinding({}, b)) ++*failures;
    b.Key = "shared";
    if (co_await db->PutBinding({}, b)) ++*failures;
    if (!co_await db->GetBinding({}, b.Key)) ++*failures;
    auto all = co_await db->AllBindings({});
    if (!all || all->empty()) ++*failures;
  }
  wg->Done();
}

TEST_F(ConcurrencyTest, EightTasksWriteAndReadBindings) {
  constexpr int kTasks = 8, kRounds = 40;
  std::atomic<int> failures{0};
  base::WaitGroup wg;
  std::vector<model::Binding> seeds;
  for (int i = 0; i < kTasks; ++i)
    seeds.push_back(BindingRecord("k" + std::to_string(i), "t1", "", "u1"));
  base::testing::RunCoro(
      [](std::shared_ptr<DB> db, std::vector<model::Binding> seeds, std::atomic<int>* failures,
         base::WaitGroup* wg) -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        wg->Add(static_cast<long>(seeds.size()));
        for (const auto& seed : seeds) {
          base::Spawn(base::NewStrand(ex), writeAndRead(db, seed, kRounds, failures, wg));
        }
        co_await wg->Wait({});
      }(db_, seeds, &failures, &wg),
      {.threads = 4});
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(await(db_->AllBindings({})).value().size(), size_t{kTasks * kRounds + 1});
}

}  // namespace
}  // namespace zuv::store::sqlite
