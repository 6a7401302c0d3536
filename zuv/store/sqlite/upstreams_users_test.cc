// Upstreams and users.

#include <gtest/gtest.h>

#include "zuv/store/sqlite/test_util.h"

namespace zuv::store::sqlite {
namespace {

using testutil::await;
using testutil::kStart;
using testutil::StoreTest;
using testutil::unixTime;

// Runs the store's upstream and user calls against a test database that starts each test with
// tenants t1 and t2. Tests write through the calls under test or the fixture's short helpers, then
// read back through separate calls, so what was stored is checked apart from what a call returned.
// Refusals are compared by their full error text, which fixes both the operation prefix and the
// reason. Many checks repeat a call as the other tenant and expect not found, the same answer as
// for a missing row.
class UpstreamTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    Tenant("t1");
    Tenant("t2");
  }

  // Failure here is recorded without ending the test, and a default record comes back so that
  // callers can go on comparing fields. The error text is only evaluated when the check fails, so
  // error() is not called on a good result.
  model::Upstream get(const std::string& id) {
    auto u = await(db_->GetUpstreamByID({}, id));
    EXPECT_TRUE(u.has_value()) << u.error().Text();
    return u.value_or(model::Upstream{});
  }

  // The non-empty strings all differ, so two columns swapped in a query or a row mapping show up
  // in the comparison. PasswordColumn is empty on purpose, to show that an empty name survives the
  // round trip.
  static model::Kamailio kamailio() {
    return model::Kamailio{.Driver = model::KamailioDriver::kPostgres,
                           .Host = "db.example",
                           .Port = 5432,
                           .User = "kam",
                           .Database = "kamailio",
                           .TLS = model::KamailioTLS::kRequire,
                           .PasswordEnc = {7},
                           .UseDomain = false,
                           .SubscriberTable = "subs",
                           .UsernameColumn = "u",
                           .DomainColumn = "d",
                           .PasswordColumn = "",
                           .HA1Column = "h",
                           .DomainTable = "dom",
                           .DomainTableColumn = "dd"};
  }
};

TEST_F(UpstreamTest, CreateAppliesDefaultsAndReadsBack) {
  model::Upstream u = UpstreamRecord("u1", "t1");
  u.InviteSourceCIDRs = {"10.0.0.0/8", "192.0.2.1/32"};
  u.StrictPath = true;
  u.KeepaliveSeconds = 30;
  u.Realm = "r";
  u.ManagedRegistration = model::ManagedRegistration::kPerDevice;
  u.Bearer = model::Bearer{.Issuer = "iss"};  // stored, but digest shows no bearer
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(await(db_->CreateUpstream({}, u)));
  // These checks read the caller's own record: create writes the user source, the app auth and the
  // creation time back into its argument.
  EXPECT_EQ(u.UserSource, model::UserSource::kZuv);
  EXPECT_EQ(u.AppAuth, model::AppAuth::kDigest);
  EXPECT_EQ(u.CreatedAt, unixTime(kStart));

  model::Upstream g = get("u1");
  EXPECT_EQ(g.InviteSourceCIDRs, u.InviteSourceCIDRs);
  EXPECT_EQ(g.UserSource, model::UserSource::kZuv);
  EXPECT_EQ(g.AppAuth, model::AppAuth::kDigest);
  // The issuer set above is hidden because app auth is digest; what decides whether Bearer is
  // filled on reading is the auth mode, not the columns.
  EXPECT_FALSE(g.Bearer.has_value());
  EXPECT_FALSE(g.Kamailio.has_value());
  EXPECT_EQ(
      std::tie(g.StrictPath, g.KeepaliveSeconds, g.Realm, g.ManagedRegistration, g.CreatedAt),
      std::tie(u.StrictPath, u.KeepaliveSeconds, u.Realm, u.ManagedRegistration, u.CreatedAt));
  // Host lookup compares case: the host stored as "u1.example" is not found as "U1.example".
  EXPECT_EQ(await(db_->GetUpstreamByHost({}, "u1.example"))->ID, "u1");
  EXPECT_EQ(await(db_->GetUpstreamByHost({}, "U1.example")).error().Text(),
            "sqlite: get upstream: store: not found");

  // Bearer without settings reads back with empty settings; kamailio reads all fifteen.
  model::Upstream b = UpstreamRecord("u2", "t1");
  // Bearer itself stays unset here, so the read must produce a present but empty value from the
  // auth mode alone.
  b.AppAuth = model::AppAuth::kBearer;
  b.UserSource = model::UserSource::kKamailio;
  b.Kamailio = kamailio();
  ASSERT_FALSE(await(db_->CreateUpstream({}, b)));
  g = get("u2");
  ASSERT_TRUE(g.Bearer.has_value());
  // The joined string is empty only if all three settings are.
  EXPECT_EQ(g.Bearer->Issuer + g.Bearer->Audience + g.Bearer->JWKSURL, "");
  ASSERT_TRUE(g.Kamailio.has_value());
  const model::Kamailio& k = *g.Kamailio;
  // std::tie takes lvalues only, so the expected value needs a name.
  const model::Kamailio w = kamailio();
  EXPECT_EQ(std::tie(k.Driver, k.Host, k.Port, k.User, k.Database, k.TLS, k.PasswordEnc,
                     k.UseDomain, k.SubscriberTable, k.UsernameColumn, k.DomainColumn,
                     k.PasswordColumn, k.HA1Column, k.DomainTable, k.DomainTableColumn),
            std::tie(w.Driver, w.Host, w.Port, w.User, w.Database, w.TLS, w.PasswordEnc,
                     w.UseDomain, w.SubscriberTable, w.UsernameColumn, w.DomainColumn,
                     w.PasswordColumn, w.HA1Column, w.DomainTable, w.DomainTableColumn));
  EXPECT_TRUE(g.Federated());

  model::Upstream empty = UpstreamRecord("u3", "t2");
  empty.InviteSourceCIDRs = {"", "10.0.0.1/32"};  // an empty entry is no network
  ASSERT_FALSE(await(db_->CreateUpstream({}, empty)));
  EXPECT_EQ(get("u3").InviteSourceCIDRs, (std::vector<std::string>{"10.0.0.1/32"}));

  std::vector<std::string> ids;
  for (const auto& x : await(db_->AllUpstreams({})).value()) ids.push_back(x.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"u1", "u2", "u3"})) << "insertion order in one second";
  EXPECT_EQ(await(db_->ListUpstreams({}, "t2")).value().size(), 1u);
}

TEST_F(UpstreamTest, CreateRefuses) {
  Upstream("u1", "t1");
  // Builds a record without storing it, unlike the Upstream helper above, which does store one.
  auto rec = [&](std::string id, std::string tenant) { return UpstreamRecord(id, tenant); };
  model::Upstream sameHost = rec("u2", "t2");
  // u1 belongs to t1 and this record to t2, so the conflict shows that hosts are unique across
  // tenants and not just within one.
  sameHost.Host = "u1.example";
  model::Upstream comma = rec("u3", "t1");
  // One entry holding two networks must be refused, not split into two entries.
  comma.InviteSourceCIDRs = {"10.0.0.0/8,192.0.2.0/24"};
  model::Upstream badReg = rec("u5", "t1");
  // 99 is a value the enum does not name. It has to be refused on writing, with the field named in
  // the error.
  badReg.ManagedRegistration = static_cast<model::ManagedRegistration>(99);

  struct Case {
    const char* name;
    model::Upstream u;
    std::string text;
  };
  const Case cases[] = {
      {"host of another tenant", sameHost, "sqlite: create upstream: store: conflict"},
      {"same ID", rec("u1", "t2"), "sqlite: create upstream: store: conflict"},
      {"source list entry with a comma", comma,
       "sqlite: create upstream: invite source cidrs: store: invalid value"},
      {"managed registration", badReg,
       "sqlite: create upstream: managed registration: store: invalid value"},
  };
  // Each case is copied because create takes a record it can modify, while the table is const.
  for (auto c : cases) EXPECT_EQ(await(db_->CreateUpstream({}, c.u)).Text(), c.text) << c.name;
  // Only u1 is left, so none of the refused creates stored a row.
  EXPECT_EQ(await(db_->AllUpstreams({})).value().size(), 1u);
}

TEST_F(UpstreamTest, Update) {
  // Starts with both auth modes, full bearer settings and a Kamailio source, so that the update
  // below has something to clear in each.
  model::Upstream base = UpstreamRecord("u1", "t1");
  base.AppAuth = model::AppAuth::kBoth;
  base.Bearer = model::Bearer{.Issuer = "iss", .Audience = "aud", .JWKSURL = "https://k"};
  base.UserSource = model::UserSource::kKamailio;
  base.Kamailio = kamailio();
  ASSERT_FALSE(await(db_->CreateUpstream({}, base)));
  Upstream("other", "t2");

  // The mutator is taken by value and moved on, so each one passed in is used for a single update.
  auto update = [&](std::string tenant, std::string id, UpstreamMutator m) {
    return await(db_->UpdateUpstream({}, tenant, id, std::move(m)));
  };

  // Changeable fields are written; clearing Kamailio keeps its columns; clearing Bearer
  // empties its columns.
  auto r = update("t1", "u1", [](model::Upstream& u) {
    u.Name = "renamed";
    u.Port = 5080;
    u.Mode = model::Mode::kManaged;
    u.InviteSourceCIDRs = {"198.51.100.0/24"};
    u.Kamailio.reset();
    u.AppAuth = model::AppAuth::kBearer;
    u.Bearer.reset();
    return base::Error();
  });
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Name, "renamed");
  EXPECT_EQ(r->Port, 5080);
  EXPECT_EQ(r->Mode, model::Mode::kManaged);
  // The user source is still Kamailio, so resetting the optional does not remove the settings:
  // they come back as stored.
  ASSERT_TRUE(r->Kamailio.has_value());
  EXPECT_EQ(r->Kamailio->Database, "kamailio");
  // Present because app auth is now bearer, and empty because the mutator reset it; the old issuer
  // "iss" must be gone.
  ASSERT_TRUE(r->Bearer.has_value());
  EXPECT_EQ(r->Bearer->Issuer, "");
  EXPECT_EQ(get("u1").Name, "renamed");

  // Expected back without the "sqlite: update upstream: " prefix that the store's own errors
  // carry. It outlives the cases, which capture it by reference.
  base::Error mine = base::Error::New("no");
  struct Case {
    const char* name;
    std::string tenant;
    UpstreamMutator m;
    std::string text;
  };
  // Not const, because the loop moves each mutator out of its case.
  Case cases[] = {
      {"mutate fails", "t1",
       [&](model::Upstream& u) {
         u.Name = "x";
         return mine;
       },
       "no"},
      {"empty app auth", "t1",
       [](model::Upstream& u) {
         // Nothing turns kNone into a default on update: it reaches the table, whose CHECK
         // constraint refuses it, and SQLite's text comes through.
         u.AppAuth = model::AppAuth::kNone;
         return base::Error();
       },
       "sqlite: update upstream: CHECK constraint failed: app_auth IN ('digest', 'bearer', "
       "'both')"},
      {"another tenant's", "t2", [](model::Upstream&) { return base::Error(); },
       "sqlite: update upstream: store: not found"},
      {"exception", "t1",
       [](model::Upstream& u) -> base::Error {
         // The name is changed before the throw to show that a half-done mutation is not stored.
         // The explicit return type is needed, since a body without a return statement would
         // deduce void.
         u.Name = "x";
         throw std::runtime_error("boom");
       },
       "sqlite: update upstream: exception: boom"},
  };
  for (auto& c : cases) {
    auto res = update(c.tenant, "u1", std::move(c.m));
    ASSERT_FALSE(res.has_value()) << c.name;
    EXPECT_EQ(res.error().Text(), c.text) << c.name;
    EXPECT_EQ(get("u1").Name, "renamed") << c.name << ": nothing stored";
  }
  EXPECT_TRUE(update("t1", "u1", [&](model::Upstream&) { return mine; }).error() == mine)
      << "the mutate error comes back as it is";

  // Changes to the fixed fields are dropped; the rest is stored, and the result shows the row.
  model::Upstream before = get("u1");
  auto moved = update("t1", "u1", [](model::Upstream& u) {
    // A permitted change goes along with the forbidden ones, which shows that the update is
    // carried out without them and not refused as a whole.
    u.Name = "moved";
    u.ID = "u9";
    u.TenantID = "t2";
    u.Host = "new.example";
    u.UserSource = model::UserSource::kKamailio;
    u.CreatedAt = {};
    return base::Error();
  });
  ASSERT_TRUE(moved.has_value()) << moved.error().Text();
  EXPECT_EQ(std::tie(moved->ID, moved->TenantID, moved->Host, moved->UserSource, moved->CreatedAt),
            std::tie(before.ID, before.TenantID, before.Host, before.UserSource, before.CreatedAt));
  EXPECT_EQ(moved->Name, "moved");
  // Reads the row again: the result alone would not show that the new host stayed out of the
  // table.
  EXPECT_EQ(get("u1").Host, before.Host);
}

TEST_F(UpstreamTest, DeleteWithBindingsAndUsers) {
  // u1 has a user and a binding, u2 only a user, so the two deletes below separate what blocks
  // from what is merely removed along with the upstream.
  Upstream("u1", "t1");
  Upstream("u2", "t1");
  User("s1", "t1", "u1", "alice");
  User("s2", "t1", "u2", "bob");
  Binding("k1", "t1", "", "u1");

  // The last argument says whether bindings may be deleted too. With false, one binding is enough
  // to refuse, and the upstream and the binding both stay.
  base::Error err = await(db_->DeleteUpstream({}, "t1", "u1", false));
  EXPECT_EQ(err.Text(), "sqlite: delete upstream: bindings use it: store: conflict");
  EXPECT_TRUE(base::Is(err, ErrConflict));
  EXPECT_TRUE(await(db_->GetUpstreamByID({}, "u1")).has_value());
  EXPECT_EQ(await(db_->AllBindings({})).value().size(), 1u);

  // Passing true does not widen the reach: the tenant must still match, or the upstream is not
  // found.
  EXPECT_TRUE(base::Is(await(db_->DeleteUpstream({}, "t2", "u1", true)), ErrNotFound))
      << "another tenant's";
  ASSERT_FALSE(await(db_->DeleteUpstream({}, "t1", "u1", true)));
  EXPECT_TRUE(await(db_->AllBindings({})).value().empty());
  EXPECT_TRUE(base::Is(await(db_->GetUser({}, "u1", "alice")).error(), ErrNotFound));

  ASSERT_FALSE(await(db_->DeleteUpstream({}, "t1", "u2", false))) << "users alone never block";
  EXPECT_TRUE(base::Is(await(db_->GetUserByID({}, "t1", "s2")).error(), ErrNotFound));
  EXPECT_EQ(await(db_->DeleteUpstream({}, "t1", "u2", false)).Text(),
            "sqlite: delete upstream: store: not found");
}

TEST_F(UpstreamTest, Users) {
  Upstream("u1", "t1");
  Upstream("u2", "t1");
  // Users of this upstream live in Kamailio, so creating one in the store must fail.
  model::Upstream fed = UpstreamRecord("fed", "t1");
  fed.UserSource = model::UserSource::kKamailio;
  fed.Kamailio = kamailio();
  ASSERT_FALSE(await(db_->CreateUpstream({}, fed)));

  // Both times are set to values other than the test clock's, so the checks below prove that
  // create replaces them instead of keeping what the caller passed.
  model::User alice{.ID = "s1",
                    .TenantID = "t1",
                    .UpstreamID = "u1",
                    .Username = "alice",
                    .AuthUsername = "a",
                    .PasswordEnc = {1},
                    .Enabled = true,
                    .LastSeenAt = unixTime(5),
                    .CreatedAt = unixTime(6)};
  ASSERT_FALSE(await(db_->CreateUser({}, alice)));
  EXPECT_EQ(alice.CreatedAt, unixTime(kStart));
  EXPECT_EQ(alice.LastSeenAt, alice.CreatedAt) << "a new user counts as seen";
  User("s2", "t1", "u1", "Zed");
  User("s3", "t1", "u1", "bob");
  User("s4", "t1", "u2", "alice");  // the same name on another upstream

  auto mk = [](std::string id, std::string tenant, std::string up, std::string name) {
    return model::User{
        .ID = id, .TenantID = tenant, .UpstreamID = up, .Username = name, .PasswordEnc = {1}};
  };
  struct Case {
    const char* name;
    model::User u;
    std::string text;
  };
  // Each case breaks one thing. "no tenant" uses the existing u1, so its foreign key failure is
  // not blamed on the upstream; "ID taken" uses a name that is free on u2, so only the ID
  // collides.
  const Case cases[] = {
      {"federated", mk("x1", "t1", "fed", "carol"),
       "sqlite: create user: store: the upstream's users are federated"},
      {"no upstream", mk("x2", "t1", "nope", "carol"),
       "sqlite: create user: store: upstream does not exist"},
      {"no tenant", mk("x3", "nobody", "u1", "carol"),
       "sqlite: create user: FOREIGN KEY constraint failed"},
      {"name taken", mk("x4", "t1", "u1", "alice"), "sqlite: create user: store: conflict"},
      {"ID taken", mk("s1", "t1", "u2", "dave"), "sqlite: create user: store: conflict"},
  };
  for (auto c : cases) EXPECT_EQ(await(db_->CreateUser({}, c.u)).Text(), c.text) << c.name;

  // The users were added as alice, Zed, bob. 'Z' is 0x5A and 'a' is 0x61, so Zed comes first by
  // bytes, which neither insertion order nor a case-blind sort would give.
  std::vector<std::string> names;
  for (const auto& u : await(db_->ListUsers({}, "t1", "u1")).value()) names.push_back(u.Username);
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "alice", "bob"})) << "byte order";
  EXPECT_TRUE(await(db_->ListUsers({}, "t2", "u1")).value().empty());

  // This lookup takes no tenant: upstream and name identify the user, and the other alice, on u2,
  // must not be returned.
  auto got = await(db_->GetUser({}, "u1", "alice")).value();
  EXPECT_EQ(std::tie(got.ID, got.AuthUsername, got.PasswordEnc, got.Enabled),
            std::tie(alice.ID, alice.AuthUsername, alice.PasswordEnc, alice.Enabled));
  EXPECT_TRUE(base::Is(await(db_->GetUserByID({}, "t2", "s1")).error(), ErrNotFound));

  // Update writes password, enabled and digest name.
  auto upd = await(db_->UpdateUser({}, "t1", "s1", [](model::User& u) {
    u.PasswordEnc = {2, 2};
    u.Enabled = false;
    u.AuthUsername = "";
    return base::Error();
  }));
  ASSERT_TRUE(upd.has_value()) << upd.error().Text();
  EXPECT_EQ(upd->PasswordEnc, (model::Bytes{2, 2}));
  EXPECT_FALSE(upd->Enabled);
  EXPECT_EQ(upd->AuthUsername, "");
  // Fields the update does not write come back as they were stored at creation.
  EXPECT_EQ(std::tie(upd->Username, upd->LastSeenAt), std::tie(alice.Username, alice.LastSeenAt));
  EXPECT_EQ(await(db_->GetUserByID({}, "t1", "s1"))->PasswordEnc, (model::Bytes{2, 2}));
  // A changed identity is dropped: only the three writable fields change.
  auto moved = await(db_->UpdateUser({}, "t1", "s1", [](model::User& u) {
    u.Username = "mallory";
    u.UpstreamID = "u2";
    u.CreatedAt = {};
    // A writable change among the dropped ones: alice was disabled above, so true here proves that
    // the update ran.
    u.Enabled = true;
    return base::Error();
  }));
  ASSERT_TRUE(moved.has_value()) << moved.error().Text();
  EXPECT_EQ(std::tie(moved->Username, moved->UpstreamID, moved->CreatedAt),
            std::tie(alice.Username, alice.UpstreamID, alice.CreatedAt));
  EXPECT_TRUE(moved->Enabled);
  auto stored = await(db_->GetUserByID({}, "t1", "s1")).value();
  EXPECT_EQ(std::tie(stored.Username, stored.UpstreamID, stored.Enabled),
            std::tie(alice.Username, alice.UpstreamID, moved->Enabled));
  EXPECT_TRUE(base::Is(
      await(db_->UpdateUser({}, "t2", "s1", [](model::User&) { return base::Error(); })).error(),
      ErrNotFound));

  // Touch and delete.
  ASSERT_FALSE(
      await(db_->TouchUser({}, "s1", unixTime(kStart + 99) + std::chrono::milliseconds(500))));
  // Times are stored in whole seconds, so the extra 500 ms are gone.
  EXPECT_EQ(await(db_->GetUserByID({}, "t1", "s1"))->LastSeenAt, unixTime(kStart + 99));
  // The zero time must survive the conversion to the stored form and back, and may replace a later
  // time: touch does not keep the larger one.
  ASSERT_FALSE(await(db_->TouchUser({}, "s1", model::Time{})));
  EXPECT_EQ(await(db_->GetUserByID({}, "t1", "s1"))->LastSeenAt, model::Time{});
  EXPECT_EQ(await(db_->TouchUser({}, "nope", model::Time{})).Text(),
            "sqlite: touch user: store: not found");
  EXPECT_TRUE(base::Is(await(db_->DeleteUser({}, "t2", "s1")), ErrNotFound));
  EXPECT_FALSE(await(db_->DeleteUser({}, "t1", "s1")));
  // A second delete matches no row, which is reported as an error and not as success.
  EXPECT_EQ(await(db_->DeleteUser({}, "t1", "s1")).Text(), "sqlite: delete user: store: not found");
}

}  // namespace
}  // namespace zuv::store::sqlite
