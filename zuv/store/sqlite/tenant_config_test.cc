// The tenant configuration read and sync.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>

#include "zuv/store/sqlite/conn.h"
#include "zuv/store/sqlite/test_util.h"

namespace zuv::store::sqlite {
namespace {

using testutil::await;
using testutil::kStart;
using testutil::StoreTest;
using testutil::unixTime;

// Every row of every table, read through a connection of its own.
std::string dump(const std::string& path) {
  // A separate connection sees only committed data, so changes left in an open transaction would
  // not show up. Comparing two dumps tells whether anything at all was changed, including the
  // counters in sqlite_sequence.
  auto c = Conn::Open("file:" + path);
  EXPECT_TRUE(c.has_value());
  std::string out;
  for (const char* t : {"tenants", "api_keys", "apps", "upstreams", "users", "bindings",
                        "push_events", "sqlite_sequence", "schema_migrations"}) {
    sqlite3_stmt* st = nullptr;
    std::string sql = std::string("SELECT * FROM ") + t + " ORDER BY rowid";
    EXPECT_EQ(sqlite3_prepare_v2((*c)->Handle(), sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    out += std::string(t) + ":\n";
    // If the prepare failed, st is null, the step returns an error and the loop ends at once; the
    // expectation above has already recorded the failure.
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const auto* v = sqlite3_column_text(st, i);
        out += v ? reinterpret_cast<const char*>(v) : "NULL";
        out += '|';
      }
      out += '\n';
    }
    sqlite3_finalize(st);
  }
  return out;
}

// Gives each test two tenants in a database file, with rows chosen so that wrong orders, wrong
// counts and changes to the wrong tenant become visible.
class SyncTest : public StoreTest {
 protected:
  void SetUp() override {
    // A file, because dump and the second connection below open the same database by its path.
    Open(dir_.File("zuv.db"));
    Tenant("t1");
    Tenant("t2");
    Upstream("u1", "t1");
    Upstream("u2", "t1");
    Upstream("x1", "t2");
    App("a1", "t1");
    App("a2", "t1", model::Platform::kAndroid);
    App("x", "t2");
    // The user IDs run against the expected order, by upstream and then username, so a sort by ID
    // or by insertion would fail the read test.
    User("s1", "t1", "u2", "bob");
    User("s2", "t1", "u1", "carol");
    User("s3", "t1", "u1", "alice");
    Binding("k1", "t1", "a1", "u1");
    Binding("k2", "t1", "a1", "u2");
    // Bound to an upstream but to no app: it counts for u2 only, and it is still there when a1's
    // bindings are gone.
    Binding("k3", "t1", "", "u2");
    Binding("k4", "t2", "x", "x1");
  }

  TenantConfig read(const std::string& tenant) {
    auto cfg = await(db_->ReadTenantConfig({}, tenant));
    // The message is evaluated only on failure, so error() is not called on a good result. The
    // fallback below then lets the test go on with an empty configuration.
    EXPECT_TRUE(cfg.has_value()) << cfg.error().Text();
    return cfg.value_or(TenantConfig{});
  }

  base::Error sync(const std::string& tenant, SyncPlanner plan) {
    return await(db_->SyncTenant({}, tenant, std::move(plan)));
  }

  testutil::TempDir dir_;
};

TEST_F(SyncTest, ReadTenantConfig) {
  TenantConfig cfg = read("t1");
  auto ids = [](const auto& l) {
    std::vector<std::string> out;
    for (const auto& r : l) out.push_back(r.ID);
    return out;
  };
  EXPECT_EQ(ids(cfg.Apps), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(ids(cfg.Upstreams), (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(ids(cfg.Users), (std::vector<std::string>{"s3", "s2", "s1"}))
      << "by upstream, then username";
  // a1 has k1 and k2; u1 has k1; u2 has k2 and k3. a2 has no binding and so no entry, and k4
  // belongs to the other tenant.
  EXPECT_EQ(cfg.Devices, (std::map<std::string, int64_t>{{"a1", 2}, {"u1", 1}, {"u2", 2}}));

  // An unknown tenant is an empty configuration and not an error.
  TenantConfig none = read("nobody");
  EXPECT_TRUE(none.Apps.empty() && none.Upstreams.empty() && none.Users.empty() &&
              none.Devices.empty());
}

// Covers the two ways to write nothing: a planner that fails and one that returns no writes. The
// first must hand back its own error without the usual "sqlite: sync tenant" prefix, the second
// must succeed, and neither may leave a trace in the file.
TEST_F(SyncTest, PlanSeesTheConfigAndItsErrorComesBackAsItIs) {
  std::string before = dump(dir_.File("zuv.db"));
  base::Error mine = base::Error::New("planner says no");
  size_t apps = 0;
  EXPECT_TRUE(sync("t1", [&](const TenantConfig& cfg) -> base::Result<TenantWrites> {
                // Set on the writer's thread; the test can read it afterwards because sync waits
                // for the result.
                apps = cfg.Apps.size();
                return base::Unexpected(mine);
              }) == mine);
  EXPECT_EQ(apps, 2u);
  EXPECT_FALSE(sync("t1", [](const TenantConfig&) { return TenantWrites{}; }));
  EXPECT_EQ(dump(dir_.File("zuv.db")), before);
}

TEST_F(SyncTest, AppliesEveryWriteInOrder) {
  // Moves the clock away from the fixture's creation times, so that the new rows' time, start + 10
  // s, shows when they were made.
  clk_->Advance(std::chrono::seconds(10));
  ASSERT_FALSE(sync("t1", [](const TenantConfig& cfg) -> base::Result<TenantWrites> {
    TenantWrites w;
    // s1 is on u2, which is deleted too: this works only because users are deleted before
    // upstreams.
    w.DeleteUsers = {"s1"};
    w.DeleteApps = {"a1"};
    // Deleting a1 removes k1 and k2, so u1 is free by now, but k3 still binds u2.
    w.DeleteUpstreams = {"u1", "u2"};  // bound, and u2's remaining users go with it
    // A new upstream on a deleted one's host, with a user on it.
    model::Upstream nu{.ID = "n1",
                       .TenantID = "t1",
                       .Name = "new",
                       .Host = "u1.example",
                       .Port = 5060,
                       .Transport = model::Transport::kTCP,
                       .Mode = model::Mode::kManaged,
                       .ContactStrategy = model::ContactStrategy::kPath,
                       .MaxExpires = 60};
    w.CreateUpstreams = {nu};
    w.CreateApps = {model::App{
        .ID = "n2", .TenantID = "t1", .Platform = model::Platform::kWeb, .BundleID = "web"}};
    // The configuration lists a1, then a2, so index 1 is a2. An update starts from the record as
    // read, because the fixed fields must match the stored ones.
    model::App a2 = cfg.Apps[1];
    a2.DeliveryMode = model::DeliveryMode::kAlwaysPush;
    a2.FCMServiceAccEnc.clear();
    w.UpdateApps = {a2};
    w.CreateUsers = {model::User{.ID = "n3",
                                 .TenantID = "t1",
                                 .UpstreamID = "n1",
                                 .Username = "bob",
                                 .PasswordEnc = {4},
                                 .Enabled = true}};
    return w;
  }));

  TenantConfig cfg = read("t1");
  ASSERT_EQ(cfg.Apps.size(), 2u);
  // a2 is now the older of the two apps, as a1 is gone and n2 was made by this sync.
  EXPECT_EQ(cfg.Apps[0].ID, "a2");
  EXPECT_EQ(cfg.Apps[0].DeliveryMode, model::DeliveryMode::kAlwaysPush);
  EXPECT_EQ(cfg.Apps[1].ID, "n2");
  ASSERT_EQ(cfg.Upstreams.size(), 1u);
  const model::Upstream& nu = cfg.Upstreams[0];
  EXPECT_EQ(nu.ID, "n1");
  EXPECT_EQ(nu.UserSource, model::UserSource::kZuv);
  EXPECT_EQ(nu.AppAuth, model::AppAuth::kDigest);
  ASSERT_EQ(cfg.Users.size(), 1u);
  const model::Time t = unixTime(kStart + 10);
  // A new user also starts with this time as its last-seen time. std::tie needs named values,
  // hence the variable t.
  EXPECT_EQ(std::tie(nu.CreatedAt, cfg.Apps[1].CreatedAt, cfg.Users[0].CreatedAt,
                     cfg.Users[0].LastSeenAt),
            std::tie(t, t, t, t))
      << "one creation time for the whole sync";
  EXPECT_TRUE(cfg.Devices.empty()) << "the deleted app's and upstreams' bindings are gone";
  // The one left is k4 of t2.
  EXPECT_EQ(await(db_->AllBindings({})).value().size(), 1u) << "the other tenant's stays";
}

// Each case adds one bad write to a set of good ones and expects the exact error text and an
// unchanged file. Since the good writes come with every case, a missing rollback would show in any
// of them.
TEST_F(SyncTest, AFailedWriteLeavesEverythingAsItWas) {
  std::string before = dump(dir_.File("zuv.db"));
  auto withCfg = [](std::function<void(const TenantConfig&, TenantWrites&)> f) {
    // f is copied into the planner, since the planner runs later on the writer. It gets w after
    // the good writes are set, so it can add to a list or replace it.
    return [f](const TenantConfig& cfg) -> base::Result<TenantWrites> {
      TenantWrites w;
      // Valid writes first, so the failure below has something to undo.
      w.DeleteUsers = {"s2"};
      w.DeleteApps = {"a1"};
      w.CreateUpstreams = {model::Upstream{.ID = "n1", .TenantID = "t1", .Host = "n.example"}};
      f(cfg, w);
      return w;
    };
  };
  struct Case {
    const char* name;
    std::function<void(const TenantConfig&, TenantWrites&)> f;
    std::string text;
  };
  // A record needs only the fields that are looked at before its expected failure, so most of them
  // are nearly empty.
  Case cases[] = {
      {"missing user",
       [](auto&, auto& w) { w.UpdateUsers = {model::User{.ID = "nope", .TenantID = "t1"}}; },
       "sqlite: sync tenant: store: not found"},
      {"updated after its delete", [](auto& c, auto& w) { w.UpdateApps = {c.Apps[0]}; },
       "sqlite: sync tenant: store: not found"},
      {"upstream host",
       [](auto& c, auto& w) {
         // Index 1 is u2, which the good writes leave alone, so the failure comes from the changed
         // field and not from a missing row.
         auto u = c.Upstreams[1];
         u.Host = "h";
         w.UpdateUpstreams = {u};
       },
       "sqlite: sync tenant: upstream host: store: invalid value"},
      {"upstream tenant",
       [](auto& c, auto& w) {
         auto u = c.Upstreams[1];
         u.TenantID = "t2";
         w.UpdateUpstreams = {u};
       },
       "sqlite: sync tenant: upstream tenant: store: invalid value"},
      {"app creation time",
       [](auto& c, auto& w) {
         auto a = c.Apps[1];
         // Any time other than the stored one will do; the check does not ask which is later.
         a.CreatedAt = {};
         w.UpdateApps = {a};
       },
       "sqlite: sync tenant: app creation time: store: invalid value"},
      {"app bundle",
       [](auto& c, auto& w) {
         auto a = c.Apps[1];
         a.BundleID = "b";
         w.UpdateApps = {a};
       },
       "sqlite: sync tenant: app platform or bundle ID: store: invalid value"},
      {"app delivery mode",
       [](auto& c, auto& w) {
         auto a = c.Apps[1];
         // A cast can hold a number that no enumerator has, and the store must refuse it before it
         // writes the mode.
         a.DeliveryMode = static_cast<model::DeliveryMode>(9);  // no such mode
         w.UpdateApps = {a};
       },
       "sqlite: sync tenant: delivery mode: store: invalid value"},
      {"user moved",
       [](auto& c, auto& w) {
         // Users[0] is s3, on u1. s2 would not do here, as it is deleted first and would give "not
         // found".
         auto u = c.Users[0];
         u.UpstreamID = "u2";
         w.UpdateUsers = {u};
       },
       "sqlite: sync tenant: user upstream or username: store: invalid value"},
      {"created app of another tenant",
       [](auto&, auto& w) { w.CreateApps = {model::App{.ID = "n", .TenantID = "t2"}}; },
       "sqlite: sync tenant: app tenant: store: invalid value"},
      {"created user of another tenant",
       [](auto&, auto& w) { w.CreateUsers = {model::User{.ID = "n", .TenantID = "t2"}}; },
       "sqlite: sync tenant: user tenant: store: invalid value"},
      {"created user on a missing upstream",
       [](auto&, auto& w) {
         w.CreateUsers = {model::User{
             .ID = "n", .TenantID = "t1", .UpstreamID = "zz", .Username = "z", .PasswordEnc = {1}}};
       },
       "sqlite: sync tenant: store: upstream does not exist"},
      {"host taken",
       [](auto&, auto& w) {
         // Added to the list and not assigned, so n1 is inserted first and has to be undone.
         // x1.example is the host of the other tenant's upstream, which shows that hosts are
         // unique across tenants.
         w.CreateUpstreams.push_back(
             model::Upstream{.ID = "n9", .TenantID = "t1", .Host = "x1.example"});
       },
       "sqlite: sync tenant: store: conflict"},
      {"deleted twice",
       [](auto&, auto& w) {
         // The first delete succeeds, the second finds no row and fails the sync.
         w.DeleteUpstreams = {"u2", "u2"};
       },
       "sqlite: sync tenant: store: not found"},
  };
  // All cases run on the same store and compare with the same dump, so they also show that the
  // writer is usable again after each failure.
  for (auto& c : cases) {
    EXPECT_EQ(sync("t1", withCfg(c.f)).Text(), c.text) << c.name;
    EXPECT_EQ(dump(dir_.File("zuv.db")), before) << c.name;
  }
}

TEST_F(SyncTest, ReadsDuringAWriteTransactionSeeTheStateBeforeIt) {
  // A write transaction in progress elsewhere (the sync holds one on the writer connection
  // from its read to its commit): the reader connections keep to the last committed state.
  auto other = Conn::Open("file:" + dir_.File("zuv.db"));
  ASSERT_TRUE(other.has_value());
  // Both deletes stay uncommitted for now, so the reads below must still find two apps and all
  // four bindings.
  ASSERT_FALSE((*other)->Exec("BEGIN; DELETE FROM bindings; DELETE FROM apps WHERE id = 'a2';"));
  EXPECT_EQ(read("t1").Apps.size(), 2u);
  EXPECT_EQ(await(db_->AllBindings({})).value().size(), 4u);
  ASSERT_FALSE((*other)->Exec("COMMIT"));
  EXPECT_EQ(read("t1").Apps.size(), 1u);

  // While a sync holds the writer (its planner running), a configuration read does not wait
  // for it and sees the state before it.
  std::promise<void> planning, release;
  auto released = release.get_future().share();
  // sync waits for its result, so it needs a thread of its own while the test reads in the
  // meantime.
  std::thread syncer([&] {
    base::Error err = sync("t1", [&](const TenantConfig&) -> base::Result<TenantWrites> {
      planning.set_value();
      released.wait();
      TenantWrites w;
      w.DeleteApps = {"a1"};
      return w;
    });
    EXPECT_FALSE(err) << err.Text();
  });
  // From here on the planner is known to be running, so the sync has the writer and its
  // transaction is open.
  planning.get_future().wait();
  // The planner is let go only after this read. If the read had to wait for the writer, the test
  // would hang here.
  EXPECT_EQ(read("t1").Apps.size(), 1u);
  release.set_value();
  // The sync has committed once the thread ends; a read before that could still find a1.
  syncer.join();
  EXPECT_TRUE(read("t1").Apps.empty());
}

}  // namespace
}  // namespace zuv::store::sqlite
