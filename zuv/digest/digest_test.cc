/*
 * Exercises parsing, answering, verifying and nonce handling, partly against the published RFC
 * examples and partly against small hand-made headers. The table tests compare exact error texts,
 * so they also fix the order in which the parsers make their checks. The nonce tests share a
 * fixture whose fake clock moves when a test advances it, which lets them probe the lifetime to
 * the nanosecond. The last test runs under real threads and asserts only what holds for every
 * interleaving.
 */
#include "zuv/digest/digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <thread>

#include "base/async/testing.h"
#include "base/hash.h"
#include "zuv/clock/fake.h"

namespace zuv::digest {
namespace {

using namespace std::chrono_literals;

// RFC 2617 section 3.5.
constexpr std::string_view kRFC2617Challenge =
    R"(Digest realm="testrealm@host.com", qop="auth,auth-int", )"
    R"(nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", opaque="5ccc069c403ebaf9f0171e9517f40e41")";
// It names no algorithm, so the parser's default of MD5 applies.
constexpr std::string_view kRFC2617Credentials =
    R"(Digest username="Mufasa", realm="testrealm@host.com", )"
    R"(nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", uri="/dir/index.html", qop=auth, nc=00000001, )"
    R"(cnonce="0a4f113b", response="6629fae49393a05397450978507c4ef1", )"
    R"(opaque="5ccc069c403ebaf9f0171e9517f40e41")";
constexpr std::string_view kRFC2617HA1 = "939e7578ed9e3c518a452acee763bce9";

// RFC 7616 section 3.9.1, one answer per algorithm.
std::string rfc7616Credentials(std::string_view algorithm, std::string_view response) {
  // Algorithm and response are the two parts that differ between the examples. The algorithm
  // stands unquoted, so the parser's token path is covered as well as the quoted one.
  return std::string(
             R"(Digest username="Mufasa", realm="http-auth@example.org", uri="/dir/index.html", algorithm=)") +
         std::string(algorithm) +
         R"(, nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", nc=00000001, )"
         R"(cnonce="f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", qop=auth, response=")" +
         std::string(response) + R"(", opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS")";
}
// Both responses belong to the password "Circle of Life", with a small "o", unlike the "Circle Of
// Life" of the older example.
constexpr std::string_view kRFC7616MD5 = "8ca523f5e9506fed4657c9700eebdbec";
constexpr std::string_view kRFC7616SHA256 =
    "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1";

// Turns hexadecimal text into its upper-case form to show that letter case doesn't matter. The
// cast to unsigned char is needed because toupper is undefined for negative values other than EOF.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(Verify, RFCExamples) {
  auto c = ParseCredentials(kRFC2617Credentials);
  // An assertion, not an expectation: the lines below dereference c, which is valid only after a
  // successful parse.
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Algorithm, "MD5");
  EXPECT_TRUE(Verify(*c, "GET", "testrealm@host.com", "Circle Of Life"));
  EXPECT_TRUE(VerifyHA1(*c, "GET", "testrealm@host.com", kRFC2617HA1));
  // HA1 is itself hashed as text, so this passes only because VerifyHA1 lower-cases it first.
  EXPECT_TRUE(VerifyHA1(*c, "GET", "testrealm@host.com", upper(std::string(kRFC2617HA1))));
  // One letter of the password in another case changes HA1, and on the next line another method
  // changes the second hash; either is enough to fail.
  EXPECT_FALSE(Verify(*c, "GET", "testrealm@host.com", "Circle of Life"));
  EXPECT_FALSE(Verify(*c, "REGISTER", "testrealm@host.com", "Circle Of Life"));
  // From here the same credentials carry an upper-case response, which both functions lower-case
  // before comparing.
  c->Response = upper(c->Response);
  EXPECT_TRUE(Verify(*c, "GET", "testrealm@host.com", "Circle Of Life"));
  EXPECT_TRUE(VerifyHA1(*c, "GET", "testrealm@host.com", kRFC2617HA1));

  for (auto [alg, response] : {std::pair{"MD5", kRFC7616MD5}, {"SHA-256", kRFC7616SHA256}}) {
    SCOPED_TRACE(alg);
    for (const std::string& r : {std::string(response), upper(std::string(response))}) {
      auto c7 = ParseCredentials(rfc7616Credentials(alg, r));
      ASSERT_TRUE(c7) << c7.error().Text();
      EXPECT_EQ(c7->Algorithm, alg);
      EXPECT_TRUE(Verify(*c7, "GET", "http-auth@example.org", "Circle of Life"));
    }
  }
  // A stored HA1 is an MD5 one: SHA-256 credentials are refused even when right.
  auto sha = ParseCredentials(rfc7616Credentials("SHA-256", kRFC7616SHA256));
  ASSERT_TRUE(sha);
  // The algorithm is tested before the HA1 is used, so the refusal doesn't depend on the last
  // argument.
  EXPECT_FALSE(VerifyHA1(*sha, "GET", "http-auth@example.org",
                         Response("SHA-256", "Mufasa", "http-auth@example.org", "Circle of Life",
                                  "", "", "", "", "", "")));
}

// Starts from credentials that both functions accept and damages one field at a time, so a refusal
// can be put down to that field.
TEST(Verify, Refusals) {
  const std::string realm = "zuv", password = "secret";
  Challenge ch{.Realm = realm, .Nonce = "n", .Algorithm = "MD5", .QOP = {"auth"}};
  const Credentials good = Answer(ch, "REGISTER", "sip:zuv", "alice", password, "cn", 1);
  ASSERT_TRUE(Verify(good, "REGISTER", realm, password));
  // Built by hand from user:realm:password, which checks the order and the separators
  // independently of Response.
  const std::string ha1 = base::HexHash(EVP_md5(), "alice:zuv:secret");
  ASSERT_TRUE(VerifyHA1(good, "REGISTER", realm, ha1));
  EXPECT_FALSE(VerifyHA1(good, "REGISTER", realm, base::HexHash(EVP_md5(), "alice:zuv:other")));

  struct Case {
    const char* name;
    // A plain function pointer suffices because the lambdas in the table capture nothing.
    void (*change)(Credentials&);
  };
  // The count cases cover both wrong lengths and a wrong digit. The changed response keeps its
  // length and so reaches the byte comparison, while the short one has 31 characters against 32
  // and fails on size.
  const Case cases[] = {
      {"no qop", [](Credentials& c) { c.QOP.clear(); }},
      {"auth-int", [](Credentials& c) { c.QOP = "auth-int"; }},
      {"no cnonce", [](Credentials& c) { c.Cnonce.clear(); }},
      {"seven digits", [](Credentials& c) { c.NC = "0000001"; }},
      {"nine digits", [](Credentials& c) { c.NC = "000000001"; }},
      {"not hex", [](Credentials& c) { c.NC = "0000000g"; }},
      {"realm in another case", [](Credentials& c) { c.Realm = "ZUV"; }},
      {"another response",
       [](Credentials& c) { c.Response[0] = c.Response[0] == 'a' ? 'b' : 'a'; }},
      {"short response", [](Credentials& c) { c.Response.pop_back(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so the changes don't add up.
    Credentials cr = good;
    c.change(cr);
    EXPECT_FALSE(Verify(cr, "REGISTER", realm, password));
    EXPECT_FALSE(VerifyHA1(cr, "REGISTER", realm, ha1));
  }
}

TEST(Answer, Forms) {
  auto ch = ParseChallenge(kRFC2617Challenge);
  ASSERT_TRUE(ch) << ch.error().Text();
  // The parser keeps every offered quality in order, even "auth-int", which Answer passes over.
  EXPECT_EQ(ch->QOP, (std::vector<std::string>{"auth", "auth-int"}));
  // Same user, password, client nonce and count as the RFC example, so the published response must
  // come out.
  auto a = Answer(*ch, "GET", "/dir/index.html", "Mufasa", "Circle Of Life", "0a4f113b", 1);
  EXPECT_EQ(a.NC, "00000001");
  EXPECT_EQ(a.QOP, "auth");
  EXPECT_EQ(a.Response, "6629fae49393a05397450978507c4ef1");
  // Fixes the order of the fields and which are quoted: algorithm, nc and qop are bare tokens.
  EXPECT_EQ(a.String(),
            R"(Digest username="Mufasa", realm="testrealm@host.com", )"
            R"(nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", uri="/dir/index.html", )"
            R"(response="6629fae49393a05397450978507c4ef1", algorithm=MD5, cnonce="0a4f113b", )"
            R"(nc=00000001, qop=auth, opaque="5ccc069c403ebaf9f0171e9517f40e41")");
  auto h = AnswerHA1(*ch, "GET", "/dir/index.html", "Mufasa", upper(std::string(kRFC2617HA1)),
                     "0a4f113b", 1);
  // Equal responses show that the stored HA1 and the password lead to the same result.
  EXPECT_EQ(h.Response, a.Response);
  // The count is written in hexadecimal; a value with eight different digits would reveal a wrong
  // order or base.
  EXPECT_EQ(Answer(*ch, "GET", "/", "u", "p", "c", 0x1a2b3c4d).NC, "1a2b3c4d");

  Challenge sha{.Realm = "http-auth@example.org",
                .Nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v",
                .Algorithm = "SHA-256",
                .QOP = {"auth"}};
  EXPECT_EQ(Answer(sha, "GET", "/dir/index.html", "Mufasa", "Circle of Life",
                   "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", 1)
                .Response,
            kRFC7616SHA256);

  // Without qop (or with auth-int only): no cnonce, nc or qop; the RFC 2069 response.
  for (auto qop : {std::vector<std::string>{}, std::vector<std::string>{"auth-int"}}) {
    Challenge plain{.Realm = "r", .Nonce = "n", .Algorithm = "MD5", .QOP = qop};
    auto p = Answer(plain, "REGISTER", "sip:r", "u", "p", "cn", 1);
    EXPECT_EQ(p.String(), R"(Digest username="u", realm="r", nonce="n", uri="sip:r", response=")" +
                              p.Response + R"(", algorithm=MD5)");
    // Empty nc, cnonce and qop select the short form. The "cn" and 1 passed to Answer must leave
    // no trace in the response.
    EXPECT_EQ(p.Response, Response("MD5", "u", "r", "p", "REGISTER", "sip:r", "n", "", "", ""));
  }
}

TEST(ParseChallenge, Table) {
  struct Case {
    std::string_view in;
    // The full text is compared, so a case also pins down which check fails first.
    std::string err;  // empty: parses
    // The defaults describe the plainest header, so a case states only what differs from it.
    std::string algorithm = "MD5";
    std::vector<std::string> qop = {};
    std::string realm = "r";
    bool stale = false;
  };
  // In realm="r, nonce="n the quoted value runs on to the next quote and becomes "r, nonce=",
  // which leaves a bare n with no equals sign. In the case ending in a backslash there is nothing
  // left to escape, so the quote counts as unclosed. An empty header has an empty scheme and is
  // therefore "not digest".
  const Case cases[] = {
      {R"(Digest realm="r", nonce="n")", ""},
      {R"(  digest realm=r,nonce=n, algorithm=sha-256  )", "", "SHA-256"},
      {R"(DIGEST realm="r", nonce="n", algorithm="md5", qop="auth, auth-int", stale=TRUE)",
       "",
       "MD5",
       {"auth", "auth-int"},
       "r",
       true},
      {R"(Digest realm="r", nonce="n", qop=",, ,", stale=false, domain="sip:x", x=y)", ""},
      {R"(Digest realm="a \"b\" \\c", nonce="n")", "", "MD5", {}, R"(a "b" \c)"},
      {R"(Digest realm="r", nonce="n", algorithm=MD5-sess)",
       "digest: malformed header: unsupported algorithm"},
      {R"(Digest realm="r", nonce="n", algorithm=)",
       "digest: malformed header: unsupported algorithm"},
      {R"(Basic realm="r")", "digest: malformed header: not digest"},
      {R"(Digest realm="r", nonce="n", REALM="s")", "digest: malformed header: realm twice"},
      {R"(Digest realm="r", nonce="n", stale)",
       "digest: malformed header: parameter without value"},
      {R"(Digest nonce="n", realm="r)", "digest: malformed header: unclosed quote"},
      {R"(Digest realm="r, nonce="n)", "digest: malformed header: parameter without value"},
      {R"(Digest nonce="n", realm="r\)", "digest: malformed header: unclosed quote"},
      {R"(Digest realm="r", nonce="")", "digest: malformed header: no nonce"},
      {R"(Digest realm="r")", "digest: malformed header: no nonce"},
      {"", "digest: malformed header: not digest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ch = ParseChallenge(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(ch);
      EXPECT_EQ(ch.error().Text(), c.err);
      // Callers can test for the one base error whatever detail the text adds.
      EXPECT_TRUE(base::Is(ch.error(), errMalformed));
      continue;
    }
    ASSERT_TRUE(ch) << ch.error().Text();
    EXPECT_EQ(ch->Algorithm, c.algorithm);
    EXPECT_EQ(ch->QOP, c.qop);
    EXPECT_EQ(ch->Realm, c.realm);
    EXPECT_EQ(ch->Stale, c.stale);
    // Each header that parses carries the nonce "n", so the table needs no column for it.
    EXPECT_EQ(ch->Nonce, "n");
  }
}

TEST(ParseCredentials, Errors) {
  // The order of checks shows here: Basic with a bare token fails in the tokenizer before its
  // scheme is looked at, and username* is reported ahead of the unsupported MD5-sess. With both
  // nonce and uri missing, nonce is named because it is tested first.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"(Digest username="u", nonce="n", uri="sip:x")", "digest: malformed header: no response"},
      {R"(Digest nonce="n", uri="sip:x", response="r")", "digest: malformed header: no username"},
      {R"(Digest username="u", response="r")", "digest: malformed header: no nonce"},
      {R"(Digest username*=UTF-8''u, algorithm=MD5-sess, nonce="n")",
       "digest: malformed header: username*"},
      {R"(Digest username="u", nonce="n", uri="x", response="r", algorithm=SHA-512)",
       "digest: malformed header: unsupported algorithm"},
      {R"(Basic dXNlcjpwYXNz)", "digest: malformed header: parameter without value"},
      {R"(Bearer x=y)", "digest: malformed header: not digest"},
  };
  for (auto [in, err] : cases) {
    auto c = ParseCredentials(in);
    ASSERT_FALSE(c) << in;
    EXPECT_EQ(c.error().Text(), err) << in;
  }
  // Empty values count as present.
  auto c = ParseCredentials(R"(Digest username="", nonce="", uri="", response="")");
  // An empty nonce passes here, whereas ParseChallenge refuses one.
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Algorithm, "MD5");
}

TEST(Challenge, StringReadsBack) {
  // The realm holds both characters that need a backslash, so writing and reading have to undo
  // each other exactly.
  Challenge c{.Realm = R"(a "q" \ b)",
              .Nonce = "n1",
              .Opaque = "op",
              .Algorithm = "SHA-256",
              .QOP = {"auth", "auth-int"},
              .Stale = true};
  EXPECT_EQ(c.String(),
            R"(Digest realm="a \"q\" \\ b", nonce="n1", opaque="op", algorithm=SHA-256, )"
            R"(qop="auth,auth-int", stale=true)");
  auto back = ParseChallenge(c.String());
  ASSERT_TRUE(back);
  // Comparing the two texts covers every field at once, since all of them are set and written.
  EXPECT_EQ(back->String(), c.String());
  // Empty opaque, empty qop and a false stale are left out. The extra parentheses keep the commas
  // inside the braces from splitting the macro's arguments.
  EXPECT_EQ((Challenge{.Realm = "r", .Nonce = "n", .Algorithm = "MD5"}.String()),
            R"(Digest realm="r", nonce="n", algorithm=MD5)");
}

class NoncesTest : public ::testing::Test {
 protected:
  // Declared before clk, whose initializer takes the loop's executor; members are built in this
  // order and destroyed in reverse.
  base::testing::Loop loop;
  std::shared_ptr<clock::FakeClock> clk = std::make_shared<clock::FakeClock>(loop.executor());
  // Kept as a member so that a test can build a second Nonces with the same key.
  std::vector<uint8_t> key = std::vector<uint8_t>(32, 7);
  std::unique_ptr<Nonces> nonces = NewNonces(clk, key, 300s);
};

TEST_F(NoncesTest, CountsRiseStrictly) {
  std::string n = nonces->Issue("zuv");
  // 32 bytes are 256 bits, and at six bits a character without padding that takes 43 characters.
  EXPECT_EQ(n.size(), 43u);
  // The clock hasn't moved between the two calls, so the random bytes make the difference.
  EXPECT_NE(n, nonces->Issue("zuv"));
  EXPECT_FALSE(nonces->Use(n, "zuv", "00000000"));
  EXPECT_TRUE(nonces->Use(n, "zuv", "00000001"));
  EXPECT_TRUE(nonces->Use(n, "zuv", "00000002"));
  EXPECT_TRUE(nonces->Use(n, "zuv", "00000005"));
  EXPECT_FALSE(nonces->Use(n, "zuv", "00000005"));
  EXPECT_FALSE(nonces->Use(n, "zuv", "00000003"));
  // The digit A is 10, above the 5 accepted before. The lower-case form on the next line is the
  // same number and so a repeat.
  EXPECT_TRUE(nonces->Use(n, "zuv", "0000000A"));
  EXPECT_FALSE(nonces->Use(n, "zuv", "0000000a"));
  // Nine digits, and seven on the next line: the length is refused whatever the number would be.
  EXPECT_FALSE(nonces->Use(n, "zuv", "000000ff0"));
  EXPECT_FALSE(nonces->Use(n, "zuv", "0000010"));

  // A first use may start at any count.
  EXPECT_TRUE(nonces->Use(nonces->Issue("zuv"), "zuv", "ffffffff"));
}

TEST_F(NoncesTest, RefusesForgeriesOtherRealmsAndAge) {
  std::string n = nonces->Issue("zuv");
  EXPECT_FALSE(nonces->Use(n, "other", "00000001"));
  std::string forged = n;
  // Character 30 covers bits 180 to 185, which lie in bytes 22 and 23 and so within the MAC. The
  // replacement is chosen to differ from what stands there.
  forged[30] = forged[30] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(nonces->Use(forged, "zuv", "00000001"));
  // The same nonce under another key (as after a restart).
  EXPECT_FALSE(NewNonces(clk, std::vector<uint8_t>(32, 8), 300s)->Use(n, "zuv", "00000001"));
  // The decoder skips line breaks; the nonce with one is another text for the same bytes.
  EXPECT_FALSE(nonces->Use(n + "\n", "zuv", "00000001"));
  // One character short, so the length check refuses it before decoding.
  EXPECT_FALSE(nonces->Use(n.substr(0, 42), "zuv", "00000001"));
  EXPECT_FALSE(nonces->Use("", "zuv", "00000001"));

  std::string late = nonces->Issue("zuv");
  clk->Advance(300s - 1ns);
  // The age is 1ns below the lifetime, the last moment at which it is accepted.
  EXPECT_TRUE(nonces->Use(late, "zuv", "00000001"));
  std::string atEnd = nonces->Issue("zuv");
  clk->Advance(1ns);
  // The age is now exactly 300s. The higher count doesn't help, because age is checked before the
  // table.
  EXPECT_FALSE(nonces->Use(late, "zuv", "00000002"));
  clk->Advance(300s - 1ns);
  // Issued 1ns before the previous check, this nonce has also reached 300s, and it is refused
  // although it was not used before.
  EXPECT_FALSE(nonces->Use(atEnd, "zuv", "00000001"));

  // Issued by a clock ahead of ours: an issue time after now.
  auto ahead = std::make_shared<clock::FakeClock>(loop.executor(),
                                                  clk->Now().Wall() + std::chrono::seconds(1));
  // It shares the key and context, so the MAC is right and the issue time alone causes the
  // refusal.
  std::string future = NewNonces(ahead, key, 300s)->Issue("zuv");
  EXPECT_FALSE(nonces->Use(future, "zuv", "00000001"));
  clk->Advance(1s);
  // Issue time and now are equal here, which is allowed: the age is zero.
  EXPECT_TRUE(nonces->Use(future, "zuv", "00000001"));
}

TEST_F(NoncesTest, FullTableRefusesNewNoncesUntilPruned) {
  std::string first = nonces->Issue("zuv");
  ASSERT_TRUE(nonces->Use(first, "zuv", "00000001"));
  clk->Advance(10s);
  // Starts at 1 because first already holds an entry; the loop brings the table to exactly
  // kMaxUsed. These nonces are 10s younger than first.
  for (size_t i = 1; i < Nonces::kMaxUsed; ++i) {
    ASSERT_TRUE(nonces->Use(nonces->Issue("zuv"), "zuv", "00000001")) << i;
  }
  std::string fresh = nonces->Issue("zuv");
  // The table is full and its oldest entry is 10s old, so pruning finds nothing to drop.
  EXPECT_FALSE(nonces->Use(fresh, "zuv", "00000001"));
  EXPECT_TRUE(nonces->Use(first, "zuv", "00000002"));  // known ones keep working

  // Once the first has aged out, pruning makes room for one.
  clk->Advance(290s);
  // First is now 300s old and is dropped, while the others and fresh are 290s old. Fresh takes the
  // one free place.
  EXPECT_TRUE(nonces->Use(fresh, "zuv", "00000001"));
  // The table is full again and its entries are still within their lifetime, so another new nonce
  // is refused.
  EXPECT_FALSE(nonces->Use(nonces->Issue("zuv"), "zuv", "00000001"));
}

TEST_F(NoncesTest, ConcurrentUse) {
  std::vector<std::thread> threads;
  std::atomic<int> accepted = 0;
  std::string shared = nonces->Issue("zuv");
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, since the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Each nonce here is new and used once, and 800 of them stay far below the table's limit,
        // so every use must succeed.
        if (nonces->Use(nonces->Issue("zuv"), "zuv", "00000001")) ++accepted;
      }
      // Each thread uses the shared nonce with its own count; the highest one always wins.
      (void)nonces->Use(shared, "zuv", t == 3 ? "00000100" : "00000001");
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(accepted, 800);
  // After the join the recorded count is 256 in every interleaving, so the same count again is a
  // replay.
  EXPECT_FALSE(nonces->Use(shared, "zuv", "00000100"));
}

}  // namespace
}  // namespace zuv::digest
