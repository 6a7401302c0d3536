/*
 * Exercises the metric handle by recording events through it and comparing the text that the
 * registry gathers, so names, labels, order and number format are checked together. The tests that
 * need series build their own Registry, which keeps counts from leaking between them. linesWith
 * narrows the text to the families or upstreams under test, so those tests don't depend on
 * unrelated families.
 */
#include "zuv/telemetry/metrics.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace zuv::telemetry {
namespace {

using namespace std::chrono_literals;

// Every line of the exposition that holds one of the given texts, in order.
std::string linesWith(const std::string& text, std::initializer_list<std::string_view> keys) {
  // getline strips the line end, so it is put back to let results compare with literal text. An
  // empty result means that no line matched.
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    for (auto k : keys) {
      if (line.find(k) != std::string::npos) {
        out += line + "\n";
        // A line that holds several keys is still added only once.
        break;
      }
    }
  }
  return out;
}

// Passing means that no method reads through the null state. A new method of Metrics needs a call
// here to be covered.
TEST(Metrics, AbsentDoesNothing) {
  Metrics m;
  EXPECT_FALSE(m);
  m.CountPanic();
  m.SetCertNotAfter(model::Time{});
  m.CountRegistration("ok");
  m.CountAuthFailure("wrong_password");
  m.CountAuthBan();
  m.CountBannedRegister();
  m.CountAuthFailureDropped();
  m.ObserveHold(1s, "answered");
  m.CountRefusedInvite("per_device");
  m.CountInviteOutcome("answered");
  m.CountAppRequest("INVITE", "ok");
  m.CountPush("apns", "call", "ok");
  m.ObservePushLatency("apns", 1s);
  m.SetPushQueueDepth("apns", "call", 1);
  m.CountPushQueueSkipped("apns", "call");
  m.CountDroppedPushEvents("queue_full", 1);
  m.CountUpstreamResponse("REGISTER", 200);
  m.ObserveUpstreamRegister(1s);
  m.CountPathMissing("u");
  m.SetUpstreamUp("u", true);
  m.CountKeepaliveFailure("u");
  m.CountUpstreamAuthFailure("u");
  m.ForgetUpstream("u");
  m.CountBearerVerification("u", "valid");
  m.CountBearerKeyFetchFailure("u");
  m.CountUserSourceLookup("u", "found");
  m.ObserveUserSourceLookup("u", 1s);
  m.SetKamailioDomains("u", 1);
  m.CountKamailioDomainLoadFailure("u");
  m.KeepUserSources({});
}

// The golden exposition right after start-up: pre-created series at 0, function series,
// no series yet for the other vectors.
TEST(Metrics, GoldenExposition) {
  Registry reg;
  // The callback reads this variable by reference during Gather, so it must outlive the last
  // scrape.
  int64_t bindings = 3;
  Metrics m = NewMetrics(
      reg, [&] { return bindings; }, [] { return 0; });
  RegisterAppConnectionGauges(
      reg, [](std::string_view t) { return t == "tls" ? 4 : 1; }, [] { return 2; });
  RegisterSIPLogDropped(reg, [] { return 0; });
  RegisterGatewayGauges(
      reg, [] { return 7; }, [](std::string_view p) { return p == "apns" ? 1 : 0; });

  m.CountRegistration("ok");
  m.CountRegistration("ok");
  // The 900 ms past the full second make the golden text fix how a fraction of a second is shown.
  m.SetCertNotAfter(model::Time(std::chrono::seconds(1798761599)) + 900ms);
  m.CountDroppedPushEvents("queue_full", 5);
  m.ObserveUpstreamRegister(40960ms);
  m.ObserveHold(1500ms, "answered");
  m.CountUpstreamResponse("REGISTER", 200);
  m.CountPush("fcm", "call", "ok");

  std::ifstream f(std::string(ZUV_TELEMETRY_TESTDATA) + "/metrics_golden.txt");
  std::stringstream want;
  want << f.rdbuf();
  // A missing or unreadable golden file leaves want empty. Stopping here reports that instead of a
  // difference over the whole text.
  ASSERT_FALSE(want.str().empty());
  // The whole text is compared, so a new family, a changed help text or another pre-created series
  // needs a new golden file.
  EXPECT_EQ(reg.Gather(), want.str());
}

TEST(Metrics, ResponseClasses) {
  Registry reg;
  Metrics m = NewMetrics(reg, nullptr, nullptr);
  // 99, 700, 0 and -1 lie outside 100 to 699 and make the 4 under "other"; 100 and 199 are the two
  // ends of "1xx". No 3xx or 5xx line is expected, because a class appears only once it is
  // counted.
  for (int code : {99, 700, 0, -1, 100, 199, 200, 404, 699})
    m.CountUpstreamResponse("OPTIONS", code);
  EXPECT_EQ(linesWith(reg.Gather(), {"zuv_upstream_requests_total{"}),
            "zuv_upstream_requests_total{class=\"1xx\",method=\"OPTIONS\"} 2\n"
            "zuv_upstream_requests_total{class=\"2xx\",method=\"OPTIONS\"} 1\n"
            "zuv_upstream_requests_total{class=\"4xx\",method=\"OPTIONS\"} 1\n"
            "zuv_upstream_requests_total{class=\"6xx\",method=\"OPTIONS\"} 1\n"
            "zuv_upstream_requests_total{class=\"other\",method=\"OPTIONS\"} 4\n");
}

TEST(Metrics, ForgetAndKeepUpstreams) {
  Registry reg;
  Metrics m = NewMetrics(reg, nullptr, nullptr);
  // Both upstreams get series in the same families, so deleting one upstream's series can be
  // checked against the other's.
  for (std::string u : {"A", "B"}) {
    m.CountUserSourceLookup(u, "found");
    m.CountUserSourceLookup(u, "missing");
    m.ObserveUserSourceLookup(u, 20ms);
    m.SetKamailioDomains(u, 2);
    m.CountKamailioDomainLoadFailure(u);
    m.SetUpstreamUp(u, true);
    m.CountKeepaliveFailure(u);
    m.CountPathMissing(u);
    m.CountBearerVerification(u, "valid");
  }
  // Only the bearer family saw C: KeepUserSources never touches it.
  m.CountBearerVerification("C", "valid");

  std::initializer_list<std::string_view> keys = {"upstream=\"A\"", "upstream=\"B\"",
                                                  "upstream=\"C\""};
  std::string before = linesWith(reg.Gather(), keys);

  m.KeepUserSources({"A"});
  std::string after = linesWith(reg.Gather(), keys);
  // Each family must lose B and still show A, which catches both a missed family and a deletion
  // that is too wide.
  for (std::string_view fam : {"zuv_user_source_lookups_total", "zuv_user_source_lookup_seconds",
                               "zuv_kamailio_domains", "zuv_kamailio_domain_load_failures_total"}) {
    std::string gone = linesWith(after, {fam});
    EXPECT_EQ(gone.find("upstream=\"B\""), std::string::npos) << gone;
    EXPECT_NE(gone.find("upstream=\"A\""), std::string::npos) << fam;
  }
  // The families outside the user-source group must be equal line for line, C included.
  EXPECT_EQ(linesWith(after, {"zuv_upstream_up", "zuv_bearer", "path_missing", "keepalive"}),
            linesWith(before, {"zuv_upstream_up", "zuv_bearer", "path_missing", "keepalive"}));
  // A second call with the same list must change nothing.
  m.KeepUserSources({"A"});
  EXPECT_EQ(linesWith(reg.Gather(), keys), after);

  m.ForgetUpstream("A");
  std::string forgot = linesWith(reg.Gather(), {"upstream=\"A\""});
  // Only these two families lose A; the next check shows that its path-missing count stays.
  EXPECT_EQ(linesWith(forgot, {"zuv_upstream_up", "keepalive_failures"}), "");
  EXPECT_NE(linesWith(forgot, {"path_missing"}), "");
}

TEST(Metrics, HandlerServesText) {
  Registry reg;
  // The returned handle is dropped at once, yet the series are still served below, because the
  // registry shares ownership of its collectors.
  NewMetrics(
      reg, [] { return 1; }, [] { return 0; });
  HTTPResponse r = MetricsHandler(reg)();
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.ContentType, "text/plain; version=0.0.4; charset=utf-8");
  // The leading line break ties the match to the start of a line, past the HELP and TYPE lines,
  // and the trailing one rules out values such as 10.
  EXPECT_NE(r.Body.find("\nzuv_bindings 1\n"), std::string::npos);
}

}  // namespace
}  // namespace zuv::telemetry
