// App authentication against the gateway's own users (digest), a Kamailio-like source, and
// bearer tokens checked against a key set served over HTTPS on loopback.

#include "zuv/registrar/auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/async/testing.h"
#include "base/http/testing.h"
#include "zuv/bearer/signer_testing.h"
#include "zuv/clock/fake.h"
#include "zuv/registrar/fakes_test.h"

namespace zuv::registrar {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using nlohmann::json;
using ::testing::ElementsAre;
namespace ht = base::http::testing;

constexpr const char* kIss = "https://issuer.example";
constexpr const char* kAud = "zuv-upstream";

// Stands in for the Kamailio side with two settings. With source left null the upstream has no
// open source, and Claim() fails whatever it is asked.
class FakeFederation : public Federation {
 public:
  std::shared_ptr<usersource::Source> source;
  std::map<std::string, std::string> domains;  // canonical -> stored
  base::Result<std::string> Claim(std::string_view) const override {
    return base::Unexpected(base::Error::New("unclaimed"));
  }
  std::shared_ptr<usersource::Source> Source(std::string_view) const override { return source; }
  base::Result<std::string> StoredDomain(std::string_view, std::string_view d) const override {
    // An empty map stands for a domain table that has not loaded, which must give another error
    // than a loaded table that lacks the domain: unavailable against missing.
    if (domains.empty()) return base::Unexpected(usersource::ErrUserUnavailable);
    auto it = domains.find(std::string(d));
    if (it == domains.end()) return base::Unexpected(usersource::ErrUserMissing);
    return it->second;
  }
};

// What one REGISTER's check did.
struct Outcome {
  int status = 0;  // the answer, 0 when authenticated
  std::vector<std::string> challenges;
  bool counted = false;  // the failure counted toward a ban
  std::optional<Authenticated> ok;
  bool bearer = false;
};

// The certificate authority, directory and key-set server are shared by the suite, while the
// store, nonces, bans and key sets are new for each test. Within one test they carry over from one
// check() to the next, which the replay and last-seen tests rely on.
class AuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ht::TempDir();
    ca_ = new ht::CA(ht::MakeLoopbackCA(*dir_));
    // OpenSSL takes its default roots from this variable. It is set before SetUp() makes an HTTP
    // client, so that the loopback server's certificate can be verified.
    setenv("SSL_CERT_FILE", ca_->CertFile.c_str(), 1);
    // The pointer may be null when the server did not start, so keySetURL() tests it and the
    // bearer test asserts it before use.
    srv_ = ht::FakeServer::Start(*ca_, *dir_).release();
  }
  static void TearDownTestSuite() {
    // Torn down in reverse order of creation, since the server was started with the other two.
    delete srv_;
    delete ca_;
    delete dir_;
  }

  void SetUp() override {
    auto c = base::http::NewClient({.Timeout = 10s});
    ASSERT_TRUE(c) << c.error().Text();
    keys_.emplace(*c, clk, telemetry::Metrics());
    // The tenant and its data key must be stored before addUser() runs, because addUser() encrypts
    // each password under that key.
    st.tenants["t1"] = {.ID = "t1", .DataKey = *vault.NewDataKey("t1")};
    addUser("u1", "alice", "secret", true);
    // dora has alice's password and differs in being disabled, so her refusal with the right
    // password comes from that flag.
    addUser("u2", "dora", "secret", false);
    // Set here and not in the initializer of parts, because keys_ stays empty until the HTTP
    // client has been made.
    parts.bearer = &*keys_;
  }
  void TearDown() override {
    // The key sets' background refreshes end with the sets.
    keys_.reset();
  }

  void addUser(std::string id, std::string name, std::string password, bool enabled) {
    model::User u{
        .ID = id, .TenantID = "t1", .UpstreamID = "up", .Username = name, .Enabled = enabled};
    u.PasswordEnc = *vault.Encrypt(st.tenants["t1"].DataKey, password,
                                   {"t1", id, std::string(secrets::kFieldSIPPassword)});
    // Two hours back is old enough for the first successful check to record a new time; a second
    // check at the same fake time then leaves it alone.
    u.LastSeenAt = clk->Now().Wall() - 2h;
    // The fake store's key is the upstream ID and the user name, such as "up/alice"; the user's
    // own ID is not part of it.
    st.users["up/" + name] = u;
  }

  model::Upstream upstream(model::AppAuth a = model::AppAuth::kDigest) {
    model::Upstream up{.ID = "up", .TenantID = "t1", .Host = "example.com", .AppAuth = a};
    // Issuer settings are filled in just for the modes that accept tokens, with a key-set URL that
    // belongs to the running test.
    if (model::AllowsBearer(a)) up.Bearer = model::Bearer{kIss, kAud, keySetURL()};
    return up;
  }

  // Runs one REGISTER through authenticate() with a new handling but the fixture's shared state.
  // The domain passed is empty, so federatedDomain() is tested on its own elsewhere.
  Outcome check(const model::Upstream& up, std::vector<std::string> headers,
                std::string to = "sip:alice@example.com") {
    testing::FakeHandling h(&parts, testing::Register(headers, "192.0.2.1:5061", to),
                            base::log::Logger());
    // Must be the address given to bans.lift() below, or a counted failure would go unnoticed and
    // its ban would remain.
    h.source = "192.0.2.1";
    h.aor = "sip:alice@example.com";
    Outcome out;
    // The lambda captures nothing and takes its data as parameters, which live in the coroutine
    // frame, so the coroutine does not depend on the lifetime of the lambda object.
    base::testing::RunCoro(
        [](AuthCheck a, model::Upstream up, Outcome& out) -> awaitable<void> {
          out.ok = co_await a.authenticate({}, up, "");
        }(AuthCheck(h), up, out),
        {.threads = 2});
    // No response sent means that the REGISTER passed, and status keeps its 0.
    if (!h.sent.empty()) {
      out.status = h.last();
      for (const auto& c : h.sent.back()->GetHeaders("WWW-Authenticate")) {
        out.challenges.push_back(c->Value());
      }
    }
    // lift() both reports the ban and removes it, so the next check() starts with a clean source
    // even after a refusal.
    out.counted = bans.lift("192.0.2.1");  // a limit of 1: every counted failure bans
    out.bearer = h.bearer;
    return out;
  }

  // The digest answer to the first challenge of a 401.
  std::string answer(const Outcome& challenged, std::string user, std::string password,
                     uint32_t nc = 1) {
    // Takes the first challenge, which is the SHA-256 one for own users. A repeated answer to the
    // same nonce needs a higher or at least unused nc, or it is a replay; at() throws if nothing
    // was challenged.
    auto c = digest::ParseChallenge(challenged.challenges.at(0));
    EXPECT_TRUE(c) << challenged.challenges.at(0);
    return "Authorization: " +
           digest::Answer(*c, "REGISTER", "sip:example.com", user, password, "cn", nc).String();
  }

  std::string keySetURL() const { return srv_ ? srv_->URL() + "/file/" + keySetName() : ""; }
  // The tests share one directory, so naming the file after the test keeps one test's keys from
  // replacing another's.
  std::string keySetName() const {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name() + std::string(".json");
  }
  void serveKeys(const std::vector<json>& keys) {
    ht::WriteFile(dir_->File(keySetName()), json{{"keys", keys}}.dump());
  }
  // Times come from the fake clock: the token was issued 10 s ago and expires in 300 s, whatever
  // the real time is. The kid is "k1" for any signer, so a token from an unpublished key still
  // names the published one and has to fail on its signature.
  std::string token(const bearer::testing::Signer& key, const std::string& sub) {
    double now = std::chrono::duration<double>(clk->Now().Wall().time_since_epoch()).count();
    json claims = {
        {"iss", kIss}, {"sub", sub}, {"aud", kAud}, {"exp", now + 300}, {"iat", now - 10}};
    json header = {{"alg", "ES256"}, {"typ", "at+jwt"}, {"kid", "k1"}};
    return key.Sign(header.dump(), claims.dump());
  }

  static ht::TempDir* dir_;
  static ht::CA* ca_;
  static ht::FakeServer* srv_;

  boost::asio::io_context clockIO;  // never run: the fake clock's timers never fire
  // Declared before the members built from it, because members are initialized in declaration
  // order. No test here moves it, so nothing expires between two checks.
  std::shared_ptr<clock::FakeClock> clk =
      std::make_shared<clock::FakeClock>(clockIO.get_executor());
  secrets::Vault vault = secrets::NewVault(std::array<uint8_t, 32>{7});
  testing::FakeStore st;
  Cache bindings;
  AuthBans bans{clk, 1, 10min, 15min};
  WarnLimit warns{clk, 10min};
  digest::Nonces nonces{clk, std::vector<uint8_t>(32, 1), 300s};
  ZuvSource own{st, &vault, telemetry::Metrics()};
  FakeFederation fed;
  // Optional because it needs the client made in SetUp(), and so that TearDown() can end it while
  // the clock and its io_context still exist.
  std::optional<IssuerKeys> keys_;
  // Declared last, so that the addresses it collects belong to members that are already built.
  RegistrarParts parts{.bindings = &bindings,
                       .bans = &bans,
                       .warns = &warns,
                       .store = &st,
                       .clock = clk,
                       .vault = &vault,
                       .nonces = &nonces,
                       .users = &own,
                       .fed = &fed};
};

ht::TempDir* AuthTest::dir_ = nullptr;
ht::CA* AuthTest::ca_ = nullptr;
ht::FakeServer* AuthTest::srv_ = nullptr;

// A challenge that does not parse is returned whole, so a failed comparison prints the offending
// text.
std::string alg(const std::string& challenge) {
  auto c = digest::ParseChallenge(challenge);
  return c ? c->Algorithm : challenge;
}

// A request without usable credentials is challenged, not counted. Digest challenges come first,
// SHA-256 before MD5, and the Bearer one last, so that the indexes below select them.
TEST_F(AuthTest, ChallengesByAppAuthAndUserSource) {
  auto digestOnly = check(upstream(), {});
  EXPECT_EQ(digestOnly.status, 401);
  ASSERT_EQ(digestOnly.challenges.size(), 2u);
  EXPECT_EQ(alg(digestOnly.challenges[0]), "SHA-256");
  EXPECT_EQ(alg(digestOnly.challenges[1]), "MD5");
  // Both algorithms are offered over one nonce, so the client may answer either challenge.
  EXPECT_EQ(digest::ParseChallenge(digestOnly.challenges[0])->Nonce,
            digest::ParseChallenge(digestOnly.challenges[1])->Nonce);
  EXPECT_EQ(digest::ParseChallenge(digestOnly.challenges[0])->Realm, "example.com");
  EXPECT_FALSE(digestOnly.counted);

  auto kam = upstream();
  kam.UserSource = model::UserSource::kKamailio;
  auto k = check(kam, {});
  ASSERT_EQ(k.challenges.size(), 1u);
  EXPECT_EQ(alg(k.challenges[0]), "MD5");

  // A Bearer header with no token is treated as having none: the Bearer challenge carries no error
  // parameter.
  auto both = check(upstream(model::AppAuth::kBoth), {"Authorization: Bearer"});
  ASSERT_EQ(both.challenges.size(), 3u);
  EXPECT_EQ(both.challenges[2], "Bearer realm=\"example.com\"");
  auto two = check(upstream(model::AppAuth::kBoth),
                   {"Authorization: Bearer a", "Authorization: Bearer b"});
  EXPECT_EQ(two.challenges.size(), 3u);  // no single token: digest it is

  auto bearerOnly = check(upstream(model::AppAuth::kBearer), {});
  EXPECT_THAT(bearerOnly.challenges, ElementsAre("Bearer realm=\"example.com\""));
  EXPECT_FALSE(bearerOnly.counted);

  // A realm that a header cannot carry is refused; a quote is escaped.
  auto bad = upstream(model::AppAuth::kBearer);
  // A carriage return and line feed inside the realm would end the header and start a new one, so
  // the answer is 500 with no such challenge.
  bad.Realm = "evil\r\nX-Injected: 1";
  EXPECT_EQ(check(bad, {}).status, 500);
  bad.Realm = "a\"b";
  EXPECT_THAT(check(bad, {}).challenges, ElementsAre("Bearer realm=\"a\\\"b\""));
}

// One challenge is answered again and again with different nonce counts, so each row fails or
// passes for its own reason and not as a replay.
TEST_F(AuthTest, DigestAgainstOwnUsers) {
  const std::string kAlice = "sip:alice@example.com";
  auto up = upstream();
  auto first = check(up, {});
  auto ok = check(up, {answer(first, "alice", "secret")});
  ASSERT_TRUE(ok.ok);
  EXPECT_EQ(ok.ok->cred.Username, "alice");
  EXPECT_EQ(ok.ok->cred.Password, "secret");
  EXPECT_EQ(st.users["up/alice"].LastSeenAt, clk->Now().Wall());  // last seen 2 h ago
  EXPECT_EQ(st.touches, 1);
  // The same answer again: a replayed nonce count earns a stale challenge, not a failure.
  auto replay = check(up, {answer(first, "alice", "secret")});
  EXPECT_EQ(replay.status, 401);
  EXPECT_TRUE(digest::ParseChallenge(replay.challenges[0])->Stale);
  EXPECT_FALSE(replay.counted);
  // Seen a moment ago: not touched again.
  EXPECT_TRUE(check(up, {answer(first, "alice", "secret", 2)}).ok);
  EXPECT_EQ(st.touches, 1);

  // Status 0 stands for authenticated. A name that differs from the To user gives 403, while an
  // unknown user, a wrong password and a disabled user all give the same 401. Credentials for
  // another realm are not counted, since they make no claim about this one.
  struct {
    std::string name;
    std::vector<std::string> headers;
    std::string to;
    // dora's row reuses nonce count 1, already spent by alice, and still expects a counted 401
    // rather than the uncounted stale challenge of a replay.
    int status;
    bool counted;
  } cases[] = {
      {"wrong password", {answer(first, "alice", "guess", 3)}, kAlice, 401, true},
      {"escaped To user",
       {answer(first, "alice", "secret", 4)},
       "sip:al%69ce@example.com",
       0,
       false},
      {"another user's name", {answer(first, "bob", "secret", 5)}, kAlice, 403, true},
      {"unknown user", {answer(first, "bob", "x", 6)}, "sip:bob@example.com", 401, true},
      {"disabled user, right password",
       {answer(first, "dora", "secret")},
       "sip:dora@example.com",
       401,
       true},
      {"two credentials for the realm",
       {answer(first, "alice", "secret", 7), answer(first, "alice", "secret", 8)},
       kAlice,
       401,
       true},
      {"not digest", {"Authorization: Basic YWxpY2U6c2VjcmV0"}, kAlice, 401, true},
      {"another realm only",
       {"Authorization: Digest username=\"alice\", realm=\"other\", nonce=\"n\", "
        "uri=\"sip:example.com\", response=\"00\""},
       kAlice,
       401,
       false},
      // Each host would be an AOR of its own, with a binding and a lease at the PBX.
      {"a To host that is not the upstream's",
       {answer(first, "alice", "secret", 10)},
       "sip:alice@elsewhere.example",
       403,
       true},
      {"the upstream's host written otherwise",
       {answer(first, "alice", "secret", 11)},
       "sip:alice@EXAMPLE.com.",
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = check(up, c.headers, c.to);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.counted, c.counted);
    EXPECT_EQ(bool(got.ok), c.status == 0);
  }

  // A failing store must show as 500, not as a refusal of credentials that may be right. Count 9
  // was left unused by the rows above.
  st.userErr = base::Error::New("database is locked");
  EXPECT_EQ(check(up, {answer(first, "alice", "secret", 9)}).status, 500);
  st.userErr = {};

  // With a realm of its own, the upstream's users may name either.
  up.Realm = "pbx.example";
  // A new challenge is needed because the realm is part of the digest; answers to the first one
  // name "example.com".
  auto realmed = check(up, {});
  EXPECT_TRUE(check(up, {answer(realmed, "alice", "secret", 1)}, "sip:alice@pbx.example").ok);
  EXPECT_TRUE(check(up, {answer(realmed, "alice", "secret", 2)}, kAlice).ok);
  EXPECT_EQ(check(up, {answer(realmed, "alice", "secret", 3)}, "sip:alice@other.example").status,
            403);
}

// Lookup() can return an error together with data: a disabled user is reported missing but keeps
// the credential and user, while an unknown name has no user. Callers must look at Err before
// trusting the credential.
TEST_F(AuthTest, OwnUserSource) {
  base::testing::RunCoro([&]() -> awaitable<void> {
    auto alice = co_await own.Lookup({}, {.UpstreamID = "up", .Username = "alice"});
    EXPECT_FALSE(alice.Err);
    EXPECT_EQ(alice.Cred.Password, "secret");
    auto dora = co_await own.Lookup({}, {.UpstreamID = "up", .Username = "dora"});
    EXPECT_TRUE(base::Is(dora.Err, usersource::ErrUserMissing));
    EXPECT_EQ(dora.Cred.Password, "secret");  // kept, for revocation
    EXPECT_TRUE(dora.User);
    auto none = co_await own.Lookup({}, {.UpstreamID = "up", .Username = "nobody"});
    EXPECT_TRUE(base::Is(none.Err, usersource::ErrUserMissing));
    EXPECT_FALSE(none.User);
    // Without a vault the user exists but the password cannot be decrypted, so the result is
    // unavailable, not missing.
    ZuvSource noVault{st, nullptr, telemetry::Metrics()};
    auto sealed = co_await noVault.Lookup({}, {.UpstreamID = "up", .Username = "alice"});
    EXPECT_TRUE(base::Is(sealed.Err, usersource::ErrUserUnavailable));
    EXPECT_EQ(sealed.Err.Text(),
              "usersource: user unavailable: user u1: no vault for managed "
              "passwords");
    EXPECT_TRUE(sealed.Cred.Password.empty());
    // The temporary source lives until the whole co_await expression ends, so its coroutine can
    // use it throughout.
    auto closed = co_await Unopened().Lookup({}, {});
    EXPECT_TRUE(base::Is(closed.Err, usersource::ErrUserUnavailable));
  }());
}

TEST_F(AuthTest, KamailioDomainsAndRealm) {
  auto up = upstream();
  up.UserSource = model::UserSource::kKamailio;
  up.Kamailio = model::Kamailio{.UseDomain = true};
  // The mixed case shows that the upstream's own host matches without regard to case and comes
  // back as configured, even while the domain table is not loaded.
  up.Host = "Example.com";
  EXPECT_EQ(*storedDomain(parts, up, "example.com"), "Example.com");
  EXPECT_TRUE(base::Is(storedDomain(parts, up, "b.example").error(),
                       usersource::ErrUserUnavailable));  // table not loaded
  fed.domains = {{"b.example", "B.example"}};
  EXPECT_EQ(*storedDomain(parts, up, "b.example"), "B.example");
  EXPECT_TRUE(base::Is(storedDomain(parts, up, "c.example").error(), usersource::ErrUserMissing));
  // The realm follows the stored domain until the upstream has a fixed realm, which then wins.
  EXPECT_EQ(realm(up, "B.example"), "B.example");
  up.Realm = "fixed";
  EXPECT_EQ(realm(up, "B.example"), "fixed");

  testing::FakeHandling h(&parts, testing::Register({}, "192.0.2.1:1", "sip:a@c.example"),
                          base::log::Logger());
  EXPECT_FALSE(AuthCheck(h).federatedDomain(up));
  EXPECT_EQ(h.last(), 404);
  // The fake's source is null, so sourceOf() hands out an Unopened, whose lookups fail as
  // unavailable, instead of a null pointer.
  auto closed = sourceOf(parts, up);  // the federation has no open source for it
  EXPECT_NE(dynamic_cast<Unopened*>(closed.get()), nullptr);
  up.UserSource = model::UserSource::kZuv;
  EXPECT_EQ(sourceOf(parts, up).get(), &own);
}

TEST_F(AuthTest, BearerTokensAgainstTheIssuersKeys) {
  ASSERT_NE(srv_, nullptr) << "the key-set server did not start";
  // Only the first signer's key is published; the second makes well-formed tokens that the key set
  // cannot verify.
  bearer::testing::Signer key, other;
  serveKeys({key.JWK("k1")});
  auto up = upstream(model::AppAuth::kBearer);
  auto bearerHeader = [&](const bearer::testing::Signer& k, const std::string& sub) {
    return "Authorization: Bearer " + token(k, sub);
  };
  // The subject's host differs in case and has a trailing dot, yet names the same user as the To
  // URI.
  auto ok = check(up, {bearerHeader(key, "sip:alice@EXAMPLE.com.")});
  ASSERT_TRUE(ok.ok);
  // The token holds no password; this one was looked up in the user store after the token was
  // accepted.
  EXPECT_EQ(ok.ok->cred.Password, "secret");
  EXPECT_TRUE(ok.bearer);

  const std::string refused = "Bearer realm=\"example.com\", error=\"invalid_token\"";
  // A valid token for somebody else gives 403 without a challenge. A subject that is not a sip:
  // URI with a user part, or a bad signature, gives 401 with the invalid_token error.
  struct {
    std::string name;
    std::string header;
    int status;
    bool counted;
    std::vector<std::string> challenges;
  } cases[] = {
      {"another user", bearerHeader(key, "sip:bob@example.com"), 403, true, {}},
      {"sips subject", bearerHeader(key, "sips:alice@example.com"), 401, true, {refused}},
      {"tel subject", bearerHeader(key, "tel:+15550100"), 401, true, {refused}},
      {"no user part", bearerHeader(key, "sip:example.com"), 401, true, {refused}},
      {"another key", bearerHeader(other, "sip:alice@example.com"), 401, true, {refused}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = check(up, {c.header});
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.counted, c.counted);
    EXPECT_EQ(got.challenges, c.challenges);
  }

  // The subject's user has no account: refused with the token error, counted.
  auto unknown = check(up, {bearerHeader(key, "sip:erin@example.com")}, "sip:erin@example.com");
  EXPECT_EQ(unknown.status, 401);
  EXPECT_TRUE(unknown.counted);

  // In both mode a refused token gets the digest challenges and the Bearer one with the error.
  auto both =
      check(upstream(model::AppAuth::kBoth), {bearerHeader(other, "sip:alice@example.com")});
  ASSERT_EQ(both.challenges.size(), 3u);
  EXPECT_EQ(both.challenges[2], refused);

  // A changed audience starts a new, empty key set.
  auto k1 = keys_->of(up);
  EXPECT_EQ(keys_->of(up), k1);
  up.Bearer->Audience = "another";
  EXPECT_NE(keys_->of(up), k1);

  // Keys that cannot be had: not the token's fault.
  auto gone = upstream(model::AppAuth::kBearer);
  // Key sets are held per upstream ID, so a new ID starts without the keys already fetched for
  // "up" and has to use the missing file.
  gone.ID = "gone";
  gone.Bearer->JWKSURL = srv_->URL() + "/file/missing.json";
  auto unavailable = check(gone, {bearerHeader(key, "sip:alice@example.com")});
  EXPECT_EQ(unavailable.status, 500);
  EXPECT_FALSE(unavailable.counted);
}

}  // namespace
}  // namespace zuv::registrar
