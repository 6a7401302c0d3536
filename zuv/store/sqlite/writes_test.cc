// The store's readiness while its storage refuses writes: a check that only reads stays
// green on a full disk, so Ping also reports what the writer saw.

#include "zuv/store/sqlite/writes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/async/group.h"
#include "base/fmt.h"
#include "zuv/store/sqlite/fault_vfs.h"
#include "zuv/store/sqlite/test_util.h"

namespace zuv::store::sqlite {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::await;

class WritesTest : public testutil::StoreTest {};

TEST_F(WritesTest, PingReportsWritesTheStorageRefusesUntilOneSucceeds) {
  struct {
    const char* name;
    int code;
  } cases[] = {
      {"a full disk", SQLITE_FULL},
      {"a file system turned read-only after an I/O error", SQLITE_IOERR_WRITE},
  };
  auto& vfs = testing::FaultVFS::Install();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    Open(dir.File("zuv.db"));
    Tenant("t1");
    Upstream("u1", "t1");
    Binding("before", "t1", "", "u1");
    EXPECT_FALSE(await(db_->Ping({})));

    vfs.Fail(c.code);
    base::Error err = await(db_->PutBinding({}, BindingRecord("lost", "t1", "", "u1")));
    EXPECT_TRUE(StorageFault(err)) << err.Text();
    // Writes queued together share one transaction; lost with it, each fails on its own.
    std::vector<base::Error> errs(8);
    await([](DB& db, std::vector<base::Error>& errs) -> boost::asio::awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      base::WaitGroup wg;
      wg.Add(static_cast<long>(errs.size()));
      for (size_t i = 0; i < errs.size(); ++i) {
        model::Binding b{.Key = "lost" + std::to_string(i), .TenantID = "t1", .UpstreamID = "u1"};
        base::Spawn(ex,
                    [](DB& db, model::Binding b, base::Error& out,
                       base::WaitGroup& wg) -> boost::asio::awaitable<void> {
                      out = co_await db.PutBinding({}, b);
                      wg.Done();
                    }(db, std::move(b), errs[i], wg));
      }
      (void)co_await wg.Wait({});
    }(*db_, errs));
    for (const auto& e : errs) EXPECT_TRUE(StorageFault(e)) << e.Text();

    err = await(db_->Ping({}));
    EXPECT_THAT(err.Text(), StartsWith("sqlite: ping: writes fail: sqlite: "));
    EXPECT_TRUE(StorageFault(err));
    // A write that changes nothing proves nothing; Ping's own write is refused as well.
    int refused = vfs.Refused();
    EXPECT_EQ(await(db_->DeletePushEventsBefore({}, clk_->Now().Wall(), 10)).value_or(-1), 0);
    err = await(db_->Ping({}));
    EXPECT_THAT(err.Text(), HasSubstr("writes fail: sqlite: write probe: "));
    EXPECT_GT(vfs.Refused(), refused);

    // The storage takes writes again: Ping's write succeeds and the store is ready.
    vfs.Fail(0);
    EXPECT_FALSE(await(db_->Ping({}))) << "ready again without any other write";

    // So does an ordinary write: after it, Ping reads only (and passes while writes would
    // fail again, which only the next write can tell).
    vfs.Fail(c.code);
    EXPECT_TRUE(StorageFault(await(db_->PutBinding({}, BindingRecord("lost", "t1", "", "u1")))));
    vfs.Fail(0);
    Binding("after", "t1", "", "u1");
    vfs.Fail(c.code);
    refused = vfs.Refused();
    EXPECT_FALSE(await(db_->Ping({})));
    EXPECT_EQ(vfs.Refused(), refused);
    vfs.Fail(0);

    ASSERT_FALSE(db_->Close());
    Open(dir.File("zuv.db"));
    auto stored = await(db_->AllBindings({}));
    ASSERT_TRUE(stored) << stored.error().Text();
    std::vector<std::string> keys;
    for (const auto& b : *stored) keys.push_back(b.Key);
    EXPECT_THAT(keys, ::testing::UnorderedElementsAre("before", "after"));
    ASSERT_FALSE(db_->Close());
  }
}

TEST(Writes, OnlyStorageFaultsCount) {
  WriteState w;
  w.Failed(base::Errorf("sqlite: put binding: %w", ErrAppNotExist));
  w.Failed(base::Error::New("context deadline exceeded"));
  EXPECT_FALSE(w.Failing());
  base::Error full = base::Error::WithDetail("database or disk is full", SqliteError{SQLITE_FULL});
  w.Failed(base::Errorf("sqlite: put binding: %w", full));
  EXPECT_EQ(w.Failing().Text(), "sqlite: put binding: database or disk is full");
  w.Committed();
  EXPECT_FALSE(w.Failing());
}

}  // namespace
}  // namespace zuv::store::sqlite
