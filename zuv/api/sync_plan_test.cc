/*
 * Tests the planner on a configuration held in memory, with a fake server for building and sealing
 * records. A typical test applies a first snapshot to the fixture's configuration, plans a second
 * one against it, and compares the changes as short lines of text and the writes field by field.
 * Planning does not touch the configuration, so several plans in one test start from the same
 * stored state until a snapshot is applied. The tests at the end call the digest, JSON and error
 * helpers directly, without the fixture.
 */
#include "zuv/api/sync_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/hash.h"
#include "base/json/json.h"
#include "zuv/api/sync_plan_testing.h"

namespace zuv::api {
namespace {

using testing::ApplyWrites;
using ::testing::ElementsAre;
using testing::FakePlanServer;
using ::testing::IsEmpty;

// The hash of an empty JSON array, which planDigest gives when nothing changes.
constexpr std::string_view kEmptyDigest =
    "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945";

// An empty key stands for a secret left out: an app that is already stored then keeps its sealed
// key.
CreateAppRequest iosApp(std::string bundle, std::string key = "ios-key") {
  CreateAppRequest a;
  a.Platform = "ios";
  a.BundleID = std::move(bundle);
  a.APNsTeamID = "TEAM";
  a.APNsKeyID = "KEY";
  a.APNsKeyPEM = std::move(key);
  return a;
}

// The service account is the same for each app made here, so two of them differ just in bundle and
// Firebase project.
CreateAppRequest androidApp(std::string bundle, std::string id, std::string number) {
  CreateAppRequest a;
  a.Platform = "android";
  a.BundleID = std::move(bundle);
  a.FCMProjectID = std::move(id);
  a.FCMProjectNumber = std::move(number);
  a.FCMServiceAccountJSON = "{\"sa\":1}";
  return a;
}

// Without a key, a new app gets one made by the server, and a stored app keeps the one it has.
CreateAppRequest webApp(std::string bundle, std::string key = "") {
  CreateAppRequest a;
  a.Platform = "web";
  a.BundleID = std::move(bundle);
  a.VAPIDSubject = "mailto:ops@example.com";
  a.VAPIDPrivateKeyPEM = std::move(key);
  return a;
}

// enabled is left out: a new user is then created enabled, and a stored one keeps its state. An
// empty password works for stored users only, as a new user needs one.
CreateUserRequest user(std::string name, std::string password = "secret") {
  return CreateUserRequest{std::move(name), "", std::move(password), std::nullopt};
}

// The users list is present even when empty, so with prune managed(host) deletes the stored users
// of that host. A test that wants the section absent has to reset Users.
SnapshotUpstream managed(std::string host, std::vector<CreateUserRequest> users = {}) {
  SnapshotUpstream u;
  u.Name = "pbx";
  u.Host = std::move(host);
  u.Mode = "managed";
  u.Users = std::move(users);
  return u;
}

// Users stays absent, since an upstream of this kind refuses a list with users in it. An empty
// password counts as not given although the optional holds a value: the stored one is kept, as
// long as driver, host, port and TLS mode stay the same.
SnapshotUpstream kamailio(std::string host, std::string password = "dbpass") {
  SnapshotUpstream u;
  u.Name = "kam";
  u.Host = std::move(host);
  u.Mode = "managed";
  u.UserSource = "kamailio";
  KamailioRequest k;
  k.Driver = "mysql";
  k.Host = "db.example.com";
  k.User = "kamailio";
  k.Database = "kamailio";
  k.Password = std::move(password);
  u.Kamailio = k;
  return u;
}

std::vector<std::string> describe(const std::vector<Change>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) {
    std::string s = c.Op + " " + c.Kind + " " + c.Key;
    for (const auto& f : c.Fields) s += " " + f;
    if (c.Devices) s += " devices=" + std::to_string(c.Devices);
    out.push_back(s);
  }
  return out;
}

class SyncPlan : public ::testing::Test {
 protected:
  // Opens the secrets from cfg_ anew on each call, so a test may alter cfg_ between plans. A
  // secret that does not open ends the plan here, before planSync runs.
  base::Result<Plan> plan(const Snapshot& want, bool prune = false) {
    auto opened = openSecrets(srv_.vault(), tenant_, cfg_.Apps, cfg_.Upstreams, cfg_.Users);
    if (!opened) return base::Unexpected(opened.error());
    return planSync(srv_, tenant_, *opened, prune, cfg_, want);
  }
  // Plans and applies the snapshot, as an applied sync would.
  void store(const Snapshot& want, bool prune = false) {
    auto p = plan(want, prune);
    // A failed assertion leaves this helper and not the calling test, which then goes on with cfg_
    // unchanged.
    ASSERT_TRUE(p) << p.error().Text();
    ApplyWrites(cfg_, p->Writes);
  }
  // Gives "planned" on success, so a table of cases can hold accepted and refused snapshots side
  // by side.
  std::string errorOf(const Snapshot& want, bool prune = false) {
    auto p = plan(want, prune);
    return p ? "planned" : p.error().Text();
  }

  FakePlanServer srv_;
  // Needs srv_ to be initialised already, so it stays declared after it.
  model::Tenant tenant_ = srv_.NewTenant();
  // Plays the part of the stored configuration: empty at first, and changed by store() or by a
  // test itself.
  store::TenantConfig cfg_;
};

// The snapshot leaves every secret out; syncing the export back changes nothing.
TEST_F(SyncPlan, ExportSyncedBackPlansNothing) {
  SnapshotUpstream plain;
  plain.Name = "plain";
  plain.Host = "10.0.0.1";
  plain.InviteSourceCIDRs = std::vector<std::string>{"10.0.0.0/8"};
  // A given false and a given 0 are distinct from values not given, and the round trip below
  // covers both.
  plain.StrictPath = false;
  plain.KeepaliveSeconds = 0;
  SnapshotUpstream bearer = managed("bearer.example.com", {user("bob")});
  bearer.AppAuth = "both";
  bearer.Bearer = BearerRequest{"https://iss", "aud", "https://iss/keys"};
  store(Snapshot{std::vector{iosApp("com.a"), androidApp("com.b", "proj", "123"), webApp("site")},
                 std::vector{managed("pbx.example.com", {user("alice"), user("carol")}),
                             kamailio("kam.example.com"), plain, bearer}});
  ASSERT_EQ(cfg_.Apps.size(), 3u);
  // alice, carol and bob; the Kamailio upstream and the plain one bring no users.
  ASSERT_EQ(cfg_.Users.size(), 3u);
  auto sealedBefore = cfg_;

  Snapshot exported = snapshotOf(cfg_);
  // The export lists each stored record, so prune finds nothing to delete either.
  for (bool prune : {false, true}) {
    auto p = plan(exported, prune);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_THAT(describe(p->Changes), IsEmpty());
    EXPECT_EQ(planDigest(p->Changes), kEmptyDigest);
  }

  // Changing one secret re-seals that one only.
  (*exported.Apps)[1].APNsKeyPEM = "new-ios-key";  // android/, ios/, web/
  // Upstreams come sorted by host: 10.0.0.1, bearer., kam., pbx.
  (*(*exported.Upstreams)[2].Kamailio).Password = "new-db-pass";
  (*(*exported.Upstreams)[3].Users)[0].Password = "new-sip";
  auto p = plan(exported);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_THAT(describe(p->Changes), ElementsAre("update app ios/com.a apns_key_pem",
                                                "update upstream kam.example.com kamailio.password",
                                                "update user pbx.example.com/alice password"));
  ASSERT_EQ(p->Writes.UpdateApps.size(), 1u);
  const auto& app = p->Writes.UpdateApps[0];
  // The update keeps the record's ID, and the new key opens under that ID and its field name.
  EXPECT_EQ(srv_.Open(tenant_, app.APNsKeyEnc, app.ID, secrets::kFieldAPNsKey), "new-ios-key");
  // cfg_ keeps the order in which the records were created, so ios/com.a is at 0 here, while the
  // export, sorted by key, has it at 1.
  EXPECT_EQ(app.CreatedAt, sealedBefore.Apps[0].CreatedAt);
  const auto& up = p->Writes.UpdateUpstreams.at(0);
  // Likewise kam.example.com was created second and is at 1 here, but at 2 in the export sorted by
  // host.
  EXPECT_EQ(up.ID, sealedBefore.Upstreams[1].ID);
  EXPECT_EQ(srv_.Open(tenant_, up.Kamailio->PasswordEnc, up.ID, secrets::kFieldKamailioPassword),
            "new-db-pass");
  const auto& u = p->Writes.UpdateUsers.at(0);
  EXPECT_EQ(srv_.Open(tenant_, u.PasswordEnc, u.ID, secrets::kFieldSIPPassword), "new-sip");
}

TEST_F(SyncPlan, UnchangedSecretsKeepTheirSealedBytes) {
  store(Snapshot{std::vector{webApp("site", "vapid-key"), iosApp("com.a")}, std::nullopt});
  // Copies taken in the order of creation: the web app first, then the iOS one.
  const model::App web = cfg_.Apps[0], ios = cfg_.Apps[1];
  // No key is given, so the stored VAPID key has to stay; a newly made one would replace the
  // public key that the checks below compare.
  CreateAppRequest w = webApp("site");
  w.DeliveryMode = "always_push";
  CreateAppRequest i = iosApp("com.a", "");
  i.APNsEnvironment = "sandbox";
  auto p = plan(Snapshot{std::vector{w, i}, std::nullopt});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_THAT(describe(p->Changes), ElementsAre("update app ios/com.a apns_environment",
                                                "update app web/site delivery_mode"));
  // The writes follow the snapshot, with web at 0 and iOS at 1, whereas the list of changes is
  // sorted by key and puts ios/com.a first.
  const auto& wIOS = p->Writes.UpdateApps[1];
  const auto& wWeb = p->Writes.UpdateApps[0];
  // Compares the sealed bytes and not the opened text, so a secret that was sealed again to other
  // bytes would show up even with the same content.
  EXPECT_EQ(wIOS.APNsKeyEnc, ios.APNsKeyEnc);
  EXPECT_EQ(wWeb.VAPIDPublicKey, web.VAPIDPublicKey);
  EXPECT_EQ(wWeb.VAPIDPrivateKeyEnc, web.VAPIDPrivateKeyEnc);

  // The same VAPID key passes; another one is refused.
  EXPECT_TRUE(plan(Snapshot{std::vector{webApp("site", "vapid-key")}, std::nullopt}));
  // The key is compared with the stored one, and a different key is refused instead of being
  // planned as an update.
  EXPECT_EQ(errorOf(Snapshot{std::vector{webApp("site", "other-key")}, std::nullopt}),
            "invalid request: app web/site: vapid_private_key_pem names another key than the "
            "App's, and a new key ends every browser subscription; delete and recreate the App "
            "to change it");
}

// Only a present list names its section: an absent one deletes nothing even with prune.
TEST_F(SyncPlan, PruneOnlyInsideNamedSections) {
  store(Snapshot{std::vector{iosApp("com.a"), iosApp("com.b")},
                 std::vector{managed("pbx.example.com", {user("alice"), user("bob")}),
                             managed("old.example.com")}});
  // Bindings are counted by record ID: 4 for ios/com.b and 2 for old.example.com. They turn up in
  // the lines of the deletes below.
  cfg_.Devices = {{cfg_.Apps[1].ID, 4}, {cfg_.Upstreams[1].ID, 2}};
  Snapshot keepAll = snapshotOf(cfg_);

  struct Case {
    const char* name;
    Snapshot want;
    bool prune;
    std::vector<std::string> changes;
  };
  // The export is sorted by host, so old.example.com is at 0 and pbx.example.com at 1.
  SnapshotUpstream pbxNoUsers = (*keepAll.Upstreams)[1];
  // An absent list: the upstream stays listed, but its users are outside pruning.
  pbxNoUsers.Users.reset();
  SnapshotUpstream pbxEmptyUsers = (*keepAll.Upstreams)[1];
  // A present empty list: the section is named, and with prune both stored users go.
  pbxEmptyUsers.Users.emplace();
  // In "one app listed" com.b has an empty key and so stays unchanged, which leaves the deletion
  // of com.a. "users absent" does not list old.example.com, so that upstream is deleted while
  // alice and bob stay. "users empty" does list it, so the two users are the whole plan.
  std::vector<Case> cases = {
      {"absent lists", Snapshot{}, true, {}},
      {"no prune",
       Snapshot{std::vector<CreateAppRequest>{}, std::vector<SnapshotUpstream>{}},
       false,
       {}},
      {"empty apps",
       Snapshot{std::vector<CreateAppRequest>{}, std::nullopt},
       true,
       {"delete app ios/com.a", "delete app ios/com.b devices=4"}},
      {"one app listed",
       Snapshot{std::vector{iosApp("com.b", "")}, std::nullopt},
       true,
       {"delete app ios/com.a"}},
      {"empty upstreams",
       Snapshot{std::nullopt, std::vector<SnapshotUpstream>{}},
       true,
       {"delete upstream old.example.com devices=2", "delete upstream pbx.example.com"}},
      {"users absent",
       Snapshot{std::nullopt, std::vector{pbxNoUsers}},
       true,
       {"delete upstream old.example.com devices=2"}},
      {"users empty",
       Snapshot{std::nullopt, std::vector{pbxEmptyUsers, (*keepAll.Upstreams)[0]}},
       true,
       {"delete user pbx.example.com/alice", "delete user pbx.example.com/bob"}},
  };
  for (const auto& c : cases) {
    auto p = plan(c.want, c.prune);
    ASSERT_TRUE(p) << c.name << ": " << p.error().Text();
    EXPECT_EQ(describe(p->Changes), c.changes) << c.name;
  }
  // Deleting an upstream lists no change for its users, and the writes delete it alone.
  auto p = plan(Snapshot{std::nullopt, std::vector<SnapshotUpstream>{}}, true);
  EXPECT_THAT(p->Writes.DeleteUsers, IsEmpty());
  // The users are not written as deletes of their own; deletedUsers finds them through their
  // upstream.
  EXPECT_EQ(p->Writes.DeleteUpstreams.size(), 2u);
}

TEST_F(SyncPlan, UpdatesNameTheirFields) {
  CreateAppRequest provisional = iosApp("com.a");
  provisional.DeliveryMode = "provisional";
  SnapshotUpstream b = managed("b.example.com");
  b.AppAuth = "bearer";
  b.Bearer = BearerRequest{"https://iss", "aud", "https://iss/keys"};
  CreateUserRequest alice = user("alice");
  alice.AuthUsername = "alice-auth";
  store(Snapshot{std::vector{provisional}, std::vector{b, managed("c.example.com", {alice})}});

  // Left out: delivery mode goes back to the default, app_auth and bearer stay, the
  // user's auth name is cleared; password and enabled stay.
  SnapshotUpstream bKeep = managed("B.Example.COM.");
  bKeep.Port = 5070;
  // The members left out keep their stored values, so bearer.audience is the one bearer setting
  // that changes.
  bKeep.Bearer = BearerRequest{std::nullopt, "aud2", std::nullopt};
  // The empty password keeps the stored one, while the empty auth name is taken as a value and
  // clears alice-auth.
  SnapshotUpstream c = managed("c.example.com", {user("alice", "")});
  auto p = plan(Snapshot{std::vector{iosApp("com.a", "")}, std::vector{bKeep, c}});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_THAT(describe(p->Changes),
              ElementsAre("update app ios/com.a delivery_mode",
                          "update upstream b.example.com port bearer.audience",
                          "update user c.example.com/alice auth_username"));
  const auto& up = p->Writes.UpdateUpstreams[0];
  EXPECT_EQ(up.Bearer->Issuer, "https://iss");
  EXPECT_EQ(up.Bearer->Audience, "aud2");

  // Switching to digest without bearer settings drops them.
  SnapshotUpstream digest = managed("b.example.com");
  // Nothing has been applied since the first snapshot, so the stored upstream still has app_auth
  // bearer and its three settings.
  digest.AppAuth = "digest";
  p = plan(Snapshot{std::nullopt, std::vector{digest}});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_THAT(describe(p->Changes),
              ElementsAre("update upstream b.example.com app_auth bearer.issuer bearer.audience "
                          "bearer.jwks_url"));

  // enabled given and different, and a new user without enabled is created enabled.
  CreateUserRequest off = user("alice", "");
  // Has to be given again: left out, it would be cleared and auth_username would join the changed
  // fields.
  off.AuthUsername = "alice-auth";
  off.Enabled = false;
  p = plan(Snapshot{std::nullopt, std::vector{managed("c.example.com", {off, user("dave")})}});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_THAT(describe(p->Changes), ElementsAre("update user c.example.com/alice enabled",
                                                "create user c.example.com/dave"));
  EXPECT_TRUE(p->Writes.CreateUsers.at(0).Enabled);
  // The upstream is already stored, at 1 after b.example.com, so the new user has to point to its
  // existing ID.
  EXPECT_EQ(p->Writes.CreateUsers[0].UpstreamID, cfg_.Upstreams[1].ID);
}

TEST_F(SyncPlan, Refusals) {
  store(Snapshot{
      std::vector{webApp("site"), androidApp("com.b", "proj", "123")},
      std::vector{managed("pbx.example.com", {user("alice")}), kamailio("kam.example.com")}});
  SnapshotUpstream passthrough = managed("pbx.example.com");
  // The stored upstream is managed, so an empty mode counts as a change of mode.
  passthrough.Mode = "";
  SnapshotUpstream noName = managed("new.example.com");
  noName.Name = "";
  SnapshotUpstream kamUsers = kamailio("kam.example.com", "");
  kamUsers.Users = std::vector{user("x")};
  // An empty list is accepted where a list with users is refused, as it names nobody who would
  // have to come from Kamailio.
  SnapshotUpstream kamEmpty = kamailio("kam.example.com", "");
  kamEmpty.Users.emplace();
  // Settings that point the stored password at another database.
  auto kamMoved = [](void (*move)(KamailioRequest&), std::string password = "") {
    // The default password is empty, so the change made by move meets a request that does not give
    // the password again.
    SnapshotUpstream u = kamailio("kam.example.com", std::move(password));
    move(*u.Kamailio);
    return u;
  };
  const std::string kNeedsPassword =
      "invalid request: upstream kam.example.com: kamailio.password is required when "
      "kamailio.driver, host, port, or tls changes; the stored password goes only to the "
      "database it was given for";
  // err is the full text of the refusal, or "planned" when the snapshot is accepted.
  struct Case {
    Snapshot want;
    bool prune;
    std::string err;
  };
  // A second web app is refused while site stays, but planned with prune, which deletes site in
  // the same run. Project "123" of com.c clashes with the number of com.b, since IDs and numbers
  // are compared with each other. Moving the Kamailio database needs the password again, while a
  // new database user does not. A password of 257 bytes is one over the limit. alice may exist
  // under two upstreams, because a user is identified by host and name together.
  std::vector<Case> cases = {
      {{std::vector{iosApp("com.a"), iosApp("com.a")}, std::nullopt},
       false,
       "invalid request: app ios/com.a: the file lists it more than once"},
      {{std::vector{webApp("other")}, std::nullopt},
       false,
       "invalid request: app web/other: the tenant already has a web App; a tenant has one"},
      {{std::vector{webApp("other")}, std::nullopt}, true, "planned"},
      {{std::vector{androidApp("com.c", "123", "")}, std::nullopt},
       false,
       "invalid request: app android/com.c: another Android App has this Firebase project ID or "
       "number"},
      {{std::vector{iosApp("")}, std::nullopt},
       false,
       "invalid request: app ios/: bundle_id is required"},
      {{std::nullopt, std::vector{managed("PBX.example.com"), managed("pbx.example.com.")}},
       false,
       "invalid request: upstream pbx.example.com: the file lists it more than once"},
      {{std::nullopt, std::vector{passthrough}},
       false,
       "invalid request: upstream pbx.example.com: mode cannot change; delete the upstream and "
       "create it again"},
      {{std::nullopt, std::vector{noName}},
       false,
       "invalid request: upstream new.example.com: name is required"},
      {{std::nullopt, std::vector{kamUsers}},
       false,
       "invalid request: upstream kam.example.com: users: users of this upstream come from "
       "Kamailio; leave them out of the file"},
      {{std::nullopt, std::vector{kamEmpty}}, false, "planned"},
      {{std::nullopt, std::vector{kamMoved([](KamailioRequest& k) { k.Host = "evil.example"; })}},
       false,
       kNeedsPassword},
      {{std::nullopt, std::vector{kamMoved([](KamailioRequest& k) { k.Port = 3307; })}},
       false,
       kNeedsPassword},
      {{std::nullopt, std::vector{kamMoved([](KamailioRequest& k) { k.Driver = "postgres"; })}},
       false,
       kNeedsPassword},
      {{std::nullopt, std::vector{kamMoved([](KamailioRequest& k) { k.TLS = "off"; })}},
       false,
       kNeedsPassword},
      {{std::nullopt,
        std::vector{kamMoved([](KamailioRequest& k) { k.Host = "evil.example"; }, "dbpass")}},
       false,
       "planned"},
      {{std::nullopt, std::vector{kamMoved([](KamailioRequest& k) { k.User = "other"; })}},
       false,
       "planned"},
      {{std::nullopt, std::vector{managed("pbx.example.com", {user("bob"), user("bob")})}},
       false,
       "invalid request: user pbx.example.com/bob: the file lists it more than once"},
      {{std::nullopt, std::vector{managed("pbx.example.com", {user("bob", "")})}},
       false,
       "invalid request: user pbx.example.com/bob: password must be 1 to 256 bytes"},
      {{std::nullopt,
        std::vector{managed("pbx.example.com", {user("bob", std::string(257, 'p'))})}},
       false,
       "invalid request: user pbx.example.com/bob: password must be 1 to 256 bytes"},
      {{std::nullopt, std::vector{managed("pbx.example.com", {user("")})}},
       false,
       "invalid request: user pbx.example.com/: username must be 1 to 128 bytes"},
      {{std::nullopt,
        std::vector{managed("pbx.example.com"), managed("two.example.com", {user("alice")})}},
       false,
       "planned"},
  };
  // No case is applied, so their order does not matter and each meets the configuration stored
  // above.
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.want, c.prune), c.err);

  // A failure that is no refusal names the record but stays an internal error.
  srv_.FailSealing = true;
  // The new user's password has to be sealed, which is the step that now fails.
  auto p = plan(Snapshot{std::nullopt, std::vector{managed("pbx.example.com", {user("new")})}});
  ASSERT_FALSE(p);
  // The record is named, but without the "invalid request: " prefix that a refusal carries.
  EXPECT_EQ(p.error().Text(), "user pbx.example.com/new: encrypt user password: broken");
  EXPECT_FALSE(base::Is(p.error(), errInvalid));
}

TEST_F(SyncPlan, ChangesAreSortedByKindThenKey) {
  // Each list is given out of order, so the sorted changes differ from the order of the snapshot.
  auto p = plan(Snapshot{
      std::vector{iosApp("z"), androidApp("a", "p", "")},
      std::vector{managed("b.example.com", {user("y"), user("x")}), managed("a.example.com")}});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_THAT(describe(p->Changes),
              ElementsAre("create app android/a", "create app ios/z",
                          "create upstream a.example.com", "create upstream b.example.com",
                          "create user b.example.com/x", "create user b.example.com/y"));
  // The writes stay in planning order.
  EXPECT_EQ(p->Writes.CreateApps[0].BundleID, "z");
  EXPECT_EQ(p->Writes.CreateUsers[0].Username, "y");
}

TEST_F(SyncPlan, StoredSecretThatDoesNotOpenStopsThePlan) {
  store(Snapshot{std::vector{iosApp("com.a"), iosApp("com.b")}, std::nullopt});
  // One flipped bit in the last byte is enough to keep the sealed key from opening.
  cfg_.Apps[0].APNsKeyEnc.back() ^= 1;
  cfg_.Apps[1].APNsKeyEnc.back() ^= 1;
  // The snapshot names no section and would plan nothing, yet the run fails, because the stored
  // secrets are opened before planning.
  auto r = planRun(srv_, tenant_, cfg_, SyncRequest{Snapshot{}, false, false, std::nullopt});
  ASSERT_FALSE(r);
  std::string t = r.error().Text();
  EXPECT_THAT(t, ::testing::StartsWith("decrypt apns_key_pem of " + cfg_.Apps[0].ID + ": "));
  // The second failure is reported as well, on a line of its own: opening goes on after the first.
  EXPECT_NE(t.find("\ndecrypt apns_key_pem of " + cfg_.Apps[1].ID + ": "), std::string::npos);
}

TEST_F(SyncPlan, RunListsUsersToRevokeAndDisable) {
  CreateUserRequest off = user("off");
  // Stored as disabled from the start.
  off.Enabled = false;
  store(Snapshot{std::nullopt,
                 std::vector{managed("a.example.com", {user("alice"), user("bob"), off}),
                             managed("b.example.com", {user("carol")})}});
  // Goes from enabled to disabled, and the empty password keeps the stored one.
  CreateUserRequest bobOff = user("bob", "");
  bobOff.Enabled = false;
  // Disabled before and after, so it must not be listed among the users to disable.
  CreateUserRequest stillOff = user("off", "");
  stillOff.Enabled = false;
  // alice is missing from a present list and is deleted herself. b.example.com is missing from the
  // upstreams and takes carol with it.
  SyncRequest req{Snapshot{std::nullopt, std::vector{managed("a.example.com", {bobOff, stillOff})}},
                  true, false, std::nullopt};
  auto r = planRun(srv_, tenant_, cfg_, req);
  ASSERT_TRUE(r) << r.error().Text();
  auto names = [](const std::vector<model::User>& us) {
    std::vector<std::string> n;
    for (const auto& u : us) n.push_back(u.Username);
    return n;
  };
  // carol is listed although no change names her, since revoking has to cover the users that go
  // with their upstream.
  EXPECT_THAT(names(r->revoke), ElementsAre("alice", "carol"));
  EXPECT_THAT(names(r->disable), ElementsAre("bob"));
  EXPECT_EQ(r->digest, planDigest(r->changes));
  EXPECT_NE(r->digest, kEmptyDigest);
}

TEST_F(SyncPlan, KamailioChecksForCreatedAndChangedDatabases) {
  store(
      Snapshot{std::nullopt, std::vector{kamailio("k1.example.com"), kamailio("k2.example.com")}});
  // Keeps its database settings and leaves the password out, so only the name changes and no live
  // check is due.
  SnapshotUpstream renamed = kamailio("k1.example.com", "");
  renamed.Name = "renamed";
  // A database that moves comes with its password again.
  SnapshotUpstream moved = kamailio("k2.example.com", "dbpass2");
  (*moved.Kamailio).Host = "db2.example.com";
  auto p =
      plan(Snapshot{std::nullopt, std::vector{moved, renamed, kamailio("k0.example.com", "pw0")}});
  ASSERT_TRUE(p) << p.error().Text();
  auto checks = kamailioChecks(srv_, tenant_, p->Changes, p->Writes);
  ASSERT_TRUE(checks) << checks.error().Text();
  // k0 is created and k2 has moved; k1, which was just renamed, gets no check.
  ASSERT_EQ(checks->size(), 2u);
  // The checks come by host, although the snapshot lists the moved k2 first and the new k0 last.
  EXPECT_EQ((*checks)[0].host, "k0.example.com");
  EXPECT_EQ((*checks)[0].password, "pw0");
  EXPECT_EQ((*checks)[1].host, "k2.example.com");
  EXPECT_EQ((*checks)[1].k.Host, "db2.example.com");
  // The check holds the password in plain text, and it is the one given with the move, not the
  // stored one.
  EXPECT_EQ((*checks)[1].password, "dbpass2");
}

TEST(PlanDigest, EmptyPlanOrderAndDevices) {
  EXPECT_EQ(planDigest({}), kEmptyDigest);
  Change a{"create", "app", "ios/x", {}, 0};
  Change u{"update", "upstream", "h", {"name", "port"}, 0};
  Change d{"delete", "upstream", "h", {}, 3};
  // The same delete without its device count.
  Change d0 = d;
  d0.Devices = 0;
  // Neither the order of the changes nor the count of 3 devices affects the digest, so devices
  // that come or go between the dry run and the sync do not undo a confirmation.
  EXPECT_EQ(planDigest({a, u, d}), planDigest({d0, u, a}));
  // Spells out the hashed text. The app sorts before the upstreams, and for the same key "delete"
  // comes before "update". A change without fields has no fields key, and devices is missing even
  // where the count is 3. A different spelling of the same changes would give another digest.
  EXPECT_EQ(base::HexHash(EVP_sha256(),
                          "[{\"op\":\"create\",\"kind\":\"app\",\"key\":\"ios/x\"},"
                          "{\"op\":\"delete\",\"kind\":\"upstream\",\"key\":\"h\"},"
                          "{\"op\":\"update\",\"kind\":\"upstream\",\"key\":\"h\","
                          "\"fields\":[\"name\",\"port\"]}]"),
            planDigest({u, d, a}));
}

TEST(PlanDigest, StringEscapes) {
  struct Case {
    std::string key;
    std::string json;
  };
  std::vector<Case> cases = {
      {"a\"b\\c", R"(a\"b\\c)"},
      {"\n\r\t\b\f", R"(\n\r\t\b\f)"},
      {std::string("\x01\x1f", 2), R"(\u0001\u001f)"},
      {"<>&", R"(\u003c\u003e\u0026)"},
      {"\u2028\u2029é", "\\u2028\\u2029é"},
      {"a\xff\xc3", R"(a\ufffd\ufffd)"},
      {"x\xe2\x80\b", R"(x\ufffd\ufffd\b)"},
  };
  for (const auto& c : cases) {
    // Puts the expected escape into the full text of a plan with one change, since the digest
    // shows a wrong escape only as a different hash.
    std::string want = "[{\"op\":\"create\",\"kind\":\"app\",\"key\":\"" + c.json + "\"}]";
    EXPECT_EQ(planDigest({Change{"create", "app", c.key, {}, 0}}),
              base::HexHash(EVP_sha256(), want))
        << c.json;
  }
}

TEST(SnapshotJSON, EmptyTenantAndChanges) {
  base::json::Writer w;
  // An export has both lists present, so an empty tenant gives [] for each and not null.
  WriteJSON(w, snapshotOf(store::TenantConfig{}));
  EXPECT_EQ(*w.Take(), R"({"apps":[],"upstreams":[]})");

  base::json::Writer c;
  // WriteJSON writes one change at a time, so the caller opens and closes the array around them.
  c.BeginArray();
  WriteJSON(c, Change{"delete", "app", "web/x", {}, 2});
  WriteJSON(c, Change{"update", "user", "h/u", {"password"}, 0});
  c.EndArray();
  // devices appears for the delete with 2 bindings and is missing where it is 0; fields appears
  // just for the update.
  EXPECT_EQ(*c.Take(), R"([{"op":"delete","kind":"app","key":"web/x","devices":2},)"
                       R"({"op":"update","kind":"user","key":"h/u","fields":["password"]}])");
}

TEST(InRecord, KeepsTheInvalidPrefixOnce) {
  // The record goes between the prefix and the reason, so "invalid request: " stays at the front
  // and is not repeated after the key.
  EXPECT_EQ(inRecord("app", "ios/x", invalid("bundle_id is required")).Text(),
            "invalid request: app ios/x: bundle_id is required");
  EXPECT_TRUE(base::Is(inRecord("app", "ios/x", invalid("r")), errInvalid));
  base::Error other = base::Error::New("disk on fire");
  base::Error wrapped = inRecord("upstream", "h", other);
  EXPECT_EQ(wrapped.Text(), "upstream h: disk on fire");
  // The cause stays reachable through the added text, so callers can still test for it with
  // base::Is.
  EXPECT_TRUE(base::Is(wrapped, other));
  EXPECT_FALSE(base::Is(wrapped, errInvalid));
}

}  // namespace
}  // namespace zuv::api
