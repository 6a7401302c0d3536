// The sender against a fake FCM service and token endpoint (testdata/fcm_server.py).

#include "zuv/push/fcm/fcm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/async/group.h"
#include "base/async/spawn.h"
#include "base/async/testing.h"
#include "base/http/testing.h"
#include "zuv/clock/fake.h"
#include "zuv/push/fcm/test_keys.h"

#ifndef FCM_TESTDATA
#error "define FCM_TESTDATA as the path of zuv/push/fcm/testdata"
#endif

namespace zuv::fcm {
namespace {

using namespace std::chrono_literals;
namespace t = base::http::testing;
using boost::asio::awaitable;
using model::EventType;

// One fake server serves the whole suite and its event log keeps growing, so a test looks only at
// what came after mark_. The tests mostly steer the fake by the account's e-mail or the
// registration token. Each test makes its own sender, so no cached token or failure passes from
// one test to the next.
class FCMTest : public t::ServerTest {
 protected:
  static void SetUpTestSuite() {
    StartServer(std::string(FCM_TESTDATA) + "/fcm_server.py", false);
    // creds writes into this directory, so it has to exist before the first test.
    std::filesystem::create_directory(dir_->path() / "keys");
  }
  void SetUp() override {
    ASSERT_NE(srv_, nullptr) << "the fake FCM service (testdata/fcm_server.py) did not start: "
                                "it needs /usr/bin/python3 with python3-h2 and "
                                "python3-cryptography (scripts/install-deps)";
    // Built the way New builds its own client, but with the certificate file of the test CA.
    auto c = base::http::NewClient(push::NewTransport(ca_->CertFile));
    ASSERT_TRUE(c) << c.error().Text();
    client_.emplace(*c);
    // Taken anew for each test, to leave out the events of earlier ones.
    mark_ = srv_->Mark();
  }

  // Credentials of a service account whose public key the fake knows.
  static push::Credentials creds(const std::string& email, const std::string& keyPEM = "") {
    const auto& k = testing::TestKey();
    // The file is named after the account and must be there before its first token request. All
    // accounts share one key pair, so only the name differs.
    t::WriteFile(dir_->File("keys/" + email + ".pem"), k.Public);
    return {.FCMProject = "my-proj",
            .FCMServiceAccountJSON =
                testing::ServiceAccountJSON(email, keyPEM.empty() ? k.PKCS8 : keyPEM)};
  }

  std::shared_ptr<Sender> sender(std::shared_ptr<clock::Clock> clk, std::string tokenURL = "") {
    if (tokenURL.empty()) tokenURL = srv_->URL() + "/token";
    // The trailing "/" is deliberate: New has to cut it, or the path checked in the first test
    // would begin with two. The null source puts the sender's own token source to the test.
    auto s = New(*client_, srv_->URL() + "/", tokenURL, nullptr, std::move(clk));
    EXPECT_TRUE(s);
    return *s;
  }

  // The events of one kind since mark_, in the order of the log.
  std::vector<nlohmann::json> events(const std::string& ev) const {
    std::vector<nlohmann::json> out;
    for (auto& e : srv_->EventsSince(mark_)) {
      if (e.value("ev", "") == ev) out.push_back(e);
    }
    return out;
  }
  // Counted by issuer, so that only the given account's requests are seen. The comparison adds 0
  // or 1.
  size_t tokenRequests(const std::string& iss) const {
    size_t n = 0;
    for (auto& e : events("token")) n += e.value("iss", "") == iss;
    return n;
  }

  std::optional<base::http::Client> client_;
  // A position in the fake's log; a test may move it forward to count each round by itself.
  size_t mark_ = 0;
};

// Runs once for each form of the same RSA key. A new sender and a new e-mail in each round make it
// fetch a token of its own.
TEST_F(FCMTest, SendsTheExactBodyWithAVerifiedToken) {
  const auto& k = testing::TestKey();
  for (const auto& [name, pem] : {std::pair{"pkcs8", k.PKCS8}, std::pair{"pkcs1", k.PKCS1}}) {
    // Without this the second round would also count the first round's token request and push.
    mark_ = srv_->Mark();
    std::string email = std::string(name) + "@proj.iam.example";
    base::testing::RunCoro([&]() -> awaitable<void> {
      auto clk = std::make_shared<clock::FakeClock>(co_await boost::asio::this_coro::executor);
      auto s = sender(clk);
      // The fake clock stands still, so an expiry 90 s ahead gives exactly the ttl "90s" in the
      // body below.
      push::Event e{.Type = EventType::kCall,
                    .CallID = "c1",
                    .FromURI = "sip:alice@example.com",
                    .FromDisplay = "Alice <&>",
                    .ToAOR = "sip:bob@example.com",
                    .CallStr = "cs",
                    .Expires = clk->Now().Wall() + 90s};
      push::Result r =
          co_await s->Send(base::Background(), creds(email, pem), {.CallToken = "dev1"}, e);
      EXPECT_FALSE(r.Err) << r.Err.Text();
      EXPECT_EQ(r.StatusCode, 200);
      EXPECT_EQ(r.PushType, "data");
    }());
    auto tokens = events("token");
    ASSERT_EQ(tokens.size(), 1u) << name;
    EXPECT_EQ(tokens[0]["check"], "ok") << name;  // signature, grant type, aud, scope
    EXPECT_EQ(tokens[0]["ctype"], "application/x-www-form-urlencoded");
    auto sends = events("send");
    ASSERT_EQ(sends.size(), 1u) << name;
    EXPECT_EQ(sends[0]["path"], "/v1/projects/my-proj/messages:send");
    EXPECT_EQ(sends[0]["ctype"], "application/json");
    EXPECT_TRUE(sends[0]["auth"].get<std::string>().starts_with("Bearer tok-"));
    // Compared as text and not as parsed JSON, so that the order of the members and the escaping
    // of "<", "&" and ">" are checked as well.
    EXPECT_EQ(sends[0]["body"],
              R"({"message":{"token":"dev1","android":{"priority":"HIGH","ttl":"90s"},)"
              R"("data":{"call_id":"c1","call_str":"cs","from_display":"Alice \u003c\u0026\u003e",)"
              R"("from_uri":"sip:alice@example.com","to_aor":"sip:bob@example.com",)"
              R"("zuv_event":"call"}}})");
  }
}

// The pushes start on four threads with no token cached. Some may join the running fetch and late
// ones may find its token in the cache; either way the endpoint must see one request.
TEST_F(FCMTest, TwentyConcurrentPushesMakeOneTokenRequest) {
  const std::string email = "burst@proj.iam.example";
  std::atomic<int> ok{0};
  base::testing::RunCoro(
      [&]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto clk = std::make_shared<clock::FakeClock>(ex);
        auto s = sender(clk);
        auto c = creds(email);
        base::WaitGroup wg;
        // Added before the first spawn, so that Wait cannot end while pushes are still being
        // started.
        wg.Add(20);
        for (int i = 0; i < 20; ++i) {
          // The lambda captures nothing: the closure is a temporary that is gone while its
          // coroutine still runs, whereas parameters live in the coroutine's frame. wg and ok may
          // be references because the outer coroutine waits for all twenty.
          base::Spawn(ex,
                      [](std::shared_ptr<Sender> s, push::Credentials c, base::WaitGroup& wg,
                         std::atomic<int>& ok) -> awaitable<void> {
                        push::Result r =
                            co_await s->Send(base::Background(), c, {.CallToken = "dev"},
                                             {.Type = EventType::kTest});
                        if (!r.Err) ++ok;
                        wg.Done();
                      }(s, c, wg, ok));
        }
        EXPECT_FALSE(co_await wg.Wait(base::Background()));
      }(),
      {.threads = 4});
  EXPECT_EQ(ok.load(), 20);
  EXPECT_EQ(tokenRequests(email), 1u);
  EXPECT_EQ(events("send").size(), 20u);
}

// Two pushes share one slow fetch and the first gives up after 50 ms. The fetch must go on, serve
// the other push and stay the only request, whichever of the two began it.
TEST_F(FCMTest, AWaiterWhoseContextEndsLeavesTheFetchToTheOthers) {
  const std::string email = "slow@proj.iam.example";  // the fake answers after 500 ms
  std::string impatient, patient;
  bool transport = false;
  base::testing::RunCoro(
      [&]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto clk = std::make_shared<clock::FakeClock>(ex);
        auto s = sender(clk);
        auto c = creds(email);
        push::Target target{.CallToken = "dev"};
        push::Event ev{.Type = EventType::kCall};
        base::WaitGroup wg;
        wg.Add(2);
        // This closure captures by reference and is a named local, so it and what it refers to
        // stay alive until wg.Wait returns.
        auto one = [&](base::Context ctx, std::string& out) -> awaitable<void> {
          push::Result r = co_await s->Send(ctx, c, target, ev);
          out = r.Err.Text();
          // Both pushes run this code; the address of out tells which one it is.
          if (&out == &impatient) transport = base::As<push::TransportError>(r.Err) != nullptr;
          wg.Done();
        };
        // This takes no clock, so it runs in real time: 50 ms against the fake's 500 ms. The
        // sender's own clock stands still throughout.
        auto [ctx, cancel] = base::WithTimeout(base::Background(), 50ms);
        base::Spawn(ex, one(ctx, impatient));
        base::Spawn(ex, one(base::Background(), patient));
        EXPECT_FALSE(co_await wg.Wait(base::Background()));
      }(),
      {.threads = 2});
  // The push's own deadline, reported as a transport failure with the same prefix as a failed
  // fetch.
  EXPECT_EQ(impatient, "fcm: access token: context deadline exceeded");
  EXPECT_TRUE(transport);
  EXPECT_EQ(patient, "");
  EXPECT_EQ(tokenRequests(email), 1u);
}

// Moves the fake clock across the 2 s for which a failed fetch answers, and counts the requests
// that reach the token endpoint.
TEST_F(FCMTest, ARefusedTokenIsAnsweredFromTheMemoFor2s) {
  const std::string email = "refuse@proj.iam.example";
  base::testing::RunCoro([&]() -> awaitable<void> {
    auto clk = std::make_shared<clock::FakeClock>(co_await boost::asio::this_coro::executor);
    auto s = sender(clk);
    auto c = creds(email);
    // Send keeps references to its arguments: they outlive each call.
    push::Target target{.CallToken = "dev"};
    push::Event ev{.Type = EventType::kCall};
    // Gives a fresh awaitable at each call, since one can be awaited only once.
    auto push = [&]() { return s->Send(base::Background(), c, target, ev); };
    push::Result r = co_await push();
    EXPECT_EQ(r.Err.Text(), "fcm: access token: status 400");
    EXPECT_EQ(base::As<push::TransportError>(r.Err), nullptr);  // the breaker ignores it
    // No push request was made, so there is no status of FCM to report; the 400 stands only in the
    // text.
    EXPECT_EQ(r.StatusCode, 0);
    EXPECT_EQ(tokenRequests(email), 1u);
    // 1 s after the failure the memo still answers: same text, no new request.
    clk->Advance(1s);
    r = co_await push();
    EXPECT_EQ(r.Err.Text(), "fcm: access token: status 400");
    EXPECT_EQ(tokenRequests(email), 1u);
    // 3 s after the first failure the memo is over, so the endpoint is asked again and refuses
    // again.
    clk->Advance(2s);
    r = co_await push();
    EXPECT_EQ(r.Err.Text(), "fcm: access token: status 400");
    EXPECT_EQ(tokenRequests(email), 2u);
  }());
  EXPECT_TRUE(events("send").empty());
}

// Covers the ways a fetch can fail and which of them the breaker counts: a 503, an unusable answer
// and no answer are transport failures, while a 400 is not.
TEST_F(FCMTest, TokenFailuresNeverEchoTheEndpointsBody) {
  struct Case {
    // Only the start of the text is compared, as what follows for a failed connection is the
    // client's wording. An empty tokenURL stands for the fake's own.
    std::string email, tokenURL, wantPrefix;
    bool transport;
  } cases[] = {
      {"down@proj.iam.example", "", "fcm: access token: status 503", true},
      {"garbage@proj.iam.example", "", "fcm: access token: oauth2: cannot fetch token", true},
      {"refuse@other.iam.example", "", "fcm: access token: status 400", false},
      // A closed port: no answer at all.
      {"nobody@proj.iam.example", "https://127.0.0.1:9/token", "fcm: access token: ", true},
  };
  for (const auto& c : cases) {
    base::testing::RunCoro([&]() -> awaitable<void> {
      // A new clock and sender for each case, so that no source or failure is carried over.
      auto clk = std::make_shared<clock::FakeClock>(co_await boost::asio::this_coro::executor);
      auto s = sender(clk, c.tokenURL);
      push::Result r = co_await s->Send(base::Background(), creds(c.email), {.CallToken = "dev"},
                                        {.Type = EventType::kCall});
      EXPECT_TRUE(r.Err.Text().starts_with(c.wantPrefix)) << c.email << ": " << r.Err.Text();
      // The error may name the status or the kind of fault, but must hold nothing of the
      // endpoint's text.
      EXPECT_EQ(r.Err.Text().find("SECRET"), std::string::npos) << r.Err.Text();
      EXPECT_EQ(base::As<push::TransportError>(r.Err) != nullptr, c.transport) << c.email;
    }());
  }
}

// Checks both sides of the 10 s margin with three pushes and counts the token requests between
// them.
TEST_F(FCMTest, TheTokenIsUsedUntil10sBeforeItsExpiry) {
  const std::string email = "short@proj.iam.example";  // the fake's tokens last 60 s
  base::testing::RunCoro([&]() -> awaitable<void> {
    auto clk = std::make_shared<clock::FakeClock>(co_await boost::asio::this_coro::executor);
    auto s = sender(clk);
    auto c = creds(email);
    // Send keeps references to its arguments: they outlive each call.
    push::Target target{.CallToken = "dev"};
    push::Event ev{.Type = EventType::kCall};
    auto push = [&]() { return s->Send(base::Background(), c, target, ev); };
    EXPECT_FALSE((co_await push()).Err);
    // 49 + 10 is 59, still below 60: the cached token is used.
    clk->Advance(49s);
    EXPECT_FALSE((co_await push()).Err);
    EXPECT_EQ(tokenRequests(email), 1u);
    // At 51 s the sum is 61, past the expiry, so a new token is fetched although the old one would
    // last another 9 s.
    clk->Advance(2s);
    EXPECT_FALSE((co_await push()).Err);
    EXPECT_EQ(tokenRequests(email), 2u);
  }());
  auto sends = events("send");
  ASSERT_EQ(sends.size(), 3u);
  // The headers show what the counts cannot: the second push really sent the first token, and the
  // third a different one.
  EXPECT_EQ(sends[0]["auth"], sends[1]["auth"]);
  EXPECT_NE(sends[1]["auth"], sends[2]["auth"]);
}

// The registration token picks the fake's answer. "badtoken" and "badfield" both give 400 and only
// one is dead, so the status alone cannot decide: the body must be read as well.
TEST_F(FCMTest, AnswersAreMapped) {
  struct Case {
    std::string token;
    int status;
    push::TokenKind dead;
    std::chrono::nanoseconds retryAfter;
  } cases[] = {
      {"unregistered", 404, push::TokenKind::TokenCall, 0s},
      {"badtoken", 400, push::TokenKind::TokenCall, 0s},
      {"badfield", 400, push::TokenKind::TokenNone, 0s},
      {"busy", 503, push::TokenKind::TokenNone, 7s},
  };
  base::testing::RunCoro([&]() -> awaitable<void> {
    auto clk = std::make_shared<clock::FakeClock>(co_await boost::asio::this_coro::executor);
    auto s = sender(clk);
    auto c = creds("answers@proj.iam.example");
    // One sender and one account for all cases: the answer to a push does not affect the cached
    // access token.
    for (const auto& k : cases) {
      push::Result r = co_await s->Send(base::Background(), c, {.CallToken = k.token},
                                        {.Type = EventType::kCall});
      EXPECT_EQ(r.StatusCode, k.status) << k.token;
      EXPECT_EQ(r.Err.Text(), "fcm: " + std::to_string(k.status)) << k.token;
      EXPECT_EQ(r.DeadToken, k.dead) << k.token;
      // Only the 503 brings a waiting time, 7 s; for the others the field must stay at zero.
      EXPECT_EQ(r.RetryAfter, k.retryAfter) << k.token;
      EXPECT_EQ(r.PushType, "data");
    }
  }());
}

// 1200 "<" in four fields would be 7200 bytes once escaped. The first push must still succeed by
// giving up those fields, while the second is too long even without them.
TEST_F(FCMTest, OversizedCallerFieldsAreDroppedOnce) {
  base::testing::RunCoro([&]() -> awaitable<void> {
    auto clk = std::make_shared<clock::FakeClock>(co_await boost::asio::this_coro::executor);
    auto s = sender(clk);
    // Each "<" is six bytes once escaped: the trimmed fields still pass 4096 bytes.
    push::Event e{.Type = EventType::kMissed,
                  .CallID = "c9",
                  .FromURI = std::string(300, '<'),
                  .FromDisplay = std::string(300, '<'),
                  .ToAOR = std::string(300, '<'),
                  .CallStr = std::string(300, '<')};
    push::Result r = co_await s->Send(base::Background(), creds("big@proj.iam.example"),
                                      {.CallToken = "dev"}, e);
    EXPECT_FALSE(r.Err) << r.Err.Text();
    // Without caller fields the ids alone can still be too many.
    e.CallID = std::string(5000, 'x');
    r = co_await s->Send(base::Background(), creds("big@proj.iam.example"), {.CallToken = "dev"},
                         e);
    // The second try fails as well, and the caller can still recognise the limit by its error
    // value.
    EXPECT_TRUE(base::Is(r.Err, errOverLimit)) << r.Err.Text();
  }());
  auto sends = events("send");
  // Only the first push was sent: the one over the limit ended before any request.
  ASSERT_EQ(sends.size(), 1u);
  // The dropped fields stay in the data as empty strings, while the call id and the event are
  // kept.
  EXPECT_EQ(sends[0]["body"],
            R"({"message":{"token":"dev","android":{"priority":"HIGH","ttl":"3600s"},)"
            R"("data":{"call_id":"c9","call_str":"","from_display":"","from_uri":"","to_aor":"",)"
            R"("zuv_event":"missed"}}})");
}

// The first three cases are stopped by the checks in Send, before a token is asked for. The last
// gets as far as the token source and fails when the key is read.
TEST_F(FCMTest, RefusedBeforeAnyRequest) {
  base::testing::RunCoro([&]() -> awaitable<void> {
    auto clk = std::make_shared<clock::FakeClock>(co_await boost::asio::this_coro::executor);
    auto s = sender(clk);
    auto c = creds("early@proj.iam.example");
    // A copy with one field emptied, so that the missing project is the only thing wrong with it.
    auto noProject = c;
    noProject.FCMProject.clear();
    // Same e-mail but another key in the file: its hash differs, so it cannot meet a source made
    // for c.
    auto notRSA = creds("early@proj.iam.example", testing::ECKeyPEM());
    struct Case {
      push::Credentials c;
      std::string token;
      push::Event e;
      std::string want;
    } cases[] = {
        {c, "", {.Type = EventType::kCall}, "fcm: no registration token"},
        {noProject, "dev", {.Type = EventType::kCall}, "fcm: no project"},
        {c, "dev", {.Type = EventType::kNone}, R"(fcm: unknown event "")"},
        {notRSA,
         "dev",
         {.Type = EventType::kCall},
         "fcm: service account: private key should be a PEM or plain PKCS1 or PKCS8"},
    };
    for (const auto& k : cases) {
      push::Result r = co_await s->Send(base::Background(), k.c, {.CallToken = k.token}, k.e);
      EXPECT_EQ(r.Err.Text(), k.want);
      EXPECT_EQ(r.PushType, "data");
    }
  }());
  // Looks at events of every kind, so a token request would fail the test just as a push would.
  EXPECT_TRUE(srv_->EventsSince(mark_).empty());
}

}  // namespace
}  // namespace zuv::fcm
