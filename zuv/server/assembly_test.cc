/*
 * Runs the assembly's steps one at a time against in-memory fakes, so no database, network or push
 * service takes part. Each coroutine is driven by a test loop until nothing is left to run, and
 * the tests then look at two kinds of evidence: the captured log text, matched by JSON fragments,
 * and the upstream ids that a fake syncer recorded. Outcomes are changed by assigning to the
 * fakes' fields between calls, which works because the fakes read those fields when a call runs.
 */
#include "zuv/server/assembly.h"

#include <gtest/gtest.h>

#include "base/async/testing.h"
#include "base/fmt.h"
#include "zuv/clock/fake.h"
#include "zuv/kamailio/kamailio.h"
#include "zuv/server/test_util.h"
#include "zuv/telemetry/registry.h"

namespace zuv::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::LogCapture;

// The name is derived from the id, so "u-name" is logged as "u-name-name". Transport keeps its
// default; a test that needs TLS sets it afterwards.
model::Upstream upstreamOf(std::string id, std::string host, std::vector<std::string> cidrs = {}) {
  model::Upstream u;
  u.ID = std::move(id);
  u.Name = u.ID + "-name";
  u.Host = std::move(host);
  u.InviteSourceCIDRs = std::move(cidrs);
  return u;
}

// Implements both store interfaces, so one object serves the upstream check and the federation
// sync.
struct FakeStore final : FederationStore, UpstreamLister {
  // Holds either a list or an error. AllUpstreams returns a copy, so repeated calls see the same
  // value until a test assigns another.
  base::Result<std::vector<model::Upstream>> ups;
  asio::awaitable<base::Result<std::vector<model::Upstream>>> AllUpstreams(base::Context) override {
    co_return ups;
  }
  asio::awaitable<base::Result<model::Tenant>> GetTenant(base::Context, std::string_view) override {
    co_return base::Unexpected(base::Error::New("store: not found"));
  }
};

// Records the ids before returning its result, so a Sync that fails is counted too.
struct FakeSyncer final : FederationSyncer {
  std::vector<std::vector<std::string>> synced;
  // A default-constructed Error means success.
  base::Error failWith;
  asio::awaitable<base::Error> Sync(base::Context, std::vector<model::Upstream> ups) override {
    std::vector<std::string> ids;
    for (auto& u : ups) ids.push_back(u.ID);
    synced.push_back(ids);
    co_return failWith;
  }
};

// Taking f by value keeps the lambda, and so its captures, alive until the loop is idle; the
// coroutine reaches the captures through that object and would otherwise read a destroyed
// temporary.
template <class F>
void runOnLoop(F f) {
  base::testing::Loop loop;
  loop.Spawn(f());
  loop.RunUntilIdle();
}

TEST(Assembly, StoredUpstreamsWithADNSNameAndNoSourcesAreReported) {
  LogCapture log;
  FakeStore st;
  st.ups = std::vector<model::Upstream>{
      upstreamOf("u-name", "pbx.example.com"),
      upstreamOf("u-name-cidrs", "pbx.example.com", {"192.0.2.0/24"}),
      upstreamOf("u-v4", "192.0.2.1"),
      upstreamOf("u-v6", "[2001:db8::1]"),
      upstreamOf("u-tls", "192.0.2.2"),
      upstreamOf("u-tls-name", "tls.example.com"),
  };
  (*st.ups)[4].Transport = model::Transport::kTLS;
  (*st.ups)[5].Transport = model::Transport::kTLS;
  runOnLoop([&]() -> asio::awaitable<void> {
    co_await checkStoredUpstreams(base::Context(), st, log.logger());
  });
  std::string t = log.text();
  EXPECT_NE(t.find("\"msg\":\"upstream has a DNS name and no invite_source_cidrs; zuv refuses its "
                   "calls\",\"upstream_id\":\"u-name\",\"name\":\"u-name-name\""),
            std::string::npos)
      << t;
  // Ends in a comma so that an upstream_id can be appended directly, which ties the level and
  // message to one particular upstream.
  const std::string tls =
      "\"level\":\"ERROR\",\"msg\":\"upstream uses TLS, which zuv doesn't support\",";
  EXPECT_NE(t.find(tls + "\"upstream_id\":\"u-tls\",\"name\":\"u-tls-name\""), std::string::npos)
      << t;
  // One upstream can give both lines.
  EXPECT_NE(t.find(tls + "\"upstream_id\":\"u-tls-name\""), std::string::npos) << t;
  EXPECT_NE(t.find("\"msg\":\"upstream has a DNS name and no invite_source_cidrs; zuv refuses its "
                   "calls\",\"upstream_id\":\"u-tls-name\""),
            std::string::npos)
      << t;
  // The bare id is searched, so a line of any wording about these upstreams fails the test. No id
  // or name of a reported upstream contains one of these strings.
  EXPECT_EQ(t.find("u-name-cidrs"), std::string::npos) << t;
  EXPECT_EQ(t.find("u-v4"), std::string::npos) << t;
  EXPECT_EQ(t.find("u-v6"), std::string::npos) << t;

  // A fresh capture keeps the lines of the first run out of this check. The failed listing shows
  // up only in the log, as the step has no result to return.
  LogCapture failed;
  st.ups = base::Unexpected(base::Error::New("sqlite: busy"));
  runOnLoop([&]() -> asio::awaitable<void> {
    co_await checkStoredUpstreams(base::Context(), st, failed.logger());
  });
  EXPECT_NE(failed.text().find("\"msg\":\"stored upstreams not checked\",\"err\":\"sqlite: busy\""),
            std::string::npos)
      << failed.text();
}

TEST(Assembly, AnyPushOverrideGivesOneWarningNamingAllThree) {
  Config cfg = defaults();
  LogCapture none;
  warnPushOverrides(none.logger(), cfg);
  EXPECT_EQ(none.text(), "");

  // One field out of three is enough for the warning, and the two unset ones are still printed, as
  // empty strings.
  LogCapture one;
  cfg.PushCAFile = "/tmp/ca.pem";
  warnPushOverrides(one.logger(), cfg);
  EXPECT_NE(one.text().find("\"msg\":\"push services replaced, for testing\",\"apns_host\":\"\","
                            "\"fcm_endpoint\":\"\",\"push_ca_file\":\"/tmp/ca.pem\""),
            std::string::npos)
      << one.text();
}

TEST(Assembly, FederationSyncKeepsTheListedSourcesAndOnlyLogsFailures) {
  base::testing::Loop loop;
  auto clk = std::make_shared<clock::FakeClock>(loop.executor());
  telemetry::Registry reg;
  auto metrics = telemetry::NewMetrics(
      reg, [] { return 0.0; }, [] { return 0.0; });
  FakeStore st;
  st.ups = std::vector<model::Upstream>{upstreamOf("a", "192.0.2.1"), upstreamOf("b", "x.test")};
  FakeSyncer syncer;
  LogCapture log;
  // Three calls in a row: one succeeds, one gets an error from Sync, and one fails while listing.
  // Reaching the third shows that the failure before it did not escape as an exception.
  auto body = [&]() -> asio::awaitable<void> {
    co_await syncFederation(base::Context(), syncer, st, *clk, log.logger(), metrics);
    syncer.failWith = base::Error::New("kamailio: upstream b: tenant: store: not found");
    co_await syncFederation(base::Context(), syncer, st, *clk, log.logger(), metrics);
    st.ups = base::Unexpected(base::Error::New("sqlite: closed"));
    co_await syncFederation(base::Context(), syncer, st, *clk, log.logger(), metrics);
  };
  loop.Spawn(body());  // body outlives the task: the captures live in it
  loop.RunUntilIdle();
  ASSERT_EQ(syncer.synced.size(), 2u);  // the failed listing reaches no Sync
  EXPECT_EQ(syncer.synced[0], (std::vector<std::string>{"a", "b"}));
  std::string t = log.text();
  const std::string line = "\"msg\":\"federated upstreams not opened; their REGISTERs get 500\"";
  EXPECT_NE(t.find(line + ",\"err\":\"kamailio: upstream b: tenant: store: not found\""),
            std::string::npos)
      << t;
  EXPECT_NE(t.find(line + ",\"err\":\"sqlite: closed\""), std::string::npos) << t;
}

// A registry whose first Sync waits until released, as one that opens a slow source.
struct SlowSyncer final : FederationSyncer {
  std::vector<std::vector<std::string>> synced;
  base::Event release;
  bool holdFirst = true;
  asio::awaitable<base::Error> Sync(base::Context, std::vector<model::Upstream> ups) override {
    std::vector<std::string> ids;
    for (auto& u : ups) ids.push_back(u.ID);
    // The flag is cleared before the wait, so a second Sync that overlapped the first would not
    // block and would record its list ahead of it.
    if (std::exchange(holdFirst, false)) (void)co_await release.Wait(base::Context());
    // Recorded after the wait, so the order of entries is the order in which the syncs got past
    // it, not the order in which they began.
    synced.push_back(ids);
    co_return base::Error();
  }
};

TEST(Assembly, UpstreamChangesAreSyncedBeforeTheAnswerAndInTurn) {
  base::testing::Loop loop;
  auto clk = std::make_shared<clock::FakeClock>(loop.executor());
  telemetry::Registry reg;
  auto metrics = telemetry::NewMetrics(
      reg, [] { return 0.0; }, [] { return 0.0; });
  auto st = std::make_shared<FakeStore>();
  st->ups = std::vector<model::Upstream>{upstreamOf("a", "192.0.2.1")};
  auto syncer = std::make_shared<SlowSyncer>();
  int resets = 0;
  LogCapture log;
  auto hook = upstreamsChangedHook([&] { ++resets; }, syncer, st, clk, log.logger(), metrics);
  bool first = false, second = false;
  // Stands in for an API request: the flag turns true only when the hook has finished.
  auto change = [&](bool& answered) -> asio::awaitable<void> {
    co_await hook();
    answered = true;
  };
  loop.Spawn(change(first));
  loop.RunUntilIdle();
  EXPECT_EQ(resets, 1);
  EXPECT_FALSE(first);  // the API answers only once the sources are synchronised
  // A second change lists the upstreams only when the first sync is over, so the list it
  // applies, the latest, is the one that stays.
  st->ups = std::vector<model::Upstream>{upstreamOf("a", "192.0.2.1"), upstreamOf("b", "x.test")};
  loop.Spawn(change(second));
  loop.RunUntilIdle();
  // The second reset has already happened while the first sync is still held, so resetting the
  // allow-list does not wait for a turn.
  EXPECT_EQ(resets, 2);
  EXPECT_FALSE(second);
  // A single release lets both changes finish, since only the first Sync waits on it.
  syncer->release.Set();
  loop.RunUntilIdle();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  ASSERT_EQ(syncer->synced.size(), 2u);
  // With overlapping syncs the held one would record last and leave {"a"} here instead of {"a",
  // "b"}.
  EXPECT_EQ(syncer->synced.back(), (std::vector<std::string>{"a", "b"}));
}

TEST(Assembly, SmallMappings) {
  EXPECT_EQ(checkStep(base::Error()), "");
  // The step is found both on a bare CheckError and through a %w wrapper, whose "wrapped: " prefix
  // does not reach the result.
  EXPECT_EQ(checkStep(kamailio::NewCheckError("subscriber table")), "subscriber table");
  EXPECT_EQ(checkStep(base::Errorf("wrapped: %w", kamailio::NewCheckError("domain table"))),
            "domain table");
  EXPECT_EQ(checkStep(base::Error::New("dial tcp: refused")), "connect");
  EXPECT_EQ(managedRefreshPush(true), "on");
  EXPECT_EQ(managedRefreshPush(false), "off");
}

}  // namespace
}  // namespace zuv::server
