/*
 * Runs the store against real SQLite databases, in memory and on disk, and checks what callers can
 * observe: isolation, persistence, checkpointing, behaviour after closing, the in-memory copy of
 * the small tables, and the exact error texts. The fixture supplies an open store, a clock and
 * helpers that insert records, and await() runs each asynchronous call to its end. Tests that need
 * a file open their own path in a temporary folder.
 */
#include "zuv/store/sqlite/db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "zuv/store/sqlite/test_util.h"

namespace zuv::store::sqlite {
namespace {

using testutil::await;
using testutil::StoreTest;

TEST_F(StoreTest, MemoryDatabasesAreIndependent) {
  Tenant("t1");
  auto other = DB::Open(":memory:", clk_);
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  EXPECT_EQ(await((*other)->CountTenants({})).value(), 0);
  EXPECT_EQ(await(db_->CountTenants({})).value(), 1);
  // The copy carries the whole schema.
  model::App a{.ID = "a1", .TenantID = "t1", .Platform = model::Platform::kWeb, .BundleID = "w"};
  model::Tenant t{.ID = "t1", .Name = "x", .DataKey = {1}};
  // The first store already holds a tenant "t1", so a shared database would answer with a conflict
  // here.
  ASSERT_FALSE(await((*other)->CreateTenant({}, t)));
  EXPECT_FALSE(await((*other)->CreateApp({}, a)));
}

TEST_F(StoreTest, FileDatabaseKeepsItsNameAndItsData) {
  testutil::TempDir dir;
  // Each of "%", "?" and "#" means something in a URI. Unescaped, the "?" would cut the name short
  // and the data would land in another file.
  std::string path = dir.File("a%b?c#d.db");
  Open(path);
  Tenant("t1");
  ASSERT_FALSE(db_->Close());
  EXPECT_TRUE(std::filesystem::exists(path));
  // Counting the folder's entries also proves that closing removed the write-ahead log and its
  // index, which SQLite keeps beside the database under names of their own.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1)
      << "one file, and no other name";

  Open(path);  // fully migrated: nothing applied, the data is there
  EXPECT_EQ(await(db_->CountTenants({})).value(), 1);
}

// The log is moved back into the database file while the gateway writes, by a thread of
// the store's own (SQLite's checkpoint in the committing call is off).
TEST_F(StoreTest, WritesReachTheDatabaseFileWhileTheStoreRuns) {
  testutil::TempDir dir;
  std::string path = dir.File("zuv.db");
  Open(path);
  Tenant("t1");
  Upstream("u1", "t1");
  // Taken after the setup rows, so growth seen later comes from log pages moved into the file.
  // Commits alone go to the log and leave this size as it is.
  auto start = std::filesystem::file_size(path);
  std::vector<model::Binding> bindings;
  // At 500 added characters each, the 1500 bindings carry at least 750,000 bytes.
  for (int i = 0; i < 1500; ++i) {
    bindings.push_back(BindingRecord("k" + std::to_string(i), "t1", "", "u1"));
    bindings.back().ContactURI.append(500, 'x');  // a few pages per commit
  }
  // The vector is a parameter, so it lives in the coroutine's frame across every suspension. Each
  // put is awaited before the next starts, and the first error ends the loop.
  ASSERT_FALSE(
      await([](DB& db, std::vector<model::Binding> bs) -> boost::asio::awaitable<base::Error> {
        for (const auto& b : bs) {
          if (base::Error err = co_await db.PutBinding({}, b)) co_return err;
        }
        co_return base::Error();
      }(*db_, std::move(bindings))));
  // The checkpoint runs on another thread, so its moment is unknown: poll until the file grows,
  // for at most 10 seconds. On a timeout the loop just ends and the comparison below fails.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::filesystem::file_size(path) == start && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(std::filesystem::file_size(path), start) << "the log was never checkpointed";
  // The count must hold wherever each row lies by now, in the log or in the database file.
  EXPECT_EQ(await(db_->AllBindings({})).value().size(), 1500u);
}

// SQLite creates a missing file but not its folders. The failure arises while the writer's
// connection is opened, which DB::Open reports under "migrate".
TEST_F(StoreTest, OpenInMissingFolderFailsInMigrate) {
  testutil::TempDir dir;
  auto d = DB::Open(dir.File("no/such/zuv.db"), clk_);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(), "sqlite: migrate: unable to open database file");
}

TEST_F(StoreTest, CallsAfterCloseFail) {
  ASSERT_FALSE(db_->Close());
  // Tenants normally come from memory. Close drops that copy, so this read goes to the closed
  // reader pool and fails like the others instead of returning old data.
  auto t = await(db_->GetTenant({}, "t1"));
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text(), "sqlite: get tenant: sql: database is closed");
  EXPECT_TRUE(base::Is(t.error(), ErrClosed));
  EXPECT_EQ(await(db_->PutBinding({}, BindingRecord("b", "t", "", "u"))).Text(),
            "sqlite: put binding: sql: database is closed");
  // A second Close reports no error, which matters because the destructor closes again.
  EXPECT_FALSE(db_->Close());
}

// Tenants, apps and upstreams are read from memory; every write that changes them, also
// through a sync or a cascade, is seen by the reads that follow it, and a write that rolls
// back changes nothing.
TEST_F(StoreTest, ReadsFollowEveryWriteOfTheSmallTables) {
  // Looked up before it exists, so the lookup after the insert shows that an earlier miss is not
  // remembered.
  EXPECT_TRUE(base::Is(await(db_->GetTenant({}, "t1")).error(), ErrNotFound));
  Tenant("t1");
  ASSERT_TRUE(await(db_->GetTenant({}, "t1")).has_value());
  Upstream("u1", "t1");
  App("a1", "t1");
  App("w1", "t1", model::Platform::kWeb);
  ASSERT_FALSE(await(db_->SetAppDeliveryMode({}, "t1", "a1", model::DeliveryMode::kAlwaysPush)));
  EXPECT_EQ(await(db_->GetApp({}, "a1"))->DeliveryMode, model::DeliveryMode::kAlwaysPush);
  EXPECT_EQ(await(db_->FindWebApp({}, "t1"))->ID, "w1");

  // A sync that fails after its deletes keeps everything.
  base::Error mine = base::Error::New("no");
  TenantWrites fail;
  fail.DeleteApps = {"a1"};
  // No such user exists, so this update matches no row and the sync ends in ErrNotFound. The
  // deletion of "a1" has to be undone both in the database and in the memory copy.
  fail.UpdateUsers = {model::User{.ID = "nobody", .TenantID = "t1"}};
  EXPECT_TRUE(base::Is(await(db_->SyncTenant({}, "t1", [&](const TenantConfig&) { return fail; })),
                       ErrNotFound));
  EXPECT_TRUE(await(db_->GetApp({}, "a1")).has_value());

  // Now the same deletion goes through, together with a new upstream. The app must vanish from
  // lookups by ID and by bundle alike, and the upstream must be found by its host.
  TenantWrites w;
  w.DeleteApps = {"a1"};
  model::Upstream u2 = UpstreamRecord("u2", "t1");
  w.CreateUpstreams = {u2};
  ASSERT_FALSE(await(db_->SyncTenant({}, "t1", [&](const TenantConfig&) { return w; })));
  EXPECT_EQ(await(db_->GetApp({}, "a1")).error().Text(), "sqlite: get app: store: not found");
  EXPECT_TRUE(base::Is(
      await(db_->FindApp({}, "t1", model::Platform::kIOS, "com.example.a1")).error(), ErrNotFound));
  EXPECT_EQ(await(db_->GetUpstreamByHost({}, "u2.example"))->ID, "u2");

  ASSERT_FALSE(await(db_->DeleteUpstream({}, "t1", "u1", true)));
  EXPECT_TRUE(base::Is(await(db_->GetUpstreamByID({}, "u1")).error(), ErrNotFound));
  auto all = await(db_->AllUpstreams({})).value();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].ID, "u2");
  // Only "w1" is left, as "a1" went with the sync.
  EXPECT_EQ(await(db_->ListApps({}, "t1")).value().size(), 1u);

  // An ended context is reported as for any call.
  auto [ctx, cancel] = base::WithCancel({});
  cancel();
  // "w1" exists, so the error can only come from the canceled context: reads from memory must
  // check it too.
  EXPECT_EQ(await(db_->GetApp(ctx, "w1")).error().Text(), "sqlite: get app: context canceled");
}

TEST_F(StoreTest, PingAndReaderCount) {
  EXPECT_FALSE(await(db_->Ping({})));
  // Four readers are the minimum, so 2 processors give 4; above that the count follows the
  // processors, and 16 give 16.
  EXPECT_EQ(DB::ReaderCount(2), 4u);
  EXPECT_EQ(DB::ReaderCount(16), 16u);
}

// The mapping of database failures onto the store's errors, through real statements.
TEST_F(StoreTest, ErrorMapping) {
  Tenant("t1");
  Upstream("u1", "t1");
  App("a1", "t1");
  model::Tenant dup{.ID = "t1", .Name = "again", .DataKey = {1}};
  // A new ID with the tenant, platform and bundle of "a1", so the unique constraint is hit and not
  // the primary key.
  model::App sameApp{.ID = "a2",
                     .TenantID = "t1",
                     .Platform = model::Platform::kIOS,
                     .BundleID = "com.example.a1"};
  // The tenant is missing, but creating an app names no sentinel for that, so SQLite's foreign key
  // message comes through, unlike the binding with an unknown upstream.
  model::App orphan{
      .ID = "a3", .TenantID = "nobody", .Platform = model::Platform::kIOS, .BundleID = "x"};
  model::Upstream badTLS = UpstreamRecord("u2", "t1");
  badTLS.UserSource = model::UserSource::kKamailio;
  badTLS.Kamailio = model::Kamailio{.Driver = model::KamailioDriver::kMySQL};  // TLS empty

  struct Case {
    const char* name;
    base::Error err;
    std::string text;
    base::Error sentinel;  // empty: none of the store's
  };
  // The calls run in order while the array is built, so every write has been tried before the
  // first check.
  const Case cases[] = {
      {"primary key", await(db_->CreateTenant({}, dup)), "sqlite: create tenant: store: conflict",
       ErrConflict},
      {"unique", await(db_->CreateApp({}, sameApp)), "sqlite: create app: store: conflict",
       ErrConflict},
      {"binding upstream", await(db_->PutBinding({}, BindingRecord("b1", "t1", "", "nope"))),
       "sqlite: put binding: store: upstream does not exist", ErrUpstreamNotExist},
      {"app tenant",
       await(db_->CreateApp({}, orphan)),
       "sqlite: create app: FOREIGN KEY constraint failed",
       {}},
      {"no row", await(db_->GetApp({}, "nope")).error(), "sqlite: get app: store: not found",
       ErrNotFound},
      {"no row changed", await(db_->DeleteBinding({}, "nope")),
       "sqlite: delete binding: store: not found", ErrNotFound},
      {"check",
       await(db_->CreateUpstream({}, badTLS)),
       "sqlite: create upstream: CHECK constraint failed: kamailio_tls IN ('off', 'require', "
       "'verify')",
       {}},
  };
  const base::Error all[] = {ErrNotFound,         ErrConflict,    ErrInvalidValue,
                             ErrUpstreamNotExist, ErrAppNotExist, ErrUsersFederated};
  // Each error is tested against every sentinel, not just the expected one, so an error that
  // matches two of them fails. Where the sentinel is empty, none may match.
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Text(), c.text) << c.name;
    for (const auto& s : all)
      EXPECT_EQ(base::Is(c.err, s), s == c.sentinel) << c.name << ": " << s.Text();
  }
  // Just "a1" remains, since "a2" and "a3" were refused; likewise "u1" is the one upstream below.
  EXPECT_EQ(await(db_->ListApps({}, "t1")).value().size(), 1u) << "failed writes stored nothing";
  EXPECT_EQ(await(db_->ListUpstreams({}, "t1")).value().size(), 1u);
}

}  // namespace
}  // namespace zuv::store::sqlite
