/*
 * Exercises the Web Push sender against a fake push server, then its parts on their own: the
 * subscription check, the token signer, the subject rule and the key parser. The fixture builds
 * one sender with one key. Each send passes through the allow list and the signer before a request
 * leaves, so the tests read both the returned Result and what the server recorded. Time comes from
 * a fake clock, which lets expiry and token age be checked to the second.
 */
#include "zuv/push/webpush/webpush.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/async/group.h"
#include "base/async/testing.h"
#include "base/encoding/base64.h"
#include "zuv/clock/fake.h"
#include "zuv/push/apns/testing.h"

namespace zuv::push::webpush {
namespace {

using namespace std::chrono_literals;
using apns::testing::bytes;
using apns::testing::ProviderFake;
using apns::testing::Received;
using model::EventType;

// The base fixture supplies the fake server and the fake clock; this class adds a sender, a fresh
// key and credentials built from that key.
class WebPush : public apns::testing::ProviderTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    // A fatal assertion inside the base SetUp only returns from that function, so without this
    // check the next line could use a server that never started.
    if (HasFatalFailure()) return;
    sender_ = New(fake_->Client(), pn::WebPushHosts{{fake_->Host("127.0.0.1")}}, clk_);
    auto k = GenerateKey();
    ASSERT_TRUE(k);
    key_ = *k;
    auto der = key_.MarshalPKCS8();
    creds_ = {.VAPIDPrivateKeyDER = model::Bytes(der->begin(), der->end()),
              .VAPIDSubject = "mailto:ops@example.com"};
  }
  // Runs the coroutine to its end and hands back a plain Result. creds_ is read at the time of the
  // call, so a test can swap the key or the subject between two sends.
  Result send(const std::string& uri, const Event& e) {
    return base::testing::RunCoro(
        sender_->Send(base::Background(), creds_, Target{.CallToken = uri}, e));
  }
  std::string uri(const std::string& path = "/push/sub1") {
    return "https://" + fake_->Host() + path;
  }

  std::shared_ptr<Sender> sender_;
  Key key_;
  Credentials creds_;
};

// The VAPID token of "vapid t=<t>, k=<k>" verified under k: its claims.
nlohmann::json verifiedClaims(const std::string& auth, const std::string& wantK) {
  // For "vapid t=AB, k=CD" t is 6 and k is 10: the token is the 10 - 6 - 2 = 2 characters from
  // index 8, "AB", and the key is everything from index 14, "CD".
  size_t t = auth.find("t="), k = auth.find(", k=");
  EXPECT_TRUE(auth.starts_with("vapid t=") && k != std::string::npos) << auth;
  // EXPECT does not stop the function, so the early return guards the substr calls. The null JSON
  // it yields then fails the caller's comparison of claims.
  if (t == std::string::npos || k == std::string::npos) return {};
  std::string token = auth.substr(t + 2, k - t - 2), kv = auth.substr(k + 4);
  EXPECT_EQ(kv, wantK);
  auto pub = base::base64::RawURLEncoding.DecodeString(kv);
  if (!pub) return {};
  auto v = es256::Verify(token, *pub);
  EXPECT_TRUE(v) << "the VAPID token does not verify under k";
  if (!v) return {};
  EXPECT_EQ(v->Header, R"({"alg":"ES256","typ":"JWT"})");
  return nlohmann::json::parse(v->Claims);
}

TEST_F(WebPush, EmptyPostWithTTLUrgencyAndAVerifiedVAPIDToken) {
  struct Case {
    Event event;
    std::string ttl, urgency;
    std::string path = "/push/sub1?x=1";
  };
  // Without an Expires the expected TTL is 60 seconds; with one it is the time left on the fake
  // clock, so 30s gives "30" and 48h gives 48 * 3600 = "172800". The display name in the first
  // case must not turn into a body, and the dot segments in the last must arrive unresolved.
  Case cases[] = {
      {{.Type = EventType::kCall, .FromDisplay = "<Ann>"}, "60", "high"},
      {{.Type = EventType::kTest, .Expires = clk_->Now().Wall() + 30s}, "30", "normal"},
      {{.Type = EventType::kCall, .Expires = clk_->Now().Wall() + 48h}, "172800", "high"},
      {{.Type = EventType::kCall}, "60", "high", "/push/../sub2/./x"},
  };
  for (const auto& c : cases) {
    // Marks a place in the server's record, so that Requests(mark) holds only what this round
    // sent.
    size_t mark = fake_->Mark();
    Result r = send(uri(c.path), c.event);
    EXPECT_EQ(r.StatusCode, 200);
    EXPECT_EQ(r.PushType, "webpush");
    EXPECT_FALSE(r.Err) << r.Err.Text();
    auto reqs = fake_->Requests(mark);
    ASSERT_EQ(reqs.size(), 1u);
    const Received& q = reqs[0];
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.path, c.path);
    EXPECT_EQ(q.Header(":authority"), fake_->Host());
    EXPECT_EQ(q.size, 0u);
    EXPECT_EQ(q.Header("content-length"), "0");
    // nullopt means the header is absent, which is stricter than an empty value.
    EXPECT_EQ(q.Header("content-type"), std::nullopt);
    EXPECT_EQ(q.Header("content-encoding"), std::nullopt);
    EXPECT_EQ(q.Header("ttl"), c.ttl);
    EXPECT_EQ(q.Header("urgency"), c.urgency);
    auto claims =
        verifiedClaims(q.Header("authorization").value_or(""), EncodePublicKey(key_.PublicKey()));
    // Comparing dumped text is stable because nlohmann::json sorts object keys by default. The
    // expiry must be exactly 12 * 3600 = 43200 seconds ahead, and the audience is the origin
    // without the subscription's path.
    EXPECT_EQ(claims.dump(), nlohmann::json({{"aud", "https://" + fake_->Host()},
                                             {"exp", nowUnix() + 12 * 3600},
                                             {"sub", "mailto:ops@example.com"}})
                                 .dump());
  }
}

TEST_F(WebPush, AnswersMapToDeadSubscriptionsThrottlingAndNoRedirect) {
  struct Case {
    apns::testing::Answer answer;
    std::string err;
    TokenKind dead;
    std::chrono::seconds retryAfter;
    bool throttled;
  };
  // Only 404 and 410 mark the call token dead. Retry-After counts for 429 and 503 but is ignored
  // for 400, and only 429 reports the device as throttled. The 20000-byte body checks that a long
  // answer leaves the error text at the bare status.
  Case cases[] = {
      {{.status = 201}, "", TokenKind::TokenNone, 0s, false},
      {{.status = 404}, "webpush: 404", TokenKind::TokenCall, 0s, false},
      {{.status = 410, .body = "gone"}, "webpush: 410", TokenKind::TokenCall, 0s, false},
      {{.status = 429, .headers = {{"retry-after", "120"}}},
       "webpush: 429",
       TokenKind::TokenNone,
       120s,
       true},
      {{.status = 503, .headers = {{"retry-after", "9"}}},
       "webpush: 503",
       TokenKind::TokenNone,
       9s,
       false},
      {{.status = 400, .headers = {{"retry-after", "9"}}, .body = std::string(20000, 'b')},
       "webpush: 400",
       TokenKind::TokenNone,
       0s,
       false},
      {{.status = 301, .headers = {{"location", uri("/elsewhere")}}},
       "webpush: 301",
       TokenKind::TokenNone,
       0s,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.status);
    // The answer has to be set before the send that will receive it.
    fake_->Answer({c.answer});
    size_t mark = fake_->Mark();
    Result r = send(uri(), {.Type = EventType::kCall});
    EXPECT_EQ(r.StatusCode, c.answer.status);
    EXPECT_EQ(r.Err ? r.Err.Text() : "", c.err);
    EXPECT_EQ(r.DeadToken, c.dead);
    EXPECT_EQ(r.RetryAfter, c.retryAfter);
    EXPECT_EQ(r.DeviceThrottled, c.throttled);
    EXPECT_EQ(fake_->Requests(mark).size(), 1u);  // a redirect is the answer, not followed
  }
}

// Each refusal must be decided before the network is touched. The request mark and the connection
// count are taken first and compared at the very end, so a single stray connection in any step
// fails the test.
TEST_F(WebPush, RefusalsSendNothing) {
  size_t mark = fake_->Mark();
  long opened = fake_->Client().ConnectionsOpened();
  for (auto t : {EventType::kMissed, EventType::kRefresh}) {
    Result r = send(uri(), {.Type = t});
    EXPECT_EQ(r.Err, ErrSkipped);
    EXPECT_EQ(r.PushType, "webpush");
  }
  Result r = send("", {.Type = EventType::kCall});
  // The text names the specific reason and ends with that of the wrapped ErrRefused, which
  // base::Is finds through the chain.
  EXPECT_EQ(r.Err.Text(), "webpush: no subscription URI: push: refused");
  EXPECT_TRUE(base::Is(r.Err, ErrRefused));

  // Hosts outside the list: another loopback name of the same server, another port, and
  // forms that URL readers disagree about.
  for (std::string u :
       {"https://" + fake_->Host("localhost") + "/s", std::string("https://127.0.0.1:1/s"),
        "https://" + fake_->Host() + "\\@evil.example/s",
        "https://evil.example#@" + fake_->Host() + "/s", "http://" + fake_->Host() + "/s"}) {
    r = send(u, {.Type = EventType::kCall});
    EXPECT_EQ(r.Err, errHostRefused) << u;
    EXPECT_TRUE(base::Is(r.Err, ErrRefused));
    EXPECT_EQ(r.Err.Text(), "webpush: push service host not allowed: push: refused");
    // Zero means that no HTTP answer was received.
    EXPECT_EQ(r.StatusCode, 0);
  }

  // The good credentials are put back before the subject is broken; otherwise the last case would
  // fail on the key and never show the subject error.
  Credentials good = creds_;
  creds_.VAPIDPrivateKeyDER = {1, 2, 3};
  r = send(uri(), {.Type = EventType::kCall});
  EXPECT_EQ(r.Err.Text(), "webpush: parse key: malformed PKCS #8 private key: push: refused");
  EXPECT_TRUE(base::Is(r.Err, ErrRefused));
  creds_ = good;
  creds_.VAPIDSubject = "mailto:";
  r = send(uri(), {.Type = EventType::kCall});
  EXPECT_EQ(r.Err.Text(),
            "webpush: the VAPID subject must be a mailto: or https: URI: push: refused");
  EXPECT_FALSE(r.Retryable());

  EXPECT_TRUE(fake_->Requests(mark).empty());
  EXPECT_EQ(fake_->Client().ConnectionsOpened(), opened);
}

// The parameters are taken by value so that the coroutine frame owns them. The tasks run beyond
// the loop step that starts them, and a reference to its temporary URI would dangle.
boost::asio::awaitable<base::Error> oneCall(std::shared_ptr<Sender> s, Credentials creds,
                                            std::string uri) {
  Result r =
      co_await s->Send(base::Background(), creds, {.CallToken = uri}, {.Type = EventType::kCall});
  co_return r.Err;
}

// The twenty paths differ but share one origin, and the token depends on the origin, not the path.
// ECDSA signing normally mixes in a random value, so equal headers point to one signature being
// shared, not to equal claims signed twenty times. Four threads let the sends meet in the signer.
TEST_F(WebPush, ConcurrentPushesToOneServiceShareOneToken) {
  size_t mark = fake_->Mark();
  base::testing::RunCoro(
      [&]() -> boost::asio::awaitable<void> {
        base::TaskGroup g(co_await boost::asio::this_coro::executor);
        for (int i = 0; i < 20; ++i) g.Go(oneCall(sender_, creds_, uri("/s" + std::to_string(i))));
        EXPECT_FALSE(co_await g.Wait());
      }(),
      {.threads = 4});
  auto reqs = fake_->Requests(mark);
  // Fatal, because the loop below reads reqs[0].
  ASSERT_EQ(reqs.size(), 20u);
  for (const auto& q : reqs) EXPECT_EQ(q.Header("authorization"), reqs[0].Header("authorization"));
}

TEST_F(WebPush, TransportFailureKeepsTheSubscriptionOutOfTheText) {
  // A sender of its own, since the fixture's allow list would refuse port 1 before dialing and
  // give a refusal instead of a transport error.
  auto s = New(fake_->Client(), pn::WebPushHosts{{"127.0.0.1:1"}}, clk_);
  Result r = base::testing::RunCoro(s->Send(base::Background(), creds_,
                                            {.CallToken = "https://127.0.0.1:1/secret-sub"},
                                            {.Type = EventType::kCall}));
  ASSERT_TRUE(base::As<TransportError>(r.Err)) << r.Err.Text();
  EXPECT_TRUE(r.Err.Text().starts_with("webpush: ")) << r.Err.Text();
  // The path of a subscription URI identifies the subscriber, so it must stay out of text that may
  // be logged.
  EXPECT_EQ(r.Err.Text().find("secret-sub"), std::string::npos) << r.Err.Text();
  EXPECT_TRUE(r.Retryable());
}

// checkSubscription returns two forms of one URI: the url to request and the audience to sign. The
// allow list mixes a plain host, a host with a port and a wildcard.
TEST(CheckSubscription, SendsTheFormTheAllowListPassed) {
  pn::WebPushHosts hosts{{"push.example.com", "p2.example.com:8443", "*.svc.example"}};
  struct Case {
    std::string uri, url, audience;
  };
  // The url keeps the host's case, its trailing dot and an explicit :443, while the audience drops
  // all three. The fragment is cut, the scheme is lowercased and an empty path becomes "/".
  Case ok[] = {
      // The default port never reaches the audience: push services compare it with the origin.
      {"https://push.example.com:443/s/1", "https://push.example.com:443/s/1",
       "https://push.example.com"},
      {"https://push.example.com/s?a=b#frag", "https://push.example.com/s?a=b",
       "https://push.example.com"},
      {"HTTPS://Push.Example.COM/s", "https://Push.Example.COM/s", "https://push.example.com"},
      {"https://push.example.com./s", "https://push.example.com./s", "https://push.example.com"},
      // The subscription's path goes out as written: dot segments are the push service's.
      {"https://p2.example.com:8443/a/../b/./c", "https://p2.example.com:8443/a/../b/./c",
       "https://p2.example.com:8443"},
      {"https://a.svc.example", "https://a.svc.example/", "https://a.svc.example"},
  };
  for (const auto& c : ok) {
    auto s = checkSubscription(hosts, c.uri);
    ASSERT_TRUE(s) << c.uri << ": " << s.error().Text();
    EXPECT_EQ(s->url, c.url) << c.uri;
    EXPECT_EQ(s->audience, c.audience) << c.uri;
  }
  // An entry without a port covers only the default one, and an entry with a port only that port:
  // push.example.com:8443 and p2.example.com without 8443 both fail. User info is refused even
  // before an allowed host.
  for (std::string u : {"https://other.example/s", "https://p2.example.com/s",
                        "https://push.example.com\\@evil.example/",
                        "https://push.example.com:8443/", "https://user@push.example.com/"}) {
    auto s = checkSubscription(hosts, u);
    EXPECT_FALSE(s) << u;
    if (!s) EXPECT_EQ(s.error(), errHostRefused) << u;
  }
}

// Traces one cache entry: signed at 0h, reused at 5h59min, replaced when the subject changes, and
// signed again as a2 at 5h59min.
TEST(Signer, TokensAreReusedPerKeyAndOriginForSixHours) {
  boost::asio::io_context io;
  auto clk = std::make_shared<clock::FakeClock>(io.get_executor());
  Signer s(clk);
  Key k = *GenerateKey(), other = *GenerateKey();
  const std::string subj = "mailto:a b@example.com", origin = "https://push.example.com";
  auto a1 = s.Authorization(k, subj, origin);
  ASSERT_TRUE(a1) << a1.error().Text();
  clk->Advance(5h + 59min);
  EXPECT_EQ(*s.Authorization(k, subj, origin), *a1);
  EXPECT_NE(*s.Authorization(k, "https://example.com/contact", origin), *a1);
  auto a2 = s.Authorization(k, subj, origin);  // the changed subject replaced the entry
  EXPECT_NE(*a2, *a1);
  // The port belongs to the origin, so another port means another token, as does another key in
  // the next check.
  EXPECT_NE(*s.Authorization(k, subj, "https://push.example.com:8443"), *a2);
  EXPECT_NE(*s.Authorization(other, subj, origin), *a2);
  clk->Advance(6h);
  // The clock stands at 11h59min and a2 is exactly six hours old, so the limit itself already ends
  // reuse.
  EXPECT_NE(*s.Authorization(k, subj, origin), *a2);

  // An audience is a bare origin: another scheme, a trailing slash, a path, user info, a missing
  // host or a missing scheme each make it invalid.
  for (std::string aud :
       {"http://push.example.com", "https://push.example.com/", "https://push.example.com/x",
        "https://u@push.example.com", "https://", "push.example.com"}) {
    auto r = s.Authorization(k, subj, aud);
    ASSERT_FALSE(r) << aud;
    EXPECT_EQ(r.error().Text(), "webpush: the audience must be an https origin");
  }
}

TEST(ValidSubject, MailtoOrHTTPSWithoutControlCharacters) {
  struct Case {
    std::string s;
    bool ok;
  };
  // The bytes c2 85 are the UTF-8 form of the control character U+0085, which a check of single
  // bytes below 0x20 would miss. In https subjects a space passes in the path but not in the host
  // or user info, and a broken escape such as %zz passes in the query but not in the path or
  // fragment. The scheme must be lowercase.
  Case cases[] = {
      {"mailto:ops@example.com", true},
      {"mailto:a b@example.com", true},
      {"mailto:", false},
      {"mailto:a\tb", false},
      {"mailto:a\xc2\x85", false},
      {"mailto:a b", true},  // spaces are allowed, other white space is not
      {"mailto:a\nb", false},
      {"https://example.com/contact", true},
      {"https://ops@example.com:8443/a b?q=%zz#top", true},
      {"https://[2001:db8::1]:443/", true},
      {"https://", false},
      {"https:///x", false},
      {"https:example.com", false},
      {"https://exa mple.com", false},
      {"https://a b@example.com", false},
      {"https://example.com:port", false},
      {"https://example.com/%zz", false},
      {"https://example.com/#%z", false},
      {"https://?q", false},
      {"http://example.com", false},
      {"HTTPS://example.com", false},
      {"", false},
      {"ops@example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidSubject(c.s), c.ok) << c.s;
}

TEST(Keys, ParsePEMReadsPKCS8AndSEC1P256Only) {
  Key k = *GenerateKey();
  auto pem = k.PEM();
  ASSERT_TRUE(pem);
  auto back = ParsePEM(bytes(*pem));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->PublicKey(), k.PublicKey());
  // 0x04 is the SEC 1 prefix of an uncompressed point, with the x and y coordinates following it.
  EXPECT_EQ(k.PublicKey()[0], 0x04);

  // Takes ownership of the key and frees it. Given a null pointer, i2d_PrivateKey allocates the
  // buffer itself, so it must go back through OPENSSL_free. For an EC key it writes the SEC 1
  // form.
  auto sec1 = [](EVP_PKEY* p) {
    unsigned char* der = nullptr;
    int n = i2d_PrivateKey(p, &der);
    std::string s(reinterpret_cast<char*>(der), n);
    OPENSSL_free(der);
    EVP_PKEY_free(p);
    return es256::EncodePEM("EC PRIVATE KEY", bytes(s));
  };
  // The PrivateKey wrapper owns the raw key from here and frees it on return, so the caller must
  // not.
  auto pkcs8 = [](EVP_PKEY* p) {
    auto d = es256::MarshalPKCS8(es256::PrivateKey(p, EVP_PKEY_free));
    return es256::EncodePEM("PRIVATE KEY", bytes(*d));
  };
  auto fromSec1 = ParsePEM(bytes(sec1(EVP_EC_gen("prime256v1"))));
  EXPECT_TRUE(fromSec1) << fromSec1.error().Text();

  struct Case {
    std::string pem, err;
  };
  // The curve is checked in both containers, while RSA arrives only as PKCS #8. The malformed SEC
  // 1 case also shows that the key bytes are not repeated in the error.
  Case bad[] = {
      {sec1(EVP_EC_gen("secp384r1")), "webpush: the key is not on the P-256 curve"},
      {pkcs8(EVP_EC_gen("secp384r1")), "webpush: the key is not on the P-256 curve"},
      {pkcs8(EVP_RSA_gen(2048)), "webpush: the key is not an ECDSA key"},
      {es256::EncodePEM("CERTIFICATE", bytes("x")),
       "webpush: PEM block \"CERTIFICATE\" is not a private key"},
      {es256::EncodePEM("EC PRIVATE KEY", bytes("secret-bytes")),
       "webpush: parse key: malformed SEC 1 private key"},
      {"no pem", "webpush: the key is not PEM"},
  };
  for (const auto& c : bad) {
    auto r = ParsePEM(bytes(c.pem));
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

}  // namespace
}  // namespace zuv::push::webpush
