// Calls from many tasks at once, and calls whose context ends while queued or running.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>
#include <thread>

#include "base/async/await.h"
#include "base/async/group.h"
#include "base/async/job_cases.h"
#include "base/async/spawn.h"
#include "zuv/store/sqlite/conn.h"
#include "zuv/store/sqlite/pool.h"
#include "zuv/store/sqlite/test_util.h"

namespace zuv::store::sqlite {
namespace {

using testutil::await;
using testutil::StoreTest;

// Gives each test a store on a file with one tenant, one upstream and one app, and a way to keep
// its writer busy. HoldWriter parks a sync inside its planner, so that writes made afterwards
// queue, and the hold ends when release_ is set and holder_ joined. The promise can be set once,
// so a test holds the writer at most once. One that holds it must also join the thread: destroying
// a joinable std::thread ends the process.
class ConcurrencyTest : public StoreTest {
 protected:
  void SetUp() override {
    Open(dir_.File("zuv.db"));
    // The tenant comes first, since the upstream and the app both name it.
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
    // The thread outlives this call, so writes and ctx are copied into it and the promise is moved
    // in, its future having been taken before the move.
    holder_ = std::thread([this, writes, ctx, planning = std::move(planning)]() mutable {
      holderErr_ = await(db_->SyncTenant(ctx, "t1", [&](const TenantConfig&) {
        // Set from inside the planner, so the wait below ends with the sync already on the writer.
        // A second call of the planner would throw here, as a promise is set once.
        planning.set_value();
        released_.wait();
        return base::Result<TenantWrites>(writes());
      }));
    });
    planned.wait();
  }
  base::Error Release() {
    // The join comes before the read: it orders the holder's assignment to holderErr_ ahead of
    // this thread's use of it, with no lock.
    release_.set_value();
    holder_.join();
    return holderErr_;
  }

  testutil::TempDir dir_;
  std::promise<void> release_;
  // Initialised from release_, which therefore has to be declared above it.
  std::shared_future<void> released_ = release_.get_future().share();
  std::thread holder_;
  base::Error holderErr_;
};

TEST_F(ConcurrencyTest, QueuedWriteEndsAtItsDeadlineAndIsSkipped) {
  HoldWriter();
  auto start = std::chrono::steady_clock::now();
  // The context and its cancel live in the coroutine's frame for the whole call. The closure is a
  // temporary that lasts until await returns, so its captures outlive the coroutine.
  base::Error err = await([&]() -> boost::asio::awaitable<base::Error> {
    auto [ctx, cancel] = base::WithTimeout({}, std::chrono::milliseconds(50));
    co_return co_await db_->PutBinding(ctx, BindingRecord("late", "t1", "a1", "u1"));
  }());
  // The writer is still held here, so only the 50 ms deadline can have ended the call. Two seconds
  // leave room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2))
      << "not held until the writer is free";
  EXPECT_EQ(err.Text(), "sqlite: put binding: context deadline exceeded");
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded));
  // The sync itself succeeds: the deadline belonged to the queued put alone.
  EXPECT_FALSE(Release());
  EXPECT_TRUE(base::Is(await(db_->GetBinding({}, "late")).error(), ErrNotFound))
      << "the abandoned write never ran";
  Binding("after", "t1", "a1", "u1");
}

TEST_F(ConcurrencyTest, RunningTransactionIsInterruptedAndRolledBack) {
  auto [ctx, cancel] = base::WithCancel({});
  HoldWriter(
      [] {
        // A delete that would show: if the transaction were committed, a1 would be gone at the
        // check below.
        TenantWrites w;
        w.DeleteApps = {"a1"};
        return w;
      },
      ctx);
  // Cancelled before Release, because in the other order the sync could commit before the
  // cancellation reached it.
  cancel();  // while its planner runs: its next statement fails
  EXPECT_EQ(Release().Text(), "sqlite: sync tenant: context canceled");
  EXPECT_TRUE(await(db_->GetApp({}, "a1")).has_value()) << "rolled back";
  Binding("after", "t1", "a1", "u1");  // the writer serves the next call
}

// The arguments are taken by value because the spawned coroutine outlives the loop step that made
// it. out and wg point to objects of the test, which stay until its Wait has returned.
boost::asio::awaitable<void> put(std::shared_ptr<DB> db, model::Binding b, base::Context ctx,
                                 base::Error* out, base::WaitGroup* wg) {
  *out = co_await db->PutBinding(ctx, b);
  // Last, after the outcome is stored: the test reads errs once the group's count is zero.
  wg->Done();
}

// Five puts with different ends go through the writer together. A missing app or upstream, or a
// cancelled context, must fail its own put only and leave the rows of ok1 and ok2 in place.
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
  // Sized before the puts start, since each keeps a pointer to its element and a vector that grew
  // would move them.
  std::vector<base::Error> errs(cases.size());
  auto [cctx, cancel] = base::WithCancel({});
  // On a thread of its own, because RunCoro keeps this one until the puts are done, and they wait
  // for the release. The cancellation comes before the release, so that "gone" is cancelled while
  // the writer is still held.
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
        // The whole count is added before the first spawn, or a put that ended early could bring
        // it to zero while others were still to start.
        wg->Add(static_cast<long>(cases->size()));
        for (size_t i = 0; i < cases->size(); ++i) {
          // A strand for each put lets them run side by side on the two threads instead of one
          // after another.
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

// A pool's job from a function of the connection.
class FnJob : public Job {
 public:
  // A small job may share a transaction with others on a batching pool. When that transaction is
  // lost the job runs again, so fn must bear a second call.
  explicit FnJob(std::function<void(Conn&)> fn, bool small = false)
      : Job(small), fn_(std::move(fn)) {}
  void Run(Conn& db) override { fn_(db); }

 private:
  std::function<void(Conn&)> fn_;
};

// The job lives in this coroutine's frame for as long as the pool uses it. fn returns nothing, so
// the error is the pool's own: a statement that fails inside fn has to be reported by fn itself.
boost::asio::awaitable<base::Error> runFn(Pool& pool, base::Context ctx,
                                          std::function<void(Conn&)> fn, bool small = false) {
  FnJob job(std::move(fn), small);
  co_return co_await pool.Run(std::move(ctx), job);
}

// A new name at each call, so tests do not meet in one database. The leading slash makes SQLite
// share a memdb database among the process's connections. Callers therefore take the URI once, in
// the opener's capture, and all connections of a pool open the same one.
std::string memURI() { return "file:/" + model::NewID() + "?vfs=memdb"; }

// The store's pools as users of the job primitive: the readers, and the writer whose small
// jobs share transactions.
class PoolUser : public base::testing::JobUser {
 public:
  explicit PoolUser(bool writer)
      : writer_(writer),
        pool_(
            "test", writer ? 1 : 2, [uri = memURI()] { return Conn::Open(uri); }, nullptr, writer) {
  }

  boost::asio::awaitable<base::Error> Quick(base::Context ctx, std::atomic<bool>* ran) override {
    return runFn(
        pool_, std::move(ctx),
        [ran](Conn& db) {
          EXPECT_FALSE(db.Exec("SELECT 1"));
          *ran = true;
        },
        writer_);
  }
  boost::asio::awaitable<base::Error> Held(base::Context ctx, base::Event started,
                                           std::atomic<bool>* finished) override {
    return runFn(pool_, std::move(ctx), [this, started, finished](Conn& db) {
      started.Set();
      // The wait is no SQLite statement that could be stopped from outside, so it looks for the
      // interruption itself, every millisecond.
      while (!released_ && !db.Interrupted()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      *finished = true;
    });
  }
  void Release() override { released_ = true; }
  // Must agree with the thread count given to pool_ in the constructor.
  int Threads() const override { return writer_ ? 1 : 2; }
  bool Interrupts() const override { return true; }
  void Close() override { EXPECT_FALSE(pool_.Close()); }
  base::Error Closed() const override { return ErrClosed; }

 private:
  const bool writer_;
  std::atomic<bool> released_{false};
  // Declared last and so destroyed first, while released_, which a held job reads, still exists.
  Pool pool_;
};

TEST(Pool, JobCasesOfTheReaders) {
  base::testing::RunJobCases([] { return std::make_unique<PoolUser>(false); });
}

TEST(Pool, JobCasesOfTheWriter) {
  base::testing::RunJobCases([] { return std::make_unique<PoolUser>(true); });
}

// A statement that runs until SQLite interrupts it, when its caller's context ends.
TEST(Pool, CancelInterruptsARunningStatement) {
  Pool pool("test", 1, [uri = memURI()] { return Conn::Open(uri); });
  base::Error stmtErr;
  base::Error err =
      testutil::await([](Pool& pool, base::Error* stmtErr) -> boost::asio::awaitable<base::Error> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto [ctx, cancel] = base::WithCancel({});
        base::Event started;
        base::Error err;
        base::Event done;
        base::testing::job_cases::start(
            ex,
            [&pool, ctx = ctx, started, stmtErr] {
              // This lambda is no coroutine: runFn's frame takes over the context and the
              // function, so nothing refers to the closure after it returns.
              return runFn(pool, ctx, [started, stmtErr](Conn& db) {
                started.Set();
                *stmtErr = db.Exec(
                    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                    "SELECT count(*) FROM c");
              });
            },
            &err, done);
        (void)co_await started.Wait({});
        // started is set before Exec, so this may land before Exec's check, before the first step
        // or during the query. The check catches the first, the progress callback the others, and
        // all give ErrCanceled.
        cancel();
        (void)co_await done.Wait({});
        co_return err;
      }(pool, &stmtErr));
  EXPECT_FALSE(err) << "it ran";
  EXPECT_TRUE(base::Is(stmtErr, base::ErrCanceled)) << stmtErr.Text();
  EXPECT_FALSE(pool.Close());
}

// An interruption that lands between the connection's own check and the statement's first
// step still stops the statement: SQLite clears sqlite3_interrupt's mark when a statement
// starts on an idle connection, so the mark alone would be lost and a long statement run on.
TEST(Conn, AnInterruptionBeforeTheFirstStepStopsTheStatement) {
  auto c = Conn::Open(memURI());
  ASSERT_TRUE(c.has_value());
  (*c)->Interrupt(base::ErrCanceled);
  // Straight to SQLite, as if the check had just passed.
  sqlite3_stmt* st = nullptr;
  // Conn's own Exec would return the interruption at its check and never reach SQLite.
  ASSERT_EQ(sqlite3_prepare_v2((*c)->Handle(),
                               "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                               "LIMIT 5000000) SELECT count(*) FROM c",
                               -1, &st, nullptr),
            SQLITE_OK);
  // The count gives its only row after 5,000,000 rows, while the progress callback runs every
  // 1,000 machine steps and finds stopRunning_ set. The limit lets the test end, and fail, if the
  // interruption were lost.
  int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  // Extended result codes are on, so the low byte is taken to compare the primary code.
  EXPECT_EQ(rc & 0xff, SQLITE_INTERRUPT);
  // Cleared, the connection runs statements again.
  (*c)->ClearInterrupt();
  // Long enough for the progress callback to run many times, which shows that its flag was cleared
  // too.
  EXPECT_FALSE(
      (*c)->Exec("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                 "LIMIT 100000) SELECT count(*) FROM c"));
}

// When SQLite gives up a batch's transaction (a full disk, an I/O error), nothing of the
// batch is kept: the jobs after the one that found it gone do not run outside it, and each
// job then runs once more on its own. Every row is written exactly once.
TEST(Pool, ABatchWhoseTransactionIsLostRunsAgainOnce) {
  std::string uri = memURI();
  auto first = Conn::Open(uri);
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE((*first)->Exec("CREATE TABLE t (k TEXT)"));
  // The pool takes over the connection that made the table, so from here on the test reaches the
  // rows through jobs only.
  Pool pool("test", 1, nullptr, std::move(*first), /*batch=*/true);
  std::atomic<bool> release{false};
  std::atomic<int> abandoned{0};
  base::testing::RunCoro(
      [](Pool& pool, std::atomic<bool>& release,
         std::atomic<int>& abandoned) -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        base::WaitGroup wg;
        base::Event held;
        auto spawn = [&](std::function<void(Conn&)> fn, bool small) {
          wg.Add(1);
          base::Spawn(base::NewStrand(ex),
                      [](Pool& pool, std::function<void(Conn&)> fn, bool small,
                         base::WaitGroup& wg) -> boost::asio::awaitable<void> {
                        // Success is expected of all the jobs, those whose first run was rolled
                        // back included.
                        EXPECT_FALSE(co_await runFn(pool, {}, std::move(fn), small));
                        wg.Done();
                      }(pool, std::move(fn), small, wg));
        };
        // Holds the writer until the small jobs have queued behind it.
        spawn(
            [&](Conn&) {
              held.Set();
              while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            },
            false);
        (void)co_await held.Wait({});
        auto insert = [](const char* k) {
          return [k](Conn& db) {
            EXPECT_FALSE(db.Exec(std::string("INSERT INTO t VALUES ('") + k + "')"));
          };
        };
        spawn(insert("a"), true);
        spawn(
            [&](Conn& db) {
              // The first run is inside the batch's transaction and rolls it back, taking along
              // what the batch had written. The second, on its own, finds no transaction open and
              // inserts the row.
              if (db.InTransaction()) {  // as SQLite does on SQLITE_FULL
                ++abandoned;
                ASSERT_FALSE(db.Exec("ROLLBACK"));
                return;
              }
              EXPECT_FALSE(db.Exec("INSERT INTO t VALUES ('b')"));
            },
            true);
        spawn(insert("c"), true);
        // All three must be queued before the release, or the writer could start a batch without
        // some of them. The timer suspends the coroutine and leaves its thread to the spawned
        // ones.
        while (pool.Queued() < 3) {
          boost::asio::steady_timer t(ex, std::chrono::milliseconds(1));
          (void)co_await t.async_wait(base::use_nothrow);
        }
        release = true;
        (void)co_await wg.Wait({});
      }(pool, release, abandoned),
      {.threads = 2});
  // One run of this job saw a transaction; a repeat inside another batch would have made it 2.
  EXPECT_EQ(abandoned.load(), 1) << "the three ran in one batch";
  std::vector<std::string> rows;
  base::Error err = testutil::await(runFn(pool, {}, [&rows](Conn& db) {
    auto st = db.Prepare("SELECT k FROM t ORDER BY k");
    ASSERT_TRUE(st.has_value());
    while (st->Step().value_or(false)) rows.push_back(st->Text(0));
  }));
  EXPECT_FALSE(err);
  // A row kept from the lost batch would appear twice, and a job not run again would be missing.
  EXPECT_EQ(rows, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(pool.Close());
}

// Each reader thread runs one job at a time: quick reads queued behind a slow one are taken
// by the other reader while the slow one runs.
TEST(Pool, QuickReadsPassASlowOne) {
  Pool pool("test", 2, [uri = memURI()] { return Conn::Open(uri); });
  std::atomic<bool> release{false};
  std::atomic<int> quick{0};
  base::testing::RunCoro(
      [](Pool& pool, std::atomic<bool>& release,
         std::atomic<int>& quick) -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        base::WaitGroup wg;
        wg.Add(4);
        base::Spawn(base::NewStrand(ex),
                    [](Pool& pool, std::atomic<bool>& release,
                       base::WaitGroup& wg) -> boost::asio::awaitable<void> {
                      EXPECT_FALSE(co_await runFn(pool, {}, [&](Conn&) {
                        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      }));
                      wg.Done();
                    }(pool, release, wg));
        for (int i = 0; i < 3; ++i) {
          base::Spawn(
              base::NewStrand(ex),
              [](Pool& pool, std::atomic<int>& quick,
                 base::WaitGroup& wg) -> boost::asio::awaitable<void> {
                EXPECT_FALSE(co_await runFn(pool, {}, [](Conn& db) { (void)db.Exec("SELECT 1"); }));
                ++quick;
                wg.Done();
              }(pool, quick, wg));
        }
        // Bounded to 10,000 waits of a millisecond or more: the slow read is released only below,
        // so without a bound a quick read stuck behind it would hang the test.
        for (int i = 0; i < 10000 && quick < 3; ++i) {
          boost::asio::steady_timer t(ex, std::chrono::milliseconds(1));
          (void)co_await t.async_wait(base::use_nothrow);
        }
        // Checked before the release, as afterwards the quick reads would finish in either case. A
        // failed EXPECT goes on, so the slow read is still let go.
        EXPECT_EQ(quick.load(), 3) << "the quick reads waited for the slow one";
        release = true;
        (void)co_await wg.Wait({});
      }(pool, release, quick),
      {.threads = 2});
  EXPECT_FALSE(pool.Close());
}

// One task's share: its own bindings, one key that every task writes, and reads between.
boost::asio::awaitable<void> writeAndRead(std::shared_ptr<DB> db, model::Binding b, int rounds,
                                          std::atomic<int>* failures, base::WaitGroup* wg) {
  // Kept aside because b.Key is overwritten in each round.
  std::string own = b.Key;
  for (int r = 0; r < rounds; ++r) {
    b.Key = own + "-" + std::to_string(r);
    // Odd rounds name an app and even ones none, so both kinds of binding are written.
    b.AppID = r % 2 ? "a1" : "";
    if (co_await db->PutBinding({}, b)) ++*failures;
    b.Key = "shared";
    if (co_await db->PutBinding({}, b)) ++*failures;
    // This task's put has returned and no task deletes, so the key must be found whichever task
    // wrote it last.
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
  // Each task leaves 40 keys of its own, k0-0 to k0-39 for the first, and all eight overwrite the
  // one shared key: 8 * 40 + 1 = 321.
  EXPECT_EQ(await(db_->AllBindings({})).value().size(), size_t{kTasks * kRounds + 1});
}

}  // namespace
}  // namespace zuv::store::sqlite
