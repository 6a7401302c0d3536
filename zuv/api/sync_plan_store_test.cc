// The planner inside the SQLite store's sync transaction.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zuv/api/sync_plan.h"
#include "zuv/api/sync_plan_testing.h"
#include "zuv/store/sqlite/test_util.h"

namespace zuv::api {
namespace {

using store::sqlite::testutil::await;

// What planDigest gives for a plan without changes: the hash of an empty JSON array.
constexpr std::string_view kEmptyDigest =
    "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945";

// Runs the planner against db_ with one tenant already stored in it. preview plans outside a
// transaction and writes nothing, while apply goes through the store's own sync.
class SyncStore : public store::sqlite::testutil::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    base::Error err = await(db_->CreateTenantWithAPIKey({}, tenant_, model::Bytes{1}));
    ASSERT_FALSE(err) << err.Text();
  }

  // A failed read marks the test as failed and gives an empty configuration, so the caller can go
  // on without a check of its own.
  store::TenantConfig read() {
    auto cfg = await(db_->ReadTenantConfig({}, tenant_.ID));
    EXPECT_TRUE(cfg) << cfg.error().Text();
    return cfg.value_or(store::TenantConfig{});
  }
  // A dry run: the plan against the configuration read now.
  SyncRun preview(const SyncRequest& req) {
    auto run = planRun(srv_, tenant_, read(), req);
    EXPECT_TRUE(run) << run.error().Text();
    return run.value_or(SyncRun{});
  }
  // The store reads the configuration inside its transaction and hands it to the planner, so this
  // does not depend on an earlier preview. run is filled in even when the planner refuses.
  base::Error apply(const SyncRequest& req, SyncRun& run) {
    return await(db_->SyncTenant({}, tenant_.ID, applyPlanner(srv_, tenant_, req, run)));
  }
  std::vector<std::string> usernames() {
    std::vector<std::string> out;
    for (const auto& u : read().Users) out.push_back(u.Username);
    return out;
  }

  testing::FakePlanServer srv_;
  // Made by srv_, which therefore has to be declared first: members are initialised in the order
  // of their declaration.
  model::Tenant tenant_ = srv_.NewTenant();
};

// Users is present even for pbx({}), so a sync with prune deletes the stored users that are not
// named here. The passwords follow from the names, as in "pw-alice", so listing a user again plans
// no change.
SnapshotUpstream pbx(std::vector<std::string> users) {
  SnapshotUpstream u;
  u.Name = "pbx";
  u.Host = "pbx.example.com";
  u.InviteSourceCIDRs = std::vector<std::string>{"192.0.2.0/24"};
  u.Mode = "managed";
  auto& list = u.Users.emplace();
  for (auto& name : users) list.push_back(CreateUserRequest{name, "", "pw-" + name, std::nullopt});
  return u;
}

TEST_F(SyncStore, EmptyTenantExportsEmptyListsAndPlansNothing) {
  Snapshot exported = snapshotOf(read());
  ASSERT_TRUE(exported.Apps && exported.Upstreams);
  EXPECT_TRUE(exported.Apps->empty());
  SyncRun run = preview(SyncRequest{exported, true, true, std::nullopt});
  EXPECT_TRUE(run.changes.empty());
  EXPECT_EQ(run.digest, kEmptyDigest);
}

TEST_F(SyncStore, PruningNeedsTheConfirmedDigest) {
  CreateAppRequest ios;
  ios.Platform = "ios";
  ios.BundleID = "com.a";
  ios.APNsKeyPEM = "key";
  SyncRun run;
  // This sync only creates records, so it passes without a digest.
  base::Error err =
      apply(SyncRequest{Snapshot{std::vector{ios}, std::vector{pbx({"alice", "bob"})}}, false,
                        false, std::nullopt},
            run);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(usernames(), (std::vector<std::string>{"alice", "bob"}));

  // The stored configuration exported and synced back: nothing to change.
  SyncRun again = preview(SyncRequest{snapshotOf(read()), true, true, std::nullopt});
  EXPECT_TRUE(again.changes.empty());

  // Deleting bob: refused without the digest and rolled back, applied with the dry run's.
  SyncRequest prune{Snapshot{std::nullopt, std::vector{pbx({"alice"})}}, true, false, std::nullopt};
  // The apps list is absent and alice's password is the same as before, so bob's deletion is the
  // one change.
  SyncRun dry = preview(prune);
  ASSERT_EQ(dry.changes.size(), 1u);
  EXPECT_EQ(dry.changes[0].Key, "pbx.example.com/bob");
  EXPECT_TRUE(base::Is(apply(prune, run), errPlanChanged));
  EXPECT_EQ(usernames(), (std::vector<std::string>{"alice", "bob"}));
  prune.PlanDigest = "0" + dry.digest.substr(1);
  EXPECT_TRUE(base::Is(apply(prune, run), errPlanChanged));

  prune.PlanDigest = dry.digest;
  err = apply(prune, run);
  ASSERT_FALSE(err) << err.Text();
  // The plan made again inside the transaction gives the dry run's digest, because the stored
  // configuration has not changed in between.
  EXPECT_EQ(run.digest, dry.digest);
  ASSERT_EQ(run.revoke.size(), 1u);
  EXPECT_EQ(run.revoke[0].Username, "bob");
  EXPECT_EQ(usernames(), (std::vector<std::string>{"alice"}));
}

TEST_F(SyncStore, ForeignHostsAreRefused) {
  model::Tenant other = srv_.NewTenant("tenant-2");
  ASSERT_FALSE(await(db_->CreateTenantWithAPIKey({}, other, model::Bytes{2})));
  SyncRun run;
  SyncRequest theirs{Snapshot{std::nullopt, std::vector{pbx({})}}, false, false, std::nullopt};
  // Stores pbx.example.com under the other tenant.
  ASSERT_FALSE(await(db_->SyncTenant({}, other.ID, applyPlanner(srv_, other, theirs, run))));

  // Listed first with a free host, so the check has to go on past a host that is not found before
  // it meets the foreign one.
  SnapshotUpstream mine = pbx({});
  mine.Host = "other.example.com";
  SyncRequest req{Snapshot{std::nullopt, std::vector{mine, pbx({})}}, false, false, std::nullopt};
  SyncRun dry = preview(req);
  base::Error err = await(checkForeignHosts(*db_, {}, tenant_, dry.writes));
  EXPECT_TRUE(base::Is(err, errForeignHost));
  EXPECT_EQ(err.Text(), "upstream pbx.example.com: the host belongs to another tenant");
  // Found by the store at commit when the check was passed by.
  EXPECT_TRUE(base::Is(apply(req, run), store::ErrConflict));
  // The conflict on one host undoes the whole sync: other.example.com, which was free, is not
  // stored either.
  EXPECT_TRUE(read().Upstreams.empty());
}

}  // namespace
}  // namespace zuv::api
