// Bearer tokens against a key set served over HTTPS by the HTTP/2 test server, with its own
// CA trusted through SSL_CERT_FILE, on a fake clock.

#include "zuv/bearer/bearer.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <boost/asio/this_coro.hpp>

#include "base/async/group.h"
#include "base/async/testing.h"
#include "base/encoding/base64.h"
#include "base/encoding/url.h"
#include "base/http/testing.h"
#include "base/json/json.h"
#include "zuv/bearer/signer_testing.h"
#include "zuv/clock/fake.h"

namespace zuv::bearer {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Signer;
namespace t = base::http::testing;
// The URL-safe alphabet without padding, as used for the parts of a token.
constexpr auto kB64 = base::base64::RawURLEncoding;

constexpr const char* kIss = "https://issuer.example";
constexpr const char* kAud = "zuv-upstream";

// Builds the token header; the defaults are values that Verify accepts, so a test names just what
// it changes. An empty kid is written as an empty string, not left out.
std::string header(const std::string& kid, const std::string& typ = "at+jwt",
                   const std::string& alg = "ES256") {
  return json{{"alg", alg}, {"typ", typ}, {"kid", kid}}.dump();
}

// Claims that pass every check at now: issued 10 seconds ago and valid for another 300. Tests
// alter a copy to break one of them.
json claims(double now) {
  return {{"iss", kIss}, {"sub", "alice"}, {"aud", kAud}, {"exp", now + 300}, {"iat", now - 10}};
}

// All tests share one server, while each has its own client and its own key-set file.
class BearerTest : public t::ServerTest {
 protected:
  static void SetUpTestSuite() { StartServer(); }
  void SetUp() override {
    // StartServer runs once for the suite and cannot stop a single test, so a server that failed
    // to start is caught here, before srv_ is used.
    ASSERT_NE(srv_, nullptr) << "the key-set server did not start";
    auto c = base::http::NewClient({.Timeout = 10s});
    ASSERT_TRUE(c) << c.error().Text();
    client_ = std::make_unique<base::http::Client>(*c);
    // Naming the file after the test keeps one test's key set and fetch count apart from those of
    // the others on the shared server.
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name() + std::string(".json");
  }

  // Serves keys as the test's key set.
  void serve(const std::vector<json>& keys) {
    t::WriteFile(dir_->File(name_), json{{"keys", keys}}.dump());
  }
  std::string setURL(const std::string& query = "") const {
    return srv_->URL() + "/file/" + name_ + query;
  }
  // Fetches of the test's key set since mark.
  size_t fetches(size_t mark) const {
    // Matches on the start of the path, so a request with a query such as ?delay=300 is counted as
    // well.
    size_t n = 0;
    for (auto& e : srv_->EventsSince(mark)) {
      if (e.value("ev", "") == "request" && e.value("path", "").starts_with("/file/" + name_)) ++n;
    }
    return n;
  }

  std::unique_ptr<base::http::Client> client_;
  std::string name_;
};

// Runs f to its end as a coroutine, with a fake clock made on the same executor. f is passed as a
// parameter so that it lives in the coroutine's frame; the coroutine that f returns may refer to
// f's captures until it finishes.
template <class F>
void run(F f) {
  base::testing::RunCoro(
      [](F f) -> boost::asio::awaitable<void> {
        auto clk = std::make_shared<clock::FakeClock>(co_await boost::asio::this_coro::executor);
        co_await f(clk);
      }(std::move(f)),
      {.threads = 2});
}

double unixNow(clock::Clock& clk) {
  return std::chrono::duration<double>(clk.Now().Wall().time_since_epoch()).count();
}

// Turns either outcome into one string, so that a table can hold "ok alice" and error texts in the
// same column.
std::string text(const base::Result<std::string>& r) { return r ? "ok " + *r : r.error().Text(); }

TEST_F(BearerTest, TokensAndTheirRefusals) {
  Signer key, other;
  // Of these three keys just k1 is usable. "bent" has a point off the curve and "enc" is meant for
  // encryption, so tokens that name them fail as if the key ID were unknown.
  serve({key.JWK("k1"), key.JWK("bent", "sig", true), key.JWK("enc", "enc")});
  run([&](std::shared_ptr<clock::FakeClock> clk) -> boost::asio::awaitable<void> {
    double now = unixNow(*clk);
    // Changes one claim and signs again with the right key, so a refusal can come only from that
    // claim and not from the signature.
    auto with = [&](auto edit) {
      json c = claims(now);
      edit(c);
      return key.Sign(header("k1"), c.dump());
    };
    std::string valid = key.Sign(header("k1"), claims(now).dump());
    // An ES256 signature is 64 bytes, or 86 base64url characters with 4 spare bits in the last
    // one. Cutting it to 84 leaves 63 well-formed bytes, refused as a signature; ending it in "B"
    // sets a spare bit, refused as format.
    std::string sig = valid.substr(valid.rfind('.') + 1);
    std::string signedText = valid.substr(0, valid.rfind('.'));
    // The time checks allow just under 30 seconds of clock difference: expired 20 seconds ago or
    // issued 29 ahead passes, 30 fails. typ ignores case but alg does not. The 8193-byte token has
    // no dots either, yet is reported by size, so the length is checked before the token is split.
    struct Case {
      std::string name, token, want;
    } cases[] = {
        {"valid", valid, "ok alice"},
        {"typ in capitals", key.Sign(header("k1", "AT+JWT"), claims(now).dump()), "ok alice"},
        {"typ application/at+jwt", key.Sign(header("k1", "application/at+jwt"), claims(now).dump()),
         "ok alice"},
        {"aud list", with([](json& c) {
           c["aud"] = {"x", kAud};
         }),
         "ok alice"},
        {"expired 20 s ago", with([&](json& c) { c["exp"] = now - 20; }), "ok alice"},
        {"issued 29 s ahead", with([&](json& c) { c["iat"] = now + 29; }), "ok alice"},
        {"expired", with([&](json& c) { c["exp"] = now - 30; }), "bearer: invalid token: exp"},
        {"no exp", with([](json& c) { c.erase("exp"); }), "bearer: invalid token: exp"},
        {"not yet valid", with([&](json& c) { c["nbf"] = now + 30; }),
         "bearer: invalid token: nbf"},
        {"no iat", with([](json& c) { c.erase("iat"); }), "bearer: invalid token: iat"},
        {"typ JWT", key.Sign(header("k1", "JWT"), claims(now).dump()),
         "bearer: invalid token: typ"},
        {"wrong aud", with([](json& c) { c["aud"] = "other"; }), "bearer: invalid token: aud"},
        {"no aud", with([](json& c) { c.erase("aud"); }), "bearer: invalid token: aud"},
        {"wrong iss", with([](json& c) { c["iss"] = "https://evil.example"; }),
         "bearer: invalid token: iss"},
        {"no sub", with([](json& c) { c.erase("sub"); }), "bearer: invalid token: sub"},
        {"alg es256", key.Sign(header("k1", "at+jwt", "es256"), claims(now).dump()),
         "bearer: invalid token: alg"},
        {"alg RS256", key.Sign(header("k1", "at+jwt", "RS256"), claims(now).dump()),
         "bearer: invalid token: alg"},
        {"alg none",
         kB64.EncodeToString(header("k1", "at+jwt", "none")) + "." +
             kB64.EncodeToString(claims(now).dump()) + ".",
         "bearer: invalid token: alg"},
        {"point off the curve", key.Sign(header("bent"), claims(now).dump()),
         "bearer: invalid token: kid"},
        {"key for encryption", key.Sign(header("enc"), claims(now).dump()),
         "bearer: invalid token: kid"},
        {"no kid", key.Sign(header(""), claims(now).dump()), "bearer: invalid token: kid"},
        {"other key", other.Sign(header("k1"), claims(now).dump()),
         "bearer: invalid token: signature"},
        {"short signature", signedText + "." + sig.substr(0, 84),
         "bearer: invalid token: signature"},
        {"padded base64url", signedText + "." + sig + "=", "bearer: invalid token: format"},
        {"stray bits", signedText + "." + sig.substr(0, 85) + "B", "bearer: invalid token: format"},
        {"standard alphabet", signedText + ".+" + sig.substr(1), "bearer: invalid token: format"},
        {"two parts", signedText, "bearer: invalid token: format"},
        {"four parts", valid + ".x", "bearer: invalid token: format"},
        {"header not JSON", kB64.EncodeToString("{alg") + "." + valid.substr(valid.find('.') + 1),
         "bearer: invalid token: format"},
        {"claims not JSON", key.Sign(header("k1"), "[1,"), "bearer: invalid token: format"},
        {"exp a string", with([](json& c) { c["exp"] = "soon"; }), "bearer: invalid token: format"},
        {"8193 bytes", std::string(8193, 'a'), "bearer: invalid token: size"},
    };
    auto keys = NewKeys(setURL(), *client_, clk);
    for (auto& c : cases) {
      auto got = co_await Verify(base::Background(), c.token, kIss, kAud, keys, clk->Now());
      EXPECT_EQ(text(got), c.want) << c.name;
      // The text alone would not show that the error wraps errInvalidToken, which callers use to
      // tell a bad token from unavailable keys.
      if (!got && c.want != "ok alice")
        EXPECT_TRUE(base::Is(got.error(), errInvalidToken)) << c.name;
    }
    co_await keys->Close();
  });
}

TEST_F(BearerTest, UnavailableKeySets) {
  Signer key;
  serve({key.JWK("k1")});
  std::string big = json{{"keys", {key.JWK("k1")}}}.dump();
  // Trailing spaces are valid JSON, so the padding changes the size alone: 65536 bytes is
  // accepted, and 65537 is refused although its content is the same.
  t::WriteFile(dir_->File("exact.json"), big + std::string(65536 - big.size(), ' '));
  t::WriteFile(dir_->File("over.json"), big + std::string(65537 - big.size(), ' '));
  // The first wrong character, the S, is byte 11. The expected error gives that position and none
  // of the content.
  t::WriteFile(dir_->File("notjson.json"), "{\"keys\": [SECRET");
  std::string port = std::to_string(srv_->Port());
  run([&](std::shared_ptr<clock::FakeClock> clk) -> boost::asio::awaitable<void> {
    std::string token = key.Sign(header("k1"), claims(unixNow(*clk)).dump());
    // The target is escaped because it travels inside the query of the /status URL, which answers
    // with a redirect to it.
    auto redirect = [&](const std::string& to) {
      return srv_->URL() + "/status?code=302&location=" + base::QueryEscape(to);
    };
    // localhost reaches the same server but is a different host name, which is enough for a
    // refusal. A redirect to plain http gets the same error, while a set whose own URL is not
    // https has its own.
    struct Case {
      std::string name, url, want;
    } cases[] = {
        {"exactly 64 KiB", srv_->URL() + "/file/exact.json", "ok alice"},
        {"redirect on the same host", redirect("/file/" + name_), "ok alice"},
        {"over 64 KiB", srv_->URL() + "/file/over.json",
         "bearer: keys unavailable: key set over 64 KB"},
        {"redirect to another host", redirect("https://localhost:" + port + "/file/" + name_),
         "bearer: keys unavailable: redirect to another host"},
        {"redirect to plain http", redirect("http://127.0.0.1:" + port + "/file/" + name_),
         "bearer: keys unavailable: redirect to another host"},
        {"not https", "http://127.0.0.1:" + port + "/file/" + name_,
         "bearer: keys unavailable: not an https URL"},
        {"status", srv_->URL() + "/file/missing.json", "bearer: keys unavailable: status 404"},
        {"not JSON", srv_->URL() + "/file/notjson.json",
         "bearer: keys unavailable: key set: json: syntax error at byte 11"},
    };
    for (auto& c : cases) {
      int failures = 0;
      // Every case gets a new set, so no key cached by an earlier case can hide a failed fetch.
      auto keys = NewKeys(c.url, *client_, clk)->OnFetchFailure([&] { ++failures; });
      auto got = co_await Verify(base::Background(), token, kIss, kAud, keys, clk->Now());
      EXPECT_EQ(text(got), c.want) << c.name;
      bool ok = c.want == "ok alice";
      if (!ok) EXPECT_TRUE(base::Is(got.error(), ErrKeysUnavailable)) << c.name;
      // One failed verification means one call of the hook, and a successful one means none,
      // redirects included.
      EXPECT_EQ(failures, ok ? 0 : 1) << c.name;
      co_await keys->Close();
    }
  });
}

TEST_F(BearerTest, UnknownKeyIDsFetchAtMostOnceAMinute) {
  Signer key, next;
  serve({key.JWK("k1")});
  size_t mark = srv_->Mark();
  run([&](std::shared_ptr<clock::FakeClock> clk) -> boost::asio::awaitable<void> {
    auto keys = NewKeys(setURL(), *client_, clk);
    // Not a coroutine itself: it hands back Verify's awaitable. Verify takes its arguments by
    // value, so the token built here outlives this call.
    auto verify = [&](const Signer& s, const std::string& kid) {
      return Verify(base::Background(), s.Sign(header(kid), claims(unixNow(*clk)).dump()), kIss,
                    kAud, keys, clk->Now());
    };
    EXPECT_EQ(text(co_await verify(key, "k1")), "ok alice");
    EXPECT_EQ(fetches(mark), 1u);
    EXPECT_EQ(text(co_await verify(key, "k1")), "ok alice");
    EXPECT_EQ(fetches(mark), 1u) << "a cached key needs no fetch";

    // The first unknown key ID may fetch straight away, although the set was loaded a moment ago.
    // That is the second fetch, and it starts the minute.
    EXPECT_EQ(text(co_await verify(key, "u1")), "bearer: invalid token: kid");
    clk->Advance(30s);
    EXPECT_EQ(text(co_await verify(key, "u2")), "bearer: invalid token: kid");
    EXPECT_EQ(fetches(mark), 2u) << "two unknown key IDs 30 s apart cause one fetch";

    // The issuer rotates its keys: after a minute the new key ID is fetched, the old is gone.
    serve({next.JWK("k2")});
    // 30 + 30 seconds after the fetch for u1 the minute is over, so the unknown k2 may cause the
    // third fetch.
    clk->Advance(30s);
    EXPECT_EQ(text(co_await verify(next, "k2")), "ok alice");
    EXPECT_EQ(fetches(mark), 3u);
    // A fetch replaces the whole set, so k1 is unknown now. No time has passed since the last
    // fetch for an unknown ID, so it is refused without another one.
    EXPECT_EQ(text(co_await verify(key, "k1")), "bearer: invalid token: kid");
    EXPECT_EQ(fetches(mark), 3u);

    // An hour on, a known key ID is served at once and the set refreshed in the background.
    serve({next.JWK("k2"), key.JWK("k1")});
    clk->Advance(std::chrono::hours(1));
    EXPECT_EQ(text(co_await verify(next, "k2")), "ok alice");
    // Without this wait the background refresh could still be running, and both the count and the
    // lookup of k1 would depend on timing.
    co_await keys->Wait();
    EXPECT_EQ(fetches(mark), 4u);
    EXPECT_EQ(text(co_await verify(key, "k1")), "ok alice") << "the refresh brought k1 back";
    EXPECT_EQ(fetches(mark), 4u);
    co_await keys->Close();
  });
}

TEST_F(BearerTest, ASetNeverLoadedIsFetchedByEveryVerificationOneFetchAtATime) {
  Signer key;
  size_t mark = srv_->Mark();
  run([&](std::shared_ptr<clock::FakeClock> clk) -> boost::asio::awaitable<void> {
    // Missing at first: the fetch fails (slowly), and the concurrent verifications share it.
    int failures = 0;
    // The file does not exist yet, so the server answers 404. The delay keeps that fetch in
    // progress long enough for all five verifications to join it.
    auto keys = NewKeys(setURL("?delay=300"), *client_, clk)->OnFetchFailure([&] { ++failures; });
    std::string token = key.Sign(header("k1"), claims(unixNow(*clk)).dump());
    // Sized in advance because the tasks write through pointers to the elements, which must not
    // move.
    std::vector<std::string> got(5);
    {
      base::TaskGroup g(co_await boost::asio::this_coro::executor);
      for (auto& out : got) {
        // Everything is passed as parameters, since the lambda object is gone before its coroutine
        // ends and captures would go with it. The outcome goes to out, and the task itself reports
        // no error even when the verification fails.
        g.Go([](std::shared_ptr<Keys> keys, std::string token, clock::Time now,
                std::string* out) -> boost::asio::awaitable<base::Error> {
          *out = text(co_await Verify(base::Background(), token, kIss, kAud, keys, now));
          co_return base::Error();
        }(keys, token, clk->Now(), &out));
      }
      co_await g.Wait();
    }
    for (auto& g : got) EXPECT_EQ(g, "bearer: keys unavailable: status 404");
    EXPECT_EQ(fetches(mark), 1u) << "concurrent verifications share one fetch";
    // The hook counts fetches, not verifications: five failed results, one failure.
    EXPECT_EQ(failures, 1);

    // Never loaded: the next verification fetches again, at once.
    serve({key.JWK("k1")});
    // The clock has not moved since the failed fetch. The limit of one fetch a minute does not
    // hold back a set that has never loaded.
    EXPECT_EQ(text(co_await Verify(base::Background(), token, kIss, kAud, keys, clk->Now())),
              "ok alice");
    EXPECT_EQ(fetches(mark), 2u);
    co_await keys->Close();
  });
}

TEST(ParseSet, KeepsUsableSigningKeysOnly) {
  Signer a, b;
  auto set = [](std::vector<json> keys) { return json{{"keys", keys}}.dump(); };
  // A P-256 coordinate is 32 bytes; one of 31 makes the key unusable.
  json shortX = a.JWK("short");
  shortX["x"] = kB64.EncodeToString(std::string(31, 'x'));
  // The point is still a valid one, so this key is dropped for its kty alone.
  json rsa = a.JWK("rsa");
  rsa["kty"] = "RSA";
  // Member names are matched without regard to case, and a key with neither use nor alg is
  // accepted.
  json upper = {{"KTY", "EC"}, {"Crv", "P-256"}, {"KID", "upper"}};
  upper["X"] = a.JWK("u")["x"];
  upper["y"] = a.JWK("u")["y"];
  // Unusable entries, the null among them, are skipped without failing the set. The expected list
  // is in alphabetical order, as the map gives it.
  auto keys = parseSet(set(
      {a.JWK("a"), shortX, rsa, upper, a.JWK("dup"), b.JWK("dup"), a.JWK("nouse", ""), nullptr}));
  ASSERT_TRUE(keys) << keys.error().Text();
  std::vector<std::string> kids;
  for (auto& [kid, k] : *keys) kids.push_back(kid);
  EXPECT_EQ(kids, (std::vector<std::string>{"a", "dup", "nouse", "upper"}));
  // The later "dup" (b's) replaced the earlier one.
  std::string tok = b.Sign(header("dup"), "{}");
  auto parts = parseToken(tok);
  ASSERT_TRUE(parts);
  // Both keys named "dup" are usable, so the list of IDs cannot show which was kept; a signature
  // made by b can.
  EXPECT_TRUE(verifySignature(*keys->at("dup"), parts->signedText, parts->signature));

  // A set without a keys member, or a plain null, is an empty set and not an error.
  EXPECT_TRUE(parseSet("{}").has_value());
  EXPECT_TRUE(parseSet("null").has_value());
  // Unlike an unusable key, a value of the wrong type or broken JSON fails the whole set. The
  // messages must not quote the input, neither the key text nor the numeric kid.
  for (std::string bad : {"", "[]", "{\"keys\": {}}", "{\"keys\": [1]}",
                          "{\"keys\": [{\"kid\": 7}]}", "{\"keys\": [{\"x\": \"SECRETKEY\", "}) {
    auto r = parseSet(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text().find("SECRET"), std::string::npos) << r.error().Text();
    EXPECT_EQ(r.error().Text().find("7"), std::string::npos) << r.error().Text();
  }
}

}  // namespace
}  // namespace zuv::bearer
