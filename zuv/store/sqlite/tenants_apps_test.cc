// Tenants, API keys and apps.

#include <gtest/gtest.h>

#include "zuv/store/sqlite/test_util.h"

namespace zuv::store::sqlite {
namespace {

using testutil::await;
using testutil::kStart;
using testutil::StoreTest;
using testutil::unixTime;

// Follows one tenant from creation through each way of reading it: by count, by ID and by key
// hash.
TEST_F(StoreTest, TenantWithAPIKey) {
  EXPECT_EQ(await(db_->CountTenants({})).value(), 0);
  model::Tenant t = Tenant("t1");
  EXPECT_EQ(t.CreatedAt, unixTime(kStart)) << "stamped in whole seconds";
  EXPECT_EQ(await(db_->CountTenants({})).value(), 1);

  auto got = await(db_->GetTenant({}, "t1"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, "t1");
  EXPECT_EQ(got->Name, "tenant t1");
  EXPECT_EQ(got->DataKey, (model::Bytes{1, 2, 3}));
  EXPECT_EQ(got->CreatedAt, t.CreatedAt);

  // The fixture stores the bytes of the ID as the key hash, so tenant "t1" is found by {'t', '1'}.
  auto byKey = await(db_->FindTenantByAPIKeyHash({}, model::Bytes{'t', '1'}));
  ASSERT_TRUE(byKey.has_value()) << byKey.error().Text();
  EXPECT_EQ(byKey->ID, "t1");

  // An empty hash, a prefix of the stored one and an unknown 32-byte one must all miss: only the
  // whole hash counts as a match.
  for (const model::Bytes& hash : {model::Bytes{}, model::Bytes{'t'}, model::Bytes(32, 7)}) {
    auto r = await(db_->FindTenantByAPIKeyHash({}, hash));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "sqlite: find api key: store: not found");
  }
  EXPECT_EQ(await(db_->GetTenant({}, "t9")).error().Text(), "sqlite: get tenant: store: not found");
}

// Each case breaks a different one of the two inserts behind CreateTenantWithAPIKey, and the reads
// at the end check that neither left a row behind.
TEST_F(StoreTest, TenantCreationIsAllOrNothing) {
  Tenant("t1");
  struct Case {
    std::string id;
    model::Bytes hash;
    std::string text;
  };
  // The first case reuses the tenant ID, so it fails before the key is tried. In the second, "t2"
  // is a free ID and its insert passes, but the hash belongs to "t1", so the tenant has to be
  // rolled back.
  const Case cases[] = {
      {"t1", {'n', 'e', 'w'}, "sqlite: create tenant: store: conflict"},
      {"t2", {'t', '1'}, "sqlite: create api key: store: conflict"},
  };
  for (const auto& c : cases) {
    model::Tenant t{.ID = c.id, .Name = "x", .DataKey = {1}};
    base::Error err = await(db_->CreateTenantWithAPIKey({}, t, c.hash));
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_TRUE(base::Is(err, ErrConflict));
    EXPECT_EQ(t.CreatedAt, model::Time{}) << "untouched on failure";
  }
  // A count of 2 would mean that "t2" outlived its failed key; finding the hash {'n', 'e', 'w'}
  // would mean that the first case had stored a key.
  EXPECT_EQ(await(db_->CountTenants({})).value(), 1);
  EXPECT_FALSE(await(db_->FindTenantByAPIKeyHash({}, {'n', 'e', 'w'})).has_value());
}

// Covers refusals by value, which name the offending field, and refusals by key, which end in a
// plain conflict.
TEST_F(StoreTest, CreateAppChecksAndConflicts) {
  Tenant("t1");
  Tenant("t2");
  App("ios", "t1");
  App("web", "t1", model::Platform::kWeb);

  struct Case {
    const char* name;
    model::App app;
    std::string text;
  };
  auto app = [](std::string id, model::Platform p, std::string bundle) {
    return model::App{.ID = id, .TenantID = "t1", .Platform = p, .BundleID = bundle};
  };
  model::App badMode = app("x1", model::Platform::kIOS, "b1");
  badMode.DeliveryMode = static_cast<model::DeliveryMode>(9);  // no such mode
  model::App badRefresh = app("x2", model::Platform::kIOS, "b2");
  // The setting is matched by case: "on" and "off" are accepted elsewhere in these tests, "ON" is
  // not.
  badRefresh.ManagedRefreshPush = "ON";
  // The three conflicts each hit a different rule. x3 has a new ID but repeats the tenant,
  // platform and bundle of "ios"; x4 has a new bundle but would be the tenant's second web app;
  // the last repeats only the ID, with another platform and bundle.
  const Case cases[] = {
      {"delivery mode", badMode, "sqlite: create app: delivery mode: store: invalid value"},
      {"refresh push", badRefresh,
       "sqlite: create app: managed refresh push: store: invalid value"},
      {"same identity", app("x3", model::Platform::kIOS, "com.example.ios"),
       "sqlite: create app: store: conflict"},
      {"second web app", app("x4", model::Platform::kWeb, "other"),
       "sqlite: create app: store: conflict"},
      {"same ID", app("ios", model::Platform::kAndroid, "b5"),
       "sqlite: create app: store: conflict"},
  };
  // Taken by value, since CreateApp needs an App it may change and the table is const.
  for (auto c : cases) {
    EXPECT_EQ(await(db_->CreateApp({}, c.app)).Text(), c.text) << c.name;
    EXPECT_EQ(c.app.CreatedAt, model::Time{}) << c.name;
  }
  // Only the two apps of the setup remain, so no refused call stored anything.
  EXPECT_EQ(await(db_->ListApps({}, "t1")).value().size(), 2u);
  // The same identity in another tenant is another app.
  model::App other = app("x6", model::Platform::kWeb, "com.example.web");
  other.TenantID = "t2";
  EXPECT_FALSE(await(db_->CreateApp({}, other)));
}

// Writes one app with many fields set and reads it back, then checks order and scope: which reads
// are bound to a tenant and which are not.
TEST_F(StoreTest, AppReads) {
  Tenant("t1");
  Tenant("t2");
  model::App full{.ID = "c",
                  .TenantID = "t1",
                  .Platform = model::Platform::kAndroid,
                  .BundleID = "com.example.c",
                  .FCMProjectID = "proj",
                  .FCMProjectNumber = "42",
                  .FCMServiceAccEnc = {5, 6},
                  .DeliveryMode = model::DeliveryMode::kAlwaysPush,
                  .ManagedRefreshPush = "off"};
  // An Error is true when it holds a failure, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(await(db_->CreateApp({}, full)));
  EXPECT_EQ(full.CreatedAt, unixTime(kStart));
  App("b", "t1", model::Platform::kWeb);
  App("a", "t1");  // created within the same second: listed in creation order
  App("z", "t2");

  auto got = await(db_->GetApp({}, "c"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Platform, model::Platform::kAndroid);
  EXPECT_EQ(got->FCMServiceAccEnc, (model::Bytes{5, 6}));
  EXPECT_EQ(got->DeliveryMode, model::DeliveryMode::kAlwaysPush);
  EXPECT_EQ(got->ManagedRefreshPush, "off");
  EXPECT_EQ(got->CreatedAt, full.CreatedAt);
  EXPECT_TRUE(got->APNsKeyEnc.empty() && got->VAPIDPublicKey.empty());

  // The IDs were created in reverse alphabetical order on a clock that stands still. Sorting by ID
  // would give a, b, c, so c, b, a shows that creation order breaks the tie.
  std::vector<std::string> ids;
  for (const auto& a : await(db_->ListApps({}, "t1")).value()) ids.push_back(a.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "b", "a"}));
  // An unknown tenant gives an empty list rather than a not-found error.
  EXPECT_TRUE(await(db_->ListApps({}, "t9")).value().empty());

  EXPECT_TRUE(await(db_->GetApp({}, "z")).has_value()) << "any tenant";
  EXPECT_EQ(await(db_->FindApp({}, "t1", model::Platform::kIOS, "com.example.a"))->ID, "a");
  // The same platform and bundle exist under "t1", so this miss comes from the tenant alone.
  EXPECT_EQ(await(db_->FindApp({}, "t2", model::Platform::kIOS, "com.example.a")).error().Text(),
            "sqlite: find app: store: not found");
  EXPECT_EQ(await(db_->FindWebApp({}, "t1"))->ID, "b");
  EXPECT_EQ(await(db_->FindWebApp({}, "t2")).error().Text(),
            "sqlite: find web app: store: not found");
  EXPECT_TRUE(base::Is(await(db_->GetApp({}, "")).error(), ErrNotFound));
}

// The router's look-up without a wait answers from memory exactly as the awaited one.
TEST_F(StoreTest, AppReadWithoutAWaitAnswersAsTheAwaitedOne) {
  Tenant("t1");
  model::App app{.ID = "a",
                 .TenantID = "t1",
                 .Platform = model::Platform::kIOS,
                 .BundleID = "com.example.a",
                 .DeliveryMode = model::DeliveryMode::kAlwaysPush};
  ASSERT_FALSE(await(db_->CreateApp({}, app)));
  // A context that is already cancelled, to check that both look-ups treat it alike even though
  // the app exists.
  auto [ended, cancel] = base::WithCancel(base::Context());
  cancel();
  RouterStore& view = *db_;
  for (const auto& [id, ctx] : std::vector<std::pair<std::string, base::Context>>{
           {"a", base::Context()}, {"missing", base::Context()}, {"a", ended}}) {
    SCOPED_TRACE(id + (ctx.Err() ? " (ended)" : ""));
    auto awaited = await(db_->GetApp(ctx, id));
    auto now = view.GetAppNow(ctx, id);
    // The outer optional says whether an answer was possible without waiting; the result inside it
    // holds the app or the error. A missing app is therefore still an answer.
    ASSERT_TRUE(now.has_value());
    ASSERT_EQ(now->has_value(), awaited.has_value());
    if (awaited) {
      EXPECT_EQ((*now)->DeliveryMode, model::DeliveryMode::kAlwaysPush);
      EXPECT_EQ((*now)->CreatedAt, awaited->CreatedAt);
    } else {
      EXPECT_EQ(now->error().Text(), awaited.error().Text());
    }
  }
}

TEST_F(StoreTest, AppSetters) {
  Tenant("t1");
  Tenant("t2");
  App("ios", "t1");
  App("web", "t1", model::Platform::kWeb);

  // The setter calls run while the table is being built, in the order written, because braced
  // initialisers are evaluated left to right. The loop below only compares their outcomes.
  struct Case {
    const char* name;
    base::Error err;
    std::string text;  // empty: success
  };
  const Case cases[] = {
      {"mode", await(db_->SetAppDeliveryMode({}, "t1", "ios", model::DeliveryMode::kProvisional)),
       ""},
      {"same mode again",
       await(db_->SetAppDeliveryMode({}, "t1", "ios", model::DeliveryMode::kProvisional)), ""},
      {"bad mode",
       await(db_->SetAppDeliveryMode({}, "t1", "ios", static_cast<model::DeliveryMode>(9))),
       "sqlite: set delivery mode: store: invalid value"},
      {"mode of another tenant",
       await(db_->SetAppDeliveryMode({}, "t2", "ios", model::DeliveryMode::kNone)),
       "sqlite: set delivery mode: store: not found"},
      {"refresh", await(db_->SetAppManagedRefreshPush({}, "t1", "ios", "on")), ""},
      {"bad refresh", await(db_->SetAppManagedRefreshPush({}, "t1", "ios", "yes")),
       "sqlite: set managed refresh push: store: invalid value"},
      {"refresh of no app", await(db_->SetAppManagedRefreshPush({}, "t1", "nope", "off")),
       "sqlite: set managed refresh push: store: not found"},
      {"subject", await(db_->SetAppVAPIDSubject({}, "t1", "web", "mailto:ops@example.com")), ""},
      {"subject of an ios app", await(db_->SetAppVAPIDSubject({}, "t1", "ios", "mailto:x")),
       "sqlite: set vapid subject: store: not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.text) << c.name;

  // Each accepted value was followed by refused calls on the same field, such as mode 9 and then a
  // change from tenant "t2". Finding kProvisional and "on" shows that those calls changed nothing.
  auto ios = await(db_->GetApp({}, "ios")).value();
  EXPECT_EQ(ios.DeliveryMode, model::DeliveryMode::kProvisional);
  EXPECT_EQ(ios.ManagedRefreshPush, "on");
  EXPECT_EQ(ios.VAPIDSubject, "");
  EXPECT_EQ(await(db_->GetApp({}, "web"))->VAPIDSubject, "mailto:ops@example.com");
}

}  // namespace
}  // namespace zuv::store::sqlite
