/*
 * Runs the APNs sender against a fake provider and a fake clock, and checks the requests that
 * arrive there as well as the results that come back. The fixture signs with a key made for the
 * test, so a captured provider token can be verified against the matching public key. Tests take a
 * mark before they send and then read the requests recorded since, which separates one step from
 * the next and shows when nothing was sent. Queued answers have to be set before the push that is
 * to receive them; with none queued the fake answers 200. The payload and key tests at the end
 * call the free functions directly and need no provider.
 */
#include "zuv/push/apns/apns.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/async/group.h"
#include "base/async/testing.h"
#include "zuv/clock/fake.h"
#include "zuv/push/apns/testing.h"
#include "zuv/push/es256/es256.h"

namespace zuv::push::apns {
namespace {

using namespace std::chrono_literals;
using model::EventType;
using testing::bytes;
using testing::ProviderFake;
using testing::Received;

model::Bytes toBytes(const std::string& s) { return {s.begin(), s.end()}; }

// One generated signing key in the three forms the tests need: the key itself, the PEM text that
// goes into the credentials, and the public half that verifies what the sender signed.
struct AppKey {
  es256::PrivateKey key;
  std::string pem;
  std::array<uint8_t, 65> pub;
};
AppKey newAppKey() {
  auto k = es256::GenerateKey();
  auto der = es256::MarshalPKCS8(*k);
  return {*k, es256::EncodePEM("PRIVATE KEY", bytes(*der)), es256::PublicKey(*k)};
}

// With both tokens a call goes to the call token as a voip push, while missed, test and refresh go
// to the remote token.
const Target kBoth{
    .BundleID = "com.example.app", .CallToken = "voiptok01", .RemoteToken = "remtok02"};
// Without a call token a call falls back to an alert push on the remote token.
const Target kRemote{.BundleID = "com.example.app", .RemoteToken = "remtok02"};

// The sender and the credentials are taken by value so that the coroutine frame owns them: Send
// takes the credentials by reference and is suspended while other tasks run.
boost::asio::awaitable<base::Error> oneCall(std::shared_ptr<Sender> s, Credentials creds) {
  Result r = co_await s->Send(base::Background(), creds, kBoth, {.Type = EventType::kCall});
  co_return r.Err;
}

class APNs : public testing::ProviderTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the lines below would go on with a fixture that is half set up.
    if (HasFatalFailure()) return;
    // Both environments lead to the same fake server under two host names, so the :authority
    // header of a request tells which one the sender chose.
    sender_ = New(fake_->Client(), fake_->Host("127.0.0.1"), fake_->Host("localhost"), clk_);
    key_ = newAppKey();
    creds_ = {
        .APNsTeamID = "TEAM123456", .APNsKeyID = "KEY7654321", .APNsKeyPEM = toBytes(key_.pem)};
  }

  // Blocks until the push is finished, including a possible retry, so its requests can be read
  // from the fake as soon as this returns.
  Result send(const Target& t, const Event& e) {
    return base::testing::RunCoro(sender_->Send(base::Background(), creds_, t, e));
  }
  // The claims of a provider token sent as "bearer <token>", verified with the app's key.
  nlohmann::json claimsOf(const Received& r) {
    // Uses EXPECT with early returns because a gtest ASSERT needs a function that returns void. On
    // failure the caller gets a null JSON value, and its comparison fails too. The 7 passed to
    // substr is the length of "bearer " with its space.
    auto auth = r.Header("authorization");
    EXPECT_TRUE(auth && auth->starts_with("bearer ")) << auth.value_or("(none)");
    if (!auth || !auth->starts_with("bearer ")) return {};
    auto v = es256::Verify(auth->substr(7), key_.pub);
    EXPECT_TRUE(v) << "the provider token does not verify with the app's key";
    if (!v) return {};
    // Compared as exact text, so the order of the header's members matters here, unlike that of
    // the claims.
    EXPECT_EQ(v->Header, R"({"alg":"ES256","kid":"KEY7654321"})");
    return nlohmann::json::parse(v->Claims);
  }

  std::shared_ptr<Sender> sender_;
  AppKey key_;
  Credentials creds_;
};

TEST_F(APNs, EachPushTypeSendsItsPathHeadersBodyAndAVerifiedProviderToken) {
  Event call{.Type = EventType::kCall,
             .CallID = "c1",
             .FromURI = "sip:a@b",
             .FromDisplay = "Ann",
             .ToAOR = "sip:bob@example.com",
             .CallStr = "cs",
             .Expires = clk_->Now().Wall() + 30s};
  struct Case {
    const char* name;
    Target target;
    Event event;
    std::string path, authority, type, topic, priority, expiration, body;
  };
  // The call expires 30 s from now, which lies after the lower bound of now + 1 s, so its own
  // expiry is what the header carries.
  std::string exp = std::to_string(nowUnix() + 30);
  Target sandbox = kBoth;
  sandbox.Sandbox = true;
  // Bodies are compared byte for byte, so the order of the members is part of the expectation. The
  // missed call leaves out to_aor and call_str. The refresh expired 5 s ago and is therefore sent
  // with now + 1 s, whereas events without an expiry send "0".
  Case cases[] = {
      {"voip", kBoth, call, "/3/device/voiptok01", fake_->Host("127.0.0.1"), "voip",
       "com.example.app.voip", "10", exp,
       R"({"zuv_event":"call","call_id":"c1","from_uri":"sip:a@b","from_display":"Ann","to_aor":"sip:bob@example.com","call_str":"cs"})"},
      {"voip sandbox", sandbox, call, "/3/device/voiptok01", fake_->Host("localhost"), "voip",
       "com.example.app.voip", "10", exp,
       R"({"zuv_event":"call","call_id":"c1","from_uri":"sip:a@b","from_display":"Ann","to_aor":"sip:bob@example.com","call_str":"cs"})"},
      {"call alert", kRemote, call, "/3/device/remtok02", fake_->Host(), "alert", "com.example.app",
       "10", exp,
       R"({"aps":{"alert":{"title":"Incoming call","body":"Ann"},"sound":"default"},"zuv_event":"call","call_id":"c1","from_uri":"sip:a@b","from_display":"Ann","to_aor":"sip:bob@example.com","call_str":"cs"})"},
      {"missed", kBoth,
       Event{.Type = EventType::kMissed,
             .CallID = "c1",
             .FromURI = "sip:a@b",
             .FromDisplay = "Ann",
             .ToAOR = "sip:bob@example.com",
             .CallStr = "cs"},
       "/3/device/remtok02", fake_->Host(), "alert", "com.example.app", "10", "0",
       R"({"aps":{"alert":{"title":"Missed call","body":"Ann"},"sound":"default"},"zuv_event":"missed","call_id":"c1","from_uri":"sip:a@b","from_display":"Ann"})"},
      {"test", kBoth, Event{.Type = EventType::kTest}, "/3/device/remtok02", fake_->Host(),
       "background", "com.example.app", "5", "0",
       R"({"aps":{"content-available":1},"zuv_event":"test"})"},
      {"refresh", kBoth, Event{.Type = EventType::kRefresh, .Expires = clk_->Now().Wall() - 5s},
       "/3/device/remtok02", fake_->Host(), "background", "com.example.app", "5",
       std::to_string(nowUnix() + 1), R"({"aps":{"content-available":1},"zuv_event":"refresh"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t mark = fake_->Mark();
    Result r = send(c.target, c.event);
    EXPECT_EQ(r.StatusCode, 200);
    EXPECT_EQ(r.PushType, c.type);
    EXPECT_FALSE(r.Err) << r.Err.Text();
    auto reqs = fake_->Requests(mark);
    ASSERT_EQ(reqs.size(), 1u);
    const Received& q = reqs[0];
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.path, c.path);
    EXPECT_EQ(q.Header(":authority"), c.authority);
    EXPECT_EQ(q.Header("content-type"), "application/json");
    EXPECT_EQ(q.Header("apns-push-type"), c.type);
    EXPECT_EQ(q.Header("apns-topic"), c.topic);
    EXPECT_EQ(q.Header("apns-priority"), c.priority);
    EXPECT_EQ(q.Header("apns-expiration"), c.expiration);
    EXPECT_EQ(q.body, c.body);
    std::vector<std::string> names;
    // Pseudo-headers are left out and the remaining names are compared in order, so an added,
    // dropped or moved header fails the test.
    for (const auto& [k, v] : q.headers) {
      if (!k.starts_with(":")) names.push_back(k);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"accept", "authorization", "content-type",
                                               "apns-push-type", "apns-topic", "apns-priority",
                                               "apns-expiration", "content-length"}))
        << ::testing::PrintToString(q.headers);
    // The clock stands still during the loop, so iat equals the current time even where a token is
    // reused. Parsing and dumping sorts the keys, which makes this check independent of the order
    // of the claims.
    auto claims = claimsOf(q);
    EXPECT_EQ(claims.dump(), nlohmann::json({{"iat", nowUnix()}, {"iss", "TEAM123456"}}).dump());
  }
}

TEST_F(APNs, NothingIsSentForPushesItCannotBuild) {
  struct Case {
    Target target;
    Event event;
    std::string pushType, err;
  };
  Target none{.BundleID = "com.example.app"};
  // The call with no token still reports voip, while the unknown type matches no template and
  // leaves the push type empty.
  Case cases[] = {
      {none, {.Type = EventType::kCall}, "voip", "apns: call push needs a token"},
      {kBoth, {.Type = static_cast<EventType>(42)}, "", "apns: unknown event \"\""},
  };
  // This one mark covers the whole test, so the check at the end also speaks for the pushes in
  // both loops.
  size_t mark = fake_->Mark();
  for (const auto& c : cases) {
    Result r = send(c.target, c.event);
    EXPECT_EQ(r.PushType, c.pushType);
    EXPECT_EQ(r.Err.Text(), c.err);
    EXPECT_EQ(r.StatusCode, 0);
  }
  // These types need the remote token: the call token given here does not stand in for it, and the
  // push is skipped with its push type still set.
  for (auto t : {EventType::kMissed, EventType::kTest, EventType::kRefresh}) {
    Result r = send(Target{.BundleID = "b", .CallToken = "v"}, {.Type = t});
    EXPECT_TRUE(base::Is(r.Err, ErrSkipped)) << r.Err.Text();
    EXPECT_EQ(r.PushType, t == EventType::kMissed ? "alert" : "background");
  }
  // The request itself can be built here, so the result says voip although no token can be signed
  // with this key.
  creds_.APNsKeyPEM = toBytes("not a key");
  Result r = send(kBoth, {.Type = EventType::kCall});
  EXPECT_EQ(r.Err.Text(), "apns: key is not a PEM private key");
  EXPECT_EQ(r.PushType, "voip");
  EXPECT_TRUE(fake_->Requests(mark).empty());
}

TEST_F(APNs, AnswersMapToDeadTokensThrottlingAndRetryAfter) {
  // Longer than the 64 bytes of a reason that are kept in the error text.
  std::string longReason(100, 'r');
  // 62 letters and one two-byte character make 64 bytes. Its case sends a second such character,
  // 66 bytes in all, and expects just the first 64 back.
  std::string cut = std::string(62, 'x') + "\xc3\xa9";  // the cut falls inside "é"+"é"
  struct Case {
    const char* name;
    Target target;
    testing::Answer answer;
    std::string err;
    TokenKind dead;
    std::chrono::seconds retryAfter;
    bool throttled, retryable;
  };
  // A 410 condemns the token the push was sent to, with or without a reason; a 400 does so for
  // Unregistered and ExpiredToken but not for BadDeviceToken. Retry-After counts for a 429 and is
  // ignored for a 503. Only the reason TooManyRequests marks the device as throttled, while a 429
  // without it can still be retried. A body that is not JSON, such as "oops", leaves the bare
  // status in the error.
  Case cases[] = {
      {"410 no reason",
       kBoth,
       {.status = 410},
       "apns: 410",
       TokenKind::TokenCall,
       0s,
       false,
       false},
      {"410 remote",
       kRemote,
       {.status = 410, .body = R"({"reason":"BadDeviceToken"})"},
       "apns: 410 BadDeviceToken",
       TokenKind::TokenRemote,
       0s,
       false,
       false},
      {"400 Unregistered",
       kBoth,
       {.status = 400, .body = R"({"reason":"Unregistered"})"},
       "apns: 400 Unregistered",
       TokenKind::TokenCall,
       0s,
       false,
       false},
      {"400 ExpiredToken",
       kRemote,
       {.status = 400, .body = R"({"reason":"ExpiredToken"})"},
       "apns: 400 ExpiredToken",
       TokenKind::TokenRemote,
       0s,
       false,
       false},
      {"400 other",
       kBoth,
       {.status = 400, .body = R"({"reason":"BadDeviceToken"})"},
       "apns: 400 BadDeviceToken",
       TokenKind::TokenNone,
       0s,
       false,
       false},
      {"429 device",
       kBoth,
       {.status = 429,
        .headers = {{"retry-after", "120"}},
        .body = R"({"reason":"TooManyRequests"})"},
       "apns: 429 TooManyRequests",
       TokenKind::TokenNone,
       120s,
       true,
       true},
      {"429 other",
       kBoth,
       {.status = 429, .headers = {{"retry-after", "7"}}, .body = "{}"},
       "apns: 429",
       TokenKind::TokenNone,
       7s,
       false,
       true},
      {"503 retry-after ignored",
       kBoth,
       {.status = 503, .headers = {{"retry-after", "120"}}, .body = "oops"},
       "apns: 503",
       TokenKind::TokenNone,
       0s,
       false,
       true},
      {"long reason",
       kBoth,
       {.status = 400, .body = R"({"reason":")" + longReason + "\"}"},
       "apns: 400 " + longReason.substr(0, 64),
       TokenKind::TokenNone,
       0s,
       false,
       false},
      {"reason cut in a character",
       kBoth,
       {.status = 400, .body = R"({"reason":")" + cut + "\xc3\xa9\"}"},
       "apns: 400 " + cut,
       TokenKind::TokenNone,
       0s,
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Queued afresh for each case and used up by its single push, so no answer is left for the
    // next case.
    fake_->Answer({c.answer});
    Result r = send(c.target, {.Type = EventType::kCall, .CallID = "x"});
    EXPECT_EQ(r.StatusCode, c.answer.status);
    EXPECT_EQ(r.Err.Text(), c.err);
    EXPECT_EQ(r.DeadToken, c.dead);
    EXPECT_EQ(r.RetryAfter, c.retryAfter);
    EXPECT_EQ(r.DeviceThrottled, c.throttled);
    EXPECT_EQ(r.Retryable(), c.retryable);
  }
}

TEST_F(APNs, RejectedProviderTokenIsRenewedOnceWhenOldEnough) {
  // One entry for each request since the mark, so the size of the result is the number of attempts
  // and equal entries mean a reused token.
  auto tokens = [&](size_t mark) {
    std::vector<std::string> out;
    for (const auto& q : fake_->Requests(mark)) out.push_back(q.Header("authorization").value());
    return out;
  };
  const testing::Answer expired{.status = 403, .body = R"({"reason":"ExpiredProviderToken"})"};
  Event e{.Type = EventType::kCall};

  size_t mark = fake_->Mark();
  // Mints the token that the next push reuses.
  ASSERT_EQ(send(kBoth, e).StatusCode, 200);
  // Ten minutes is under kTokenAge, so the token is still in use, and over kRejectGrace, so a
  // refusal may replace it.
  clk_->Advance(10min);
  fake_->Answer({expired});
  Result r = send(kBoth, e);
  EXPECT_EQ(r.StatusCode, 200) << r.Err.Text();
  auto t = tokens(mark);
  // One request from the first push and two from the second: the refused attempt with the old
  // token and the retry with a new one.
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], t[1]);
  EXPECT_NE(t[1], t[2]);
  // The issue time shows that the third token was signed during the retry.
  EXPECT_EQ(claimsOf(fake_->Requests(mark)[2])["iat"], nowUnix());

  // A token minted 20 s ago is kept, and the push ends with the refusal.
  clk_->Advance(20s);
  fake_->Answer({expired});
  mark = fake_->Mark();
  r = send(kBoth, e);
  EXPECT_EQ(r.StatusCode, 403);
  EXPECT_EQ(r.Err.Text(), "apns: 403 ExpiredProviderToken");
  ASSERT_EQ(tokens(mark).size(), 1u);
  EXPECT_EQ(tokens(mark)[0], t[2]);

  // The one retry is final whatever it gets.
  clk_->Advance(2min);
  // The token is now 2 min 20 s old, so the first refusal renews it. The second refusal meets the
  // retry, and a third attempt would raise the count below to 3.
  fake_->Answer({expired, expired});
  mark = fake_->Mark();
  r = send(kBoth, e);
  EXPECT_EQ(r.StatusCode, 403);
  EXPECT_EQ(tokens(mark).size(), 2u);

  // 400 InvalidProviderToken drops an old token without a retry: the next push mints anew.
  clk_->Advance(2min);
  fake_->Answer({{.status = 400, .body = R"({"reason":"InvalidProviderToken"})"}});
  mark = fake_->Mark();
  r = send(kBoth, e);
  EXPECT_EQ(r.StatusCode, 400);
  clk_->Advance(1s);
  EXPECT_EQ(send(kBoth, e).StatusCode, 200);
  t = tokens(mark);
  // One request for each of the two pushes: a retry after the 400 would have made it three.
  ASSERT_EQ(t.size(), 2u);
  EXPECT_NE(t[0], t[1]);
}

// The token's age at the first three pushes is 0, 39 and 40 minutes. The second push reuses it and
// the third does not, so a token of exactly kTokenAge is already too old.
TEST_F(APNs, ProviderTokenLivesFortyMinutesPerSigningIdentity) {
  Event e{.Type = EventType::kTest};
  size_t mark = fake_->Mark();
  send(kBoth, e);
  clk_->Advance(39min);
  send(kBoth, e);
  clk_->Advance(1min);
  send(kBoth, e);
  // The same team and key ID with a replaced key get their own token at once.
  AppKey replaced = newAppKey();
  // Team and key ID stay as they were, so a cache keyed on those two alone would hand out a token
  // signed with the old key.
  creds_.APNsKeyPEM = toBytes(replaced.pem);
  send(kBoth, e);
  auto reqs = fake_->Requests(mark);
  ASSERT_EQ(reqs.size(), 4u);
  auto auth = [&](int i) { return reqs[i].Header("authorization").value(); };
  EXPECT_EQ(auth(0), auth(1));
  EXPECT_NE(auth(1), auth(2));
  EXPECT_NE(auth(2), auth(3));
  // Checked with the replaced key's public half; key_ still holds the first one.
  EXPECT_TRUE(es256::Verify(auth(3).substr(7), replaced.pub));
}

TEST_F(APNs, ConcurrentPushesOfOneAppShareOneToken) {
  size_t mark = fake_->Mark();
  // The lambda and what it captures by reference outlive the coroutine because RunCoro returns
  // only when it has finished.
  base::testing::RunCoro(
      [&]() -> boost::asio::awaitable<void> {
        base::TaskGroup g(co_await boost::asio::this_coro::executor);
        // On four threads several pushes can find the cache empty at once. The sender's mutex must
        // let one of them mint while the others wait and then reuse the result. A second mint
        // would normally show as a different header, since ECDSA signatures differ even over equal
        // claims.
        for (int i = 0; i < 20; ++i) {
          g.Go(oneCall(sender_, creds_));
        }
        EXPECT_FALSE(co_await g.Wait());
      }(),
      {.threads = 4});
  auto reqs = fake_->Requests(mark);
  ASSERT_EQ(reqs.size(), 20u);
  for (const auto& q : reqs) EXPECT_EQ(q.Header("authorization"), reqs[0].Header("authorization"));
}

TEST_F(APNs, OverLimitPayloadIsSentOnceMoreWithoutCallerFields) {
  // Characters JSON writes as six-byte escapes: after trimming the caller fields still take
  // 4224 bytes, and the Call-ID brings the payload over 5120.
  Event e{.Type = EventType::kCall,
          .CallID = std::string(1000, 'i'),
          .FromURI = std::string(300, '<'),
          .FromDisplay = std::string(200, '&'),
          .ToAOR = std::string(300, '>'),
          .CallStr = std::string(70, '<')};
  size_t mark = fake_->Mark();
  Result r = send(kBoth, e);
  EXPECT_EQ(r.StatusCode, 200) << r.Err.Text();
  auto reqs = fake_->Requests(mark);
  // The oversized payload never reaches the server; the only request is the rebuilt one, which
  // keeps the Call-ID and sends the four caller fields as empty strings.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"zuv_event":"call","call_id":")" + e.CallID +
                              R"(","from_uri":"","from_display":"","to_aor":"","call_str":""})");

  // Over the limit without caller fields too: final, nothing sent.
  e.CallID = std::string(5100, 'i');
  mark = fake_->Mark();
  r = send(kBoth, e);
  EXPECT_TRUE(base::Is(r.Err, errOverLimit));
  EXPECT_EQ(r.Err.Text(), "apns: payload is 5191 bytes, over the limit of 5120 bytes");
  EXPECT_EQ(r.PushType, "voip");
  EXPECT_TRUE(fake_->Requests(mark).empty());
}

TEST_F(APNs, TransportFailureIsATransportErrorWithoutTheToken) {
  // A port nobody listens on: the fake's own port after it is closed is not certain, so use
  // port 1 on loopback.
  auto s = New(fake_->Client(), "127.0.0.1:1", "", clk_);
  Result r = base::testing::RunCoro(
      s->Send(base::Background(), creds_, kBoth, {.Type = EventType::kCall}));
  // Zero means that no HTTP answer came, which sets this apart from a refusal by the provider.
  EXPECT_EQ(r.StatusCode, 0);
  EXPECT_EQ(r.PushType, "voip");
  ASSERT_TRUE(base::As<TransportError>(r.Err)) << r.Err.Text();
  EXPECT_TRUE(r.Err.Text().starts_with("apns: ")) << r.Err.Text();
  // The device token is part of the request path, so the error text is searched for both.
  EXPECT_EQ(r.Err.Text().find("voiptok01"), std::string::npos) << r.Err.Text();
  EXPECT_EQ(r.Err.Text().find("/3/device"), std::string::npos) << r.Err.Text();
  EXPECT_TRUE(r.Retryable());
}

TEST(Payload, ExactJSONAndEscapesOfCallerFields) {
  Event e{.Type = EventType::kCall,
          .CallID = "id",
          .FromURI = "sip:<a>&b@x",
          .FromDisplay = "A\u2028B\xff",
          .ToAOR = "sip:\"q\"\\@y",
          .CallStr = "\x01"};
  auto r = encodeRequest("com.b", "v", "", e);
  ASSERT_FALSE(r.err) << r.err.Text();
  // Raw strings keep the backslashes, so the escapes below are the literal bytes of the payload.
  EXPECT_EQ(r.req.payload,
            R"({"zuv_event":"call","call_id":"id","from_uri":"sip:\u003ca\u003e\u0026b@x",)"
            R"("from_display":"A\u2028B\ufffd","to_aor":"sip:\"q\"\\@y","call_str":"\u0001"})");
  EXPECT_EQ(r.req.topic, "com.b.voip");
}

TEST(Payload, SizeLimitsAtAndOneByteOver) {
  struct Case {
    Event event;
    std::string call, remote;
    size_t limit;
  };
  // The payload's length without the variable field, then the field fills it to the limit.
  Case cases[] = {
      {{.Type = EventType::kCall}, "v", "", 5120},
      {{.Type = EventType::kCall}, "", "r", 4096},
      {{.Type = EventType::kMissed}, "", "r", 4096},
  };
  for (auto& c : cases) {
    auto base = encodeRequest("b", c.call, c.remote, c.event);
    ASSERT_FALSE(base.err);
    // Each x adds exactly one byte, so the difference fills the payload to the limit. The voip
    // call takes 91 bytes with an empty Call-ID, which leaves room for 5120 - 91 = 5029.
    size_t room = c.limit - base.req.payload.size();
    c.event.CallID = std::string(room, 'x');
    auto at = encodeRequest("b", c.call, c.remote, c.event);
    EXPECT_FALSE(at.err) << at.err.Text();
    EXPECT_EQ(at.req.payload.size(), c.limit);
    c.event.CallID += "x";
    auto over = encodeRequest("b", c.call, c.remote, c.event);
    EXPECT_TRUE(base::Is(over.err, errOverLimit));
    EXPECT_EQ(over.err.Text(), "apns: payload is " + std::to_string(c.limit + 1) +
                                   " bytes, over the limit of " + std::to_string(c.limit) +
                                   " bytes");
    EXPECT_EQ(over.req.pushType, base.req.pushType);
  }
}

TEST(ValidateKey, RefusesWhatIsNoP256PKCS8Key) {
  // Takes ownership of the raw key: EVP_PKEY_free is handed over as the deleter and releases it
  // once the DER text has been made.
  auto der = [](EVP_PKEY* k) {
    auto d = es256::MarshalPKCS8(es256::PrivateKey(k, EVP_PKEY_free));
    return *d;
  };
  AppKey good = newAppKey();
  EXPECT_FALSE(ValidateKey(bytes(good.pem)));
  std::string goodDer = *es256::MarshalPKCS8(good.key);
  struct Case {
    std::string pem, err;
  };
  // Each case gets further than the one before: no PEM at all, sound DER under the wrong label,
  // the right label around DER cut to 40 bytes, and a well-formed PKCS #8 key on another curve.
  Case cases[] = {
      {"", "apns: key is not a PEM private key"},
      {es256::EncodePEM("EC PRIVATE KEY", bytes(goodDer)), "apns: key is not a PEM private key"},
      {es256::EncodePEM("PRIVATE KEY", bytes(goodDer.substr(0, 40))),
       "apns: parse key: malformed PKCS #8 private key"},
      {es256::EncodePEM("PRIVATE KEY", bytes(der(EVP_EC_gen("secp384r1")))),
       "apns: key is not a p-256 ecdsa key"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateKey(bytes(c.pem)).Text(), c.err);
}

}  // namespace
}  // namespace zuv::push::apns
