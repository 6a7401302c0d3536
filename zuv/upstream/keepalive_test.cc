/*
 * Drives the keepalive on a fake clock and a hand-run event loop, so that every scan happens at a
 * known second. Most tests use Rig, which scripts the listing and the probe answers and notes each
 * probe as id and second; the others run the real OPTIONS probe against a fake core. A test starts
 * the loop, advances the clock in steps, letting the loop go idle around each, and then checks
 * metrics, log lines and probe times.
 */
#include "zuv/upstream/keepalive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/async/testing.h"
#include "base/fmt.h"
#include "zuv/clock/fake.h"
#include "zuv/kamailio/testdata/helpers.h"
#include "zuv/telemetry/metrics.h"
#include "zuv/telemetry/registry.h"
#include "zuv/upstream/testdata/fake_core.h"

namespace zuv::upstream {
namespace {

namespace sip = lumek::sip;
using namespace std::chrono_literals;
using kamailio::testing::Capture;
using testing::FakeCore;
using testing::Reply;
using testing::Script;

// The host is built from the ID, so a log line's host shows which upstream it came from. An
// interval of 0 turns the keepalive off.
model::Upstream upstreamOf(std::string id, int64_t every) {
  model::Upstream up;
  up.ID = std::move(id);
  up.Host = "pbx-" + up.ID + ".example.com";
  up.Port = 5060;
  up.Transport = model::Transport::kUDP;
  up.KeepaliveSeconds = every;
  return up;
}

// The lines of the exposition that name the upstream's two keepalive series.
std::string seriesOf(const telemetry::Registry& reg, const std::string& id) {
  std::istringstream in(reg.Gather());
  std::string out, line;
  while (std::getline(in, line)) {
    if (line.find("upstream=\"" + id + "\"") == std::string::npos) continue;
    if (line.rfind("zuv_upstream_up", 0) == 0 ||
        line.rfind("zuv_upstream_keepalive_failures_total", 0) == 0) {
      out += line + "\n";
    }
  }
  return out;
}

// Upstreams due in the same scan come out of an unordered map and run on separate strands, so
// their order is not fixed and the tests compare sorted lists.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A keepalive on a fake clock, with a scripted list and probe.
struct Rig {
  base::testing::Loop loop;
  std::shared_ptr<clock::FakeClock> clk = std::make_shared<clock::FakeClock>(loop.executor());
  telemetry::Registry reg;
  telemetry::Metrics metrics = telemetry::NewMetrics(reg, nullptr, nullptr);
  Capture logs;
  std::vector<model::Upstream> upstreams;
  base::Error listErr;
  int lists = 0;
  // An upstream whose queue is empty or absent answers, so a test lists outcomes only as far as
  // they matter.
  std::map<std::string, std::deque<bool>> answers;  // per upstream: answered or not, in turn
  std::vector<std::string> probed;                  // "<id>@<seconds since start>"
  bool hang = false;  // a probe waits for its context's end, as one without an answer does
  // Needs clk, which is declared above it and so is initialised first.
  clock::Time start = clk->Now();
  base::Event stopped;
  std::shared_ptr<Keepalive> ka;
  base::CancelFunc cancel;

  Rig() {
    ka = NewKeepalive(
        {.List = [this](base::Context)
             -> boost::asio::awaitable<base::Result<std::vector<model::Upstream>>> {
           ++lists;
           // Tested at each call, so a test can make the listing fail and recover while the
           // keepalive runs.
           if (listErr) co_return base::Unexpected(listErr);
           co_return upstreams;
         },
         .Clock = clk,
         .Logger = logs.Logger(),
         .Metrics = metrics,
         .Probe = [this](base::Context ctx,
                         model::Upstream up) -> boost::asio::awaitable<base::Error> {
           auto s = std::chrono::duration_cast<std::chrono::seconds>(clk->Now() - start);
           probed.push_back(up.ID + "@" + std::to_string(s.count()));
           if (hang) {
             (void)co_await ctx.Done().Wait(base::Context());
             co_return base::Errorf("upstream: options: %w", ctx.Err());
           }
           auto& q = answers[up.ID];
           bool ok = q.empty() ? true : q.front();
           if (!q.empty()) q.pop_front();
           co_return ok ? base::Error() : base::Error::New("upstream: options: no response");
         }});
  }
  // Must be called in each test that makes a Rig: the destructor uses the cancel function stored
  // here and expects stopped to be set. The first scan, at second 0, has finished when this
  // returns, unless its probe hangs.
  void run() {
    auto [ctx, c] = base::WithCancel(base::Context());
    cancel = std::move(c);
    loop.Spawn([](std::shared_ptr<Keepalive> ka, base::Context ctx,
                  base::Event done) -> boost::asio::awaitable<void> {
      co_await ka->Run(ctx);
      done.Set();
    }(ka, ctx, stopped));
    loop.RunUntilIdle();
  }
  // Advances one scan's beat (1 s) n times.
  void beats(int n) {
    // The clock moves second by second because the next timer is made only after a scan has
    // finished. One leap of 30 s would fire one timer and give one scan instead of 30.
    for (int i = 0; i < n; ++i) {
      clk->Advance(1s);
      loop.RunUntilIdle();
    }
  }
  // Ending the context and draining the loop lets Run return while the members it uses still
  // exist.
  ~Rig() {
    cancel();
    loop.RunUntilIdle();
    EXPECT_TRUE(stopped.IsSet()) << "Run returned once its context ended";
  }
};

TEST(Keepalive, DownAfterThreeMissesUpAtTheNextAnswer) {
  Rig r;
  r.upstreams = {upstreamOf("A", 1), upstreamOf("Z", 0)};
  // One outcome per second from 0 to 7: two misses, an answer, four misses, an answer. The first
  // two misses are below the limit and the answer at 2 resets the count, so the upstream goes down
  // at second 5, the third miss of the second row.
  r.answers["A"] = {false, false, true, false, false, false, false, true};
  r.run();  // scan 1: A misses once
  r.beats(1);
  EXPECT_EQ(seriesOf(r.reg, "A"), "zuv_upstream_keepalive_failures_total{upstream=\"A\"} 2\n")
      << "no gauge before the upstream answered once or went down";
  r.beats(1);  // answers: up, without a log line
  EXPECT_EQ(seriesOf(r.reg, "A"),
            "zuv_upstream_keepalive_failures_total{upstream=\"A\"} 2\n"
            "zuv_upstream_up{upstream=\"A\"} 1\n");
  r.beats(3);  // three misses in a row
  EXPECT_NE(seriesOf(r.reg, "A").find("zuv_upstream_up{upstream=\"A\"} 0"), std::string::npos);
  auto down = r.logs.With("upstream unreachable");
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].attrs["upstream"], "A");
  EXPECT_EQ(down[0].attrs["host"], "pbx-A.example.com");
  EXPECT_EQ(down[0].attrs["err"], "upstream: options: no response");
  r.beats(1);  // a fourth miss only counts
  EXPECT_EQ(r.logs.With("upstream unreachable").size(), 1u);
  // Two misses before the first answer and four after it make 6: the counter is not reset by an
  // answer, unlike the row of misses.
  EXPECT_NE(seriesOf(r.reg, "A").find("failures_total{upstream=\"A\"} 6"), std::string::npos);
  r.beats(1);
  EXPECT_EQ(r.logs.With("upstream reachable").size(), 1u);
  EXPECT_NE(seriesOf(r.reg, "A").find("zuv_upstream_up{upstream=\"A\"} 1"), std::string::npos);
  // One warning and one recovery; the first answer at second 2 left no line.
  EXPECT_EQ(r.logs.Lines().size(), 2u);
  EXPECT_EQ(seriesOf(r.reg, "Z"), "") << "an upstream without keepalive has no series";
  for (auto& p : r.probed) EXPECT_EQ(p.rfind("A@", 0), 0u) << p;
  EXPECT_EQ(r.probed.size(), 8u);
}

TEST(Keepalive, AProbeCutShortByTheShutDownIsNoMiss) {
  Rig r;
  r.upstreams = {upstreamOf("A", 1)};
  // Two misses bring the upstream one short of the limit, so a third one counted by mistake would
  // show both in the counter and as a warning.
  r.answers["A"] = {false, false};
  r.run();
  r.beats(1);  // two misses
  r.hang = true;
  r.beats(1);  // the third probe waits, and the gateway stops meanwhile
  r.cancel();
  // The hanging probe now sees its context end and returns an error, which must leave the counter
  // at 2.
  r.loop.RunUntilIdle();
  EXPECT_TRUE(r.stopped.IsSet());
  EXPECT_EQ(r.logs.With("upstream unreachable").size(), 0u);
  EXPECT_EQ(seriesOf(r.reg, "A"), "zuv_upstream_keepalive_failures_total{upstream=\"A\"} 2\n");
}

TEST(Keepalive, IntervalsListingAndForgetting) {
  Rig r;
  r.upstreams = {upstreamOf("A", 30)};
  r.run();
  r.beats(29);
  EXPECT_EQ(r.probed, std::vector<std::string>{"A@0"});
  EXPECT_EQ(r.lists, 1) << "listed at most every 30 s";
  // Added at second 29, between listings, so it is noticed only by the listing at second 30 and
  // probed in that same scan.
  r.upstreams.push_back(upstreamOf("B", 10));
  r.beats(1);  // 30 s: listed again, A due again, B new
  EXPECT_EQ(sorted(r.probed), (std::vector<std::string>{"A@0", "A@30", "B@30"}));
  EXPECT_EQ(r.lists, 2);
  EXPECT_NE(seriesOf(r.reg, "A"), "");

  // A listing that fails when due is tried and logged at every scan, and keeps what was known.
  r.listErr = base::Error::New("store: closed");
  // Seconds 31 to 60. The listing of second 30 is good until 60, so the failing one is called once
  // here; seconds 61 and 62 then add one warning each.
  r.beats(30);
  EXPECT_EQ(r.logs.With("keepalive upstreams not listed").size(), 1u);
  r.beats(2);
  EXPECT_EQ(r.logs.With("keepalive upstreams not listed").size(), 3u);
  EXPECT_EQ(r.logs.With("keepalive upstreams not listed")[0].attrs["err"], "store: closed");
  // A at 60 and B at 60 are probed in the very scan whose listing failed, from the state kept in
  // memory.
  EXPECT_EQ(sorted(r.probed),
            (std::vector<std::string>{"A@0", "A@30", "A@60", "B@30", "B@40", "B@50", "B@60"}));

  // An upstream deleted (or its keepalive turned off) loses its state and its series.
  r.listErr = base::Error();
  r.upstreams = {upstreamOf("B", 0)};
  // Second 63: since no listing has succeeded since second 30, this scan lists again and drops
  // both, A for being absent and B for its interval of 0.
  r.beats(1);
  EXPECT_EQ(seriesOf(r.reg, "A"), "");
  EXPECT_EQ(seriesOf(r.reg, "B"), "");
  // Runs to second 103, past another listing at 93, to show that nothing is probed any more.
  r.beats(40);
  EXPECT_EQ(r.probed.size(), 7u);
}

TEST(Keepalive, SilentPBXThroughTheOptionsProbe) {
  base::testing::Loop loop;
  auto clk = std::make_shared<clock::FakeClock>(loop.executor());
  telemetry::Registry reg;
  Capture logs;
  auto core = std::make_shared<FakeCore>();
  bool answering = false;
  core->answer = [&](const sip::Request& req) {
    // A 100 is provisional and is passed over, so the silent case lasts until the probe's own
    // limit. A script built from the request is needed because each reply belongs to it.
    return answering ? Script{{Reply(req, 405)}} : Script{{Reply(req, 100)}};
  };
  auto up = upstreamOf("A", 10);
  auto ka =
      NewKeepalive({.List = [up](base::Context)
                        -> boost::asio::awaitable<base::Result<std::vector<model::Upstream>>> {
                      co_return std::vector<model::Upstream>{up};
                    },
                    .Clock = clk,
                    .Logger = logs.Logger(),
                    .Metrics = telemetry::NewMetrics(reg, nullptr, nullptr),
                    .Probe = OptionsProbe(clk, core)});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  loop.Spawn(ka->Run(ctx));
  // Probes at 0, 10 and 20 s, each given up after 5 s.
  for (int s = 0; s < 25; ++s) {
    // The loop runs before the clock moves, so that the first probe is sent at second 0 and its
    // limit falls at second 5.
    loop.RunUntilIdle();
    clk->Advance(1s);
  }
  // Lets the third probe's limit, reached at second 25, take effect: that is the third miss.
  loop.RunUntilIdle();
  EXPECT_EQ(core->sent.size(), 3u);
  EXPECT_NE(seriesOf(reg, "A").find("zuv_upstream_up{upstream=\"A\"} 0"), std::string::npos)
      << seriesOf(reg, "A");
  auto down = logs.With("upstream unreachable");
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].attrs["err"], "upstream: options: context deadline exceeded");
  answering = true;  // a 405 is an answer
  // Seconds 26 to 31. The probe claimed at 20 makes the next one due at 30, so the fourth request
  // is sent and answered within this loop.
  for (int s = 25; s < 31; ++s) {
    clk->Advance(1s);
    loop.RunUntilIdle();
  }
  EXPECT_EQ(core->sent.size(), 4u);
  EXPECT_NE(seriesOf(reg, "A").find("zuv_upstream_up{upstream=\"A\"} 1"), std::string::npos);
  EXPECT_EQ(logs.With("upstream reachable").size(), 1u);
  // Holds for the probes given up as well as for the answered one.
  for (auto& tx : core->txs) EXPECT_TRUE(tx->terminated);
  cancel();
}

TEST(OptionsProbe, AnyFinalAnswerIsAlive) {
  struct Case {
    std::string name;
    base::Error relayErr;
    Script script;
    std::string want;
  };
  auto core = std::make_shared<FakeCore>();
  std::vector<Case> cases = {
      {"404", {}, {}, ""},
      {"relay fails", base::Error::New("no route"), {}, "upstream: send options: no route"},
      {"only 100 Trying", {}, {}, "upstream: options: context deadline exceeded"},
      {"time-out",
       {},
       {.end = true, .endErr = base::Error::New("transaction timeout")},
       "upstream: options: transaction timeout"},
      {"ended without an answer", {}, {.end = true}, "upstream: options: no response"},
  };
  for (auto& c : cases) {
    // Each case gets its own loop, clock and core, so neither time nor sent requests carry over.
    base::testing::Loop loop;
    auto clk = std::make_shared<clock::FakeClock>(loop.executor());
    auto core = std::make_shared<FakeCore>();
    core->relayErr = c.relayErr;
    core->answer = [&](const sip::Request& req) {
      if (c.name == "404") return Script{{Reply(req, 100), Reply(req, 404)}};
      if (c.name == "only 100 Trying") return Script{{Reply(req, 100)}};
      return c.script;
    };
    auto probe = OptionsProbe(clk, core);
    std::optional<base::Error> got;
    auto up = upstreamOf("A", 30);
    // TCP and an IPv6 host together check the transport parameter and the brackets around the
    // address, both in the URIs and in the destination.
    up.Transport = model::Transport::kTCP;
    up.Host = "2001:db8::7";
    loop.Spawn([](ProbeFunc probe, model::Upstream up,
                  std::optional<base::Error>& got) -> boost::asio::awaitable<void> {
      got = co_await probe(base::Context(), up);
    }(probe, up, got));
    loop.RunUntilIdle();
    // Reaches the 5 s limit, which only the 100 Trying case needs; the other probes have returned
    // by then.
    clk->Advance(5s);
    loop.RunUntilIdle();
    ASSERT_TRUE(got) << c.name;
    // An empty text stands for no error, that is, for an upstream that answered.
    EXPECT_EQ(got->Text(), c.want) << c.name;
    // When the relay fails there is no transaction to look at.
    if (c.relayErr) continue;
    EXPECT_TRUE(core->txs.at(0)->terminated) << c.name;
    const auto& req = *core->sent.at(0);
    EXPECT_EQ(req.StartLine(), "OPTIONS sip:[2001:db8::7]:5060;transport=tcp SIP/2.0");
    EXPECT_EQ(req.To()->Value(), "<sip:[2001:db8::7]:5060;transport=tcp>");
    EXPECT_EQ(req.From()->Address.String(), "sip:zuv@gw.example.net");
    EXPECT_EQ(core->dests.at(0), "[2001:db8::7]:5060 TCP");
  }
}

}  // namespace
}  // namespace zuv::upstream
