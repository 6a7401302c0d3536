// Keys the registrar hands out or files things under: the per-user AOR key as UserKey gives
// it, and the warning limiter's keys of two warnings about an upstream's realm.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zuv/registrar/harness_test.h"

namespace zuv::registrar {
namespace {

using testing::Harness;
using testing::pushContact;
using testing::Script;

TEST(UserKey, IsTheFlowTokenOfThePerUserRegistration) {
  Harness t;
  t.init();
  t.managed(/*perUser=*/true);
  model::Upstream other = t.up;
  other.ID = "up2";
  other.Host = "other.example";
  t.st->upstreams["up2"] = other;
  t.start();
  ASSERT_EQ(t.authed({pushContact()})->StatusCode, 200);
  ASSERT_EQ(t.relayed(), 1u);

  auto key = [&](std::string upstreamID, std::string aor) {
    return t.run(t.reg->UserKey(base::Background(), std::move(upstreamID), std::move(aor)));
  };
  const std::string alice = "sip:alice@example.com";
  auto k = key("up1", alice);
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_EQ(*k, testing::contactToken(*t.core->sent[0]));
  auto [bs, known] = t.reg->ByAORKey(*k);
  EXPECT_TRUE(known);
  EXPECT_EQ(bs.size(), 1u);
  EXPECT_EQ(key("up1", alice), k);
  // Another upstream of the tenant, another AOR: other keys, made on demand.
  auto k2 = key("up2", alice), k3 = key("up1", "sip:bob@example.com");
  ASSERT_TRUE(k2 && k3);
  EXPECT_NE(*k2, *k);
  EXPECT_NE(*k3, *k);
  EXPECT_NE(*k2, *k3);
  // An upstream the store does not hold: the store's error, unchanged.
  auto missing = key("gone", alice);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), store::ErrNotFound);
  t.finish();

  // Without a vault no key can be made.
  Harness bare;
  bare.init();
  bare.start();
  auto none = bare.run(bare.reg->UserKey(base::Background(), "up1", alice));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), errNoVault);
  bare.finish();
}

// A PBX whose challenge names another realm than a stored HA1's, and an upstream whose own
// realm cannot be written into a challenge: two warnings about one upstream, each its own.
TEST(WarningKeys, RealmWarningsDoNotSilenceEachOther) {
  Harness t;
  t.init();
  t.managed();
  t.core->answer = [](const lumek::sip::Request& r) {
    return Script{{upstream::testing::Reply(
        r, 401, "Unauthorized",
        {{"WWW-Authenticate", "Digest realm=\"pbx\", nonce=\"n1\", algorithm=MD5"}})}};
  };
  t.start();
  upstream::LeaseInput in{.Upstream = t.up,
                          .Key = "lease-1",
                          .AOR = "sip:alice@example.com",
                          .Credential = {.Username = "alice",
                                         .HA1 = "0123456789abcdef0123456789abcdef",
                                         .Realm = "kamailio"},
                          .Expires = 300};
  auto leased = t.run(t.reg->lease(base::Background(), t.logs.logger(), in));
  ASSERT_FALSE(leased);
  EXPECT_TRUE(base::Is(leased.error(), upstream::ErrNoRealmChallenge)) << leased.error().Text();
  EXPECT_EQ(t.logs.count("upstream challenge doesn't match the ha1 realm"), 1u);

  // The upstream's realm is changed to one a header cannot carry; a REGISTER is challenged.
  t.up.Realm = "pbx\x01realm";
  t.st->upstreams["up1"] = t.up;
  auto res = t.send({pushContact()});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->StatusCode, 500);
  EXPECT_EQ(t.logs.count("upstream realm not usable in a challenge"), 1u);
  t.finish();
}

}  // namespace
}  // namespace zuv::registrar
