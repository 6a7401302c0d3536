#include "zuv/registrar/bans.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/async/testing.h"
#include "base/fmt.h"
#include "zuv/clock/fake.h"
#include "zuv/registrar/fakes_test.h"
#include "zuv/registrar/limiter.h"

namespace zuv::registrar {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(SourceKey, NamesIPv4AddressesIPv6Slash64sAndHosts) {
  struct {
    std::string in, want;
  } cases[] = {
      {"192.0.2.7:5061", "192.0.2.7"},
      {"192.0.2.7", "192.0.2.7"},
      {"[::ffff:192.0.2.7]:5061", "192.0.2.7"},
      {"[2001:db8:1:2:3:4:5:6]:5061", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::9]", "2001:db8:1:2::/64"},
      {"phone.example.com:5061", "phone.example.com"},
      {"no port here", "no port here"},
  };
  for (const auto& c : cases) EXPECT_EQ(limiterKey(c.in), c.want) << c.in;

  struct {
    std::string in, want;
  } lifts[] = {
      {"  [2001:db8::1]  ", "2001:db8::/64"},
      {"2001:db8::/64", "2001:db8::/64"},
      {"192.0.2.7/32", "192.0.2.7"},
      {"192.0.2.0/24", "192.0.2.0/24"},  // matches no source
      {"2001:db8::/48", "2001:db8::/48"},
      {"192.0.2.7:5061", "192.0.2.7"},
  };
  for (const auto& c : lifts) EXPECT_EQ(banKey(c.in), c.want) << c.in;
}

class Limits : public ::testing::Test {
 protected:
  base::testing::Loop loop;
  std::shared_ptr<clock::FakeClock> clk = std::make_shared<clock::FakeClock>(loop.executor());
};

TEST_F(Limits, SourceLimiterBurstRefillAndTheOffSwitch) {
  SourceLimiter lim(clk, 1);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(lim.allow(limiterKey("192.0.2.1:1")));
  EXPECT_FALSE(lim.allow(limiterKey("192.0.2.1:2")));  // the eleventh in an instant
  EXPECT_TRUE(lim.allow(limiterKey("192.0.2.2:1")));
  for (int i = 0; i < 10; ++i) lim.allow(limiterKey("[2001:db8::1]:1"));
  EXPECT_FALSE(lim.allow(limiterKey("[2001:db8::2]:1")));  // the same /64
  clk->Advance(1s);
  EXPECT_TRUE(lim.allow(limiterKey("192.0.2.1:1")));
  EXPECT_FALSE(lim.allow(limiterKey("192.0.2.1:1")));

  SourceLimiter off(clk, 0);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(off.allow("192.0.2.1"));
  EXPECT_EQ(off.size(), 0u);
}

TEST_F(Limits, AFullLimiterTableStillServesNewSources) {
  // A /48 holder fills the table with its /64s, each kept below a full bucket.
  SourceLimiter lim(clk, 0.001);
  for (size_t i = 0; i < SourceLimiter::kMaxSources; ++i) {
    lim.allow(base::Sprintf("2001:db8:0:%x::/64", i));
  }
  EXPECT_EQ(lim.size(), SourceLimiter::kMaxSources);
  for (int i = 0; i < 9; ++i) lim.allow("2001:db8:0:ffff::/64");  // most recently seen
  // A new source gets a bucket, which starts empty while the table is full.
  EXPECT_FALSE(lim.allow("192.0.2.1"));
  EXPECT_EQ(lim.size(), SourceLimiter::kMaxSources);
  EXPECT_FALSE(lim.allow("2001:db8:0:ffff::/64"));  // a known source keeps its state
  clk->Advance(1100ms);                             // nothing is full again: pruning drops nothing
  EXPECT_FALSE(lim.allow("192.0.2.2"));
  EXPECT_EQ(lim.size(), SourceLimiter::kMaxSources);
  // Once a token has come in, the new source is served; the idle /64s filled up and are gone.
  clk->Advance(1001s);
  EXPECT_TRUE(lim.allow("192.0.2.2"));
  EXPECT_LT(lim.size(), 10u);
}

TEST_F(Limits, TenFailuresWithinTheWindowBanForTheBanLength) {
  AuthBans bans(clk, 10, 10min, 15min);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(bans.fail("192.0.2.1", "sip:a@h"), FailOutcome::counted);
    clk->Advance(1min);
  }
  EXPECT_FALSE(bans.banned("192.0.2.1"));
  EXPECT_EQ(bans.fail("192.0.2.1", "sip:a@h"), FailOutcome::bannedNow);
  EXPECT_EQ(bans.banned("192.0.2.1"), clock::Duration(15min));
  EXPECT_EQ(bans.fail("192.0.2.1", "sip:b@h"), FailOutcome::counted);  // nothing recorded
  bans.fail("192.0.2.9", "sip:c@h");
  auto active = bans.active();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].Source, "192.0.2.1");
  EXPECT_EQ(active[0].AOR, "sip:a@h");
  clk->Advance(15min);
  EXPECT_FALSE(bans.banned("192.0.2.1"));
  EXPECT_TRUE(bans.active().empty());                                  // ended, though not pruned
  EXPECT_EQ(bans.fail("192.0.2.1", "sip:a@h"), FailOutcome::counted);  // starts afresh

  // Failures spread so that every ten span the window never ban.
  AuthBans spread(clk, 10, 10min, 15min);
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(spread.fail("192.0.2.2", "sip:a@h"), FailOutcome::counted) << i;
    clk->Advance(std::chrono::seconds(600 / 9 + 1));
  }

  AuthBans off(clk, 0, 10min, 15min);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(off.fail("192.0.2.3", "sip:a@h"), FailOutcome::counted);
  EXPECT_EQ(off.size(), 0u);

  EXPECT_TRUE(bans.lift("192.0.2.9") == false);  // counting, not banned: forgotten anyway
  EXPECT_EQ(bans.size(), 1u);
}

TEST_F(Limits, AFullBanTableCountsNewSourcesAndKeepsItsBans) {
  AuthBans bans(clk, 2, 10min, 15min);
  const size_t n = AuthBans::kMaxSources;
  // Half the table banned, half counting: a /48 holder's /64s.
  for (size_t i = 0; i < n; ++i) {
    auto key = base::Sprintf("2001:db8:0:%x::/64", i);
    bans.fail(key, "sip:a@h");
    if (i % 2 == 0) EXPECT_EQ(bans.fail(key, "sip:a@h"), FailOutcome::bannedNow);
  }
  EXPECT_EQ(bans.size(), n);
  // A new source is counted and banned as usual; the least recently failed counting
  // source made room for it; no ban was pushed out.
  EXPECT_EQ(bans.fail("192.0.2.1", "sip:b@h"), FailOutcome::counted);
  EXPECT_EQ(bans.fail("192.0.2.1", "sip:b@h"), FailOutcome::bannedNow);
  EXPECT_EQ(bans.size(), n);
  EXPECT_EQ(bans.active().size(), n / 2 + 1);
  EXPECT_EQ(bans.fail("2001:db8:0:1::/64", "sip:a@h"), FailOutcome::counted);  // re-added

  // A table of nothing but bans refuses new sources, warning once.
  AuthBans all(clk, 1, 10min, 15min);
  for (size_t i = 0; i < n; ++i) all.fail(base::Sprintf("2001:db8:0:%x::/64", i), "sip:a@h");
  EXPECT_EQ(all.fail("192.0.2.1", "sip:a@h"), FailOutcome::tableFull);
  EXPECT_EQ(all.fail("192.0.2.2", "sip:a@h"), FailOutcome::stillFull);
  EXPECT_TRUE(all.lift("2001:db8:0:7::/64"));
  EXPECT_EQ(all.fail("192.0.2.2", "sip:a@h"), FailOutcome::bannedNow);
  EXPECT_EQ(all.fail("192.0.2.3", "sip:a@h"), FailOutcome::tableFull);
  clk->Advance(15min + 1s);  // the bans end; the next prune drops them
  EXPECT_EQ(all.fail("192.0.2.3", "sip:a@h"), FailOutcome::bannedNow);
  EXPECT_EQ(all.size(), 1u);
}

TEST_F(Limits, OneWarningPerKeyPerInterval) {
  WarnLimit warns(clk, 10min);
  EXPECT_TRUE(warns.allow("tie|a.example"));
  EXPECT_TRUE(warns.allow("tie|b.example"));
  clk->Advance(10min - 1ns);
  EXPECT_FALSE(warns.allow("tie|a.example"));
  clk->Advance(1ns);
  EXPECT_TRUE(warns.allow("tie|a.example"));
  EXPECT_FALSE(warns.allow("tie|a.example"));
}

TEST(CredentialHeaders, UsernamesParametersAndFailures) {
  auto users = [](std::vector<std::string> hs) { return digestUsers(*testing::Register(hs)); };
  EXPECT_THAT(*users({}), ElementsAre());
  EXPECT_THAT(*users({R"(Authorization: Digest username="alice", realm="r, s", nonce="n")",
                      R"(Proxy-Authorization: Digest realm="x",username="bob")"}),
              ElementsAre("\"alice\"", "\"bob\""));
  EXPECT_FALSE(users({R"(Authorization: Digest username="a", username="b")"}));
  EXPECT_FALSE(users({R"(Authorization: Digest username*=UTF-8''a, username="a")"}));
  EXPECT_FALSE(users({R"(Authorization: Digest realm="r")"}));
  EXPECT_FALSE(users({R"(Authorization: Digest username="a\")"}));  // ends inside quotes

  EXPECT_EQ(authParam(R"(Digest realm="a\"b", STALE=TRUE)", "stale"), "TRUE");
  EXPECT_EQ(authParam(R"(Digest realm="a\"b", stale=true)", "realm"), "a\"b");
  EXPECT_FALSE(authParam("Digest realm=x", "nonce"));

  auto req = testing::Register({"Authorization: Digest username=\"a\""});
  auto bare = testing::Register({});
  auto res = [&](int status, std::string challenge) {
    auto r = lumek::sip::NewResponseFromRequest(*req, status, "x", std::nullopt);
    if (!challenge.empty()) r->AppendHeader(lumek::sip::NewHeader("WWW-Authenticate", challenge));
    return r;
  };
  EXPECT_TRUE(isAuthFailure(*req, *res(401, "Digest realm=\"r\", nonce=\"n\"")));
  EXPECT_FALSE(isAuthFailure(*req, *res(401, "Digest realm=\"r\", nonce=\"n\", stale=TRUE")));
  EXPECT_TRUE(isAuthFailure(*req, *res(403, "")));  // no challenge needed
  EXPECT_FALSE(isAuthFailure(*req, *res(404, "")));
  EXPECT_FALSE(isAuthFailure(*bare, *res(401, "Digest realm=\"r\"")));

  EXPECT_TRUE(onlyBearer(*testing::Register({"Authorization: bearer tok"})));
  EXPECT_FALSE(onlyBearer(*testing::Register({"Authorization: Bearer"})));
  EXPECT_FALSE(onlyBearer(
      *testing::Register({"Authorization: Bearer tok", "Proxy-Authorization: Digest a=b"})));
  EXPECT_FALSE(onlyBearer(*testing::Register({"Proxy-Authorization: Bearer tok"})));
  EXPECT_EQ(offeredMethods(model::AppAuth::kNone), "digest");
  EXPECT_EQ(offeredMethods(model::AppAuth::kBearer), "bearer");
  EXPECT_EQ(offeredMethods(model::AppAuth::kBoth), "digest,bearer");
}

// The ban checks of REGISTERs as the REGISTER entry runs them.
class BanChecks : public Limits {
 protected:
  Cache bindings;
  AuthBans bans{clk, 10, 10min, 15min};
  RegistrarParts parts{.bindings = &bindings, .bans = &bans, .clock = clk};

  testing::FakeHandling handle(std::vector<std::string> hs, std::string src = "192.0.2.1:5061") {
    testing::FakeHandling h(&parts, testing::Register(hs, src), base::log::Logger());
    h.source = limiterKey(src);
    return h;
  }
  // One REGISTER refused by the PBX with a challenge; gives whether it was let through.
  bool refused(std::vector<std::string> hs, std::string src = "192.0.2.1:5061") {
    auto h = handle(hs, src);
    if (h.refuseBanned("u1", "sip:alice@example.com")) return false;
    auto res = lumek::sip::NewResponseFromRequest(*h.req, 401, "Unauthorized", std::nullopt);
    res->AppendHeader(lumek::sip::NewHeader("WWW-Authenticate", "Digest realm=\"r\""));
    h.countAuthFailure(*res, "pbx_refused");
    return true;
  }
};

TEST_F(BanChecks, TheEleventhIsRefusedUnlessItsFlowIsBound) {
  const std::string creds = "Authorization: Digest username=\"alice\", realm=\"r\"";
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(refused({creds})) << i;  // the tenth still reaches
  auto h = handle({creds});
  EXPECT_TRUE(h.refuseBanned("u1", "sip:alice@example.com"));
  EXPECT_EQ(h.last(), 503);
  EXPECT_EQ(h.header("Retry-After"), "900");
  clk->Advance(15min - 200ms);
  auto late = handle({creds}, "192.0.2.1:6000");
  EXPECT_TRUE(late.refuseBanned("u1", "sip:alice@example.com"));
  EXPECT_EQ(late.header("Retry-After"), "1");

  // A device bound on this flow with the recorded username passes and counts nothing.
  model::Binding b{.Key = "k",
                   .TenantID = "t",
                   .UpstreamID = "u1",
                   .AOR = "sip:alice@example.com",
                   .Transport = "TLS",
                   .RemoteAddr = "192.0.2.1:5061"};
  bindings.put(b);
  auto first = handle({creds});
  first.recordDigestUser("k");
  EXPECT_TRUE(refused({creds}));
  EXPECT_TRUE(refused({}));  // no credentials: equal too
  EXPECT_FALSE(refused({"Authorization: Digest username=\"mallory\""}));
  EXPECT_FALSE(refused({creds}, "192.0.2.1:5062"));                          // another connection
  EXPECT_TRUE(handle({creds}).refuseBanned("u2", "sip:alice@example.com"));  // other upstream
  // A bearer-authenticated flow is exempt only for a single bearer header.
  bindings.setDigestUser("k", kBearerMarker);
  EXPECT_TRUE(refused({"Authorization: Bearer tok"}));
  EXPECT_FALSE(refused({creds}));
}

TEST_F(BanChecks, StaleChallengesAndBareRequestsCountNothing) {
  for (int i = 0; i < 20; ++i) {
    auto h = handle({"Authorization: Digest username=\"alice\""});
    ASSERT_FALSE(h.refuseBanned("u1", "sip:alice@example.com"));
    auto res = lumek::sip::NewResponseFromRequest(*h.req, 401, "Unauthorized", std::nullopt);
    res->AppendHeader(lumek::sip::NewHeader("WWW-Authenticate", "Digest stale=true"));
    h.countAuthFailure(*res, "pbx_refused");
    EXPECT_TRUE(refused({}));
  }
  EXPECT_EQ(bans.size(), 0u);
}

}  // namespace
}  // namespace zuv::registrar
