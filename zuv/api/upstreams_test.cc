// Upstream settings, their checks, the endpoints, the Kamailio settings and the live check.

#include <boost/asio/ip/tcp.hpp>

#include "base/fmt.h"
#include "base/sync.h"
#include "zuv/api/api_test_fixture.h"
#include "zuv/kamailio/kamailio.h"
#include "zuv/kamailio/testdata/servers.h"

namespace zuv::api::testing {
namespace {

using ::testing::ElementsAre;

// Turns a JSON body into a request through DecodeJSON, so the cases below test the checks on real
// input. A body that fails to decode marks the test as failed but still returns r, because ASSERT
// macros return void and cannot be used in a function with a result.
CreateUpstreamRequest decoded(const std::string& body) {
  CreateUpstreamRequest r;
  DecodeFailure f = DecodeJSON(body, r, false, 1 << 20);
  EXPECT_EQ(f.kind, DecodeFailure::kNone) << body << ": " << jsonError(f);
  return r;
}

// A fragment that leaves the kamailio object and the request open, so a test must append "}}",
// with or without more keys before it. A key that is already here may be given again, and the
// tests count on the later value winning: adding "driver":"sqlite" after "driver":"mysql" must
// yield the driver refusal.
constexpr std::string_view kKam =
    R"("mode":"managed","user_source":"kamailio","kamailio":{"driver":"mysql","host":"db.example",)"
    R"("user":"kam","password":"pw","database":"kamailio")";

// Every refusal of a new upstream, in the order the checks run.
TEST(NewUpstream, Refusals) {
  // Where a body breaks several rules, the wanted text shows which check comes first. For example,
  // user_source "kamailio" without a mode and without kamailio settings must name the mode, and
  // the next case adds the mode and must name the missing settings.
  struct {
    std::string body;
    // The refusal without its "invalid request: " prefix, which the loop adds.
    std::string want;
  } cases[] = {
      {R"({"name":"a","host":"pbx.example.com:5060"})",
       "host must be a DNS name or an IP address without a zone, and without a port"},
      {R"({"name":"a","host":"fe80::1%eth0"})",
       "host must be a DNS name or an IP address without a zone, and without a port"},
      {R"({"name":"a","host":"pbx_1.example"})",
       "host must be a DNS name or an IP address without a zone, and without a port"},
      {R"({"host":"10.0.0.1"})", "name is required"},
      {R"({"name":"a","host":"10.0.0.1","mode":"proxy"})",
       "mode must be \"passthrough\" or \"managed\""},
      {R"({"name":"a","host":"10.0.0.1","contact_strategy":"x"})",
       "contact_strategy must be \"path\" or \"masquerade\""},
      {R"({"name":"a","host":"10.0.0.1","mode":"managed","contact_strategy":"path"})",
       "a managed upstream registers zuv's own Contact; contact_strategy must be \"masquerade\""},
      {R"({"name":"a","host":"10.0.0.1","realm":"r"})", "realm applies only to a managed upstream"},
      {R"({"name":"a","host":"10.0.0.1","mode":"managed","realm":"a\"b"})",
       "realm must be at most 128 bytes of UTF-8, without quotes, backslashes, or control "
       "characters"},
      {R"({"name":"a","host":"10.0.0.1","managed_registration":"per_user"})",
       "managed_registration applies only to a managed upstream"},
      {R"({"name":"a","host":"10.0.0.1","mode":"managed","managed_registration":"x"})",
       "managed_registration must be empty, \"per_user\", or \"per_device\""},
      {R"({"name":"a","host":"10.0.0.1","app_auth":"token"})",
       "app_auth must be \"digest\", \"bearer\", or \"both\""},
      {R"({"name":"a","host":"10.0.0.1","app_auth":"bearer"})",
       "app_auth \"bearer\" applies only to a managed upstream"},
      {R"({"name":"a","host":"10.0.0.1","mode":"managed","app_auth":"both"})",
       "bearer is required when app_auth is \"both\""},
      {R"({"name":"a","host":"10.0.0.1","mode":"managed","app_auth":"both","bearer":{"audience":"x"}})",
       "bearer.issuer is required, at most 1024 bytes"},
      {R"({"name":"a","host":"10.0.0.1","mode":"managed","app_auth":"both","bearer":{"issuer":"i"}})",
       "bearer.audience is required, at most 1024 bytes"},
      {R"({"name":"a","host":"10.0.0.1","mode":"managed","app_auth":"bearer","bearer":{"issuer":"i","audience":"a","jwks_url":"http://k.example/j"}})",
       "bearer.jwks_url must be an https URL with a host and without user information, at most "
       "1024 bytes"},
      {R"({"name":"a","host":"10.0.0.1","mode":"managed","app_auth":"bearer","bearer":{"issuer":"i","audience":"a","jwks_url":"https://u@k.example/j"}})",
       "bearer.jwks_url must be an https URL with a host and without user information, at most "
       "1024 bytes"},
      // URLs that the key-set fetch could not parse.
      {R"({"name":"a","host":"10.0.0.1","mode":"managed","app_auth":"bearer","bearer":{"issuer":"i","audience":"a","jwks_url":"https://k.example:abc/j"}})",
       "bearer.jwks_url must be an https URL with a host and without user information, at most "
       "1024 bytes"},
      {R"({"name":"a","host":"10.0.0.1","mode":"managed","app_auth":"bearer","bearer":{"issuer":"i","audience":"a","jwks_url":"https://k.example/%zz"}})",
       "bearer.jwks_url must be an https URL with a host and without user information, at most "
       "1024 bytes"},
      {R"({"name":"a","host":"10.0.0.1","mode":"managed","app_auth":"bearer","bearer":{"issuer":"i","audience":"a","jwks_url":"https:///j"}})",
       "bearer.jwks_url must be an https URL with a host and without user information, at most "
       "1024 bytes"},
      {R"({"name":"a","host":"10.0.0.1","bearer":{"issuer":"i"}})",
       "bearer applies only when app_auth is \"bearer\" or \"both\""},
      {R"({"name":"a","host":"10.0.0.1","transport":"tls"})",
       "transport must be \"udp\" or \"tcp\"; zuv doesn't connect to PBXs over TLS"},
      {R"({"name":"a","host":"10.0.0.1","port":65536})", "port must be from 1 to 65535"},
      {R"({"name":"a","host":"10.0.0.1","port":-1})", "port must be from 1 to 65535"},
      {R"({"name":"a","host":"10.0.0.1","keepalive_seconds":4})",
       "keepalive_seconds must be 0 or from 5 to 3600"},
      {R"({"name":"a","host":"10.0.0.1","keepalive_seconds":3601})",
       "keepalive_seconds must be 0 or from 5 to 3600"},
      {R"({"name":"a","host":"10.0.0.1","max_expires":4294967296})",
       "max_expires must be from 1 to 4294967295"},
      {R"({"name":"a","host":"10.0.0.1","invite_source_cidrs":["10.1.2.3"]})",
       "invite_source_cidrs[0] is not a CIDR prefix"},
      {R"({"name":"a","host":"10.0.0.1","invite_source_cidrs":["10.0.0.0/8","fe80::%eth0/64"]})",
       "invite_source_cidrs[1] is not a CIDR prefix"},
      {R"({"name":"a","host":"pbx.example"})",
       "invite_source_cidrs is required when host is a DNS name"},
      // Kamailio settings.
      {R"({"name":"a","host":"10.0.0.1","user_source":"kamailio"})",
       "user_source \"kamailio\" needs mode \"managed\""},
      {R"({"name":"a","host":"10.0.0.1","mode":"managed","user_source":"kamailio"})",
       "kamailio is required with user_source \"kamailio\""},
      {R"({"name":"a","host":"10.0.0.1","user_source":"ldap"})",
       "user_source must be \"zuv\" or \"kamailio\""},
      {R"({"name":"a","host":"10.0.0.1","kamailio":{}})",
       "kamailio applies only with user_source \"kamailio\""},
      {R"({"name":"a","host":"10.0.0.1",)" + std::string(kKam) + R"(,"driver":"sqlite"}})",
       "kamailio.driver must be \"mysql\" or \"postgres\""},
      {R"({"name":"a","host":"10.0.0.1",)" + std::string(kKam) + R"(,"host":"db:3306"}})",
       "kamailio.host must be a DNS name or an IP address without a zone, and without a port"},
      {R"({"name":"a","host":"10.0.0.1",)" + std::string(kKam) + R"(,"port":0}})",
       "kamailio.port must be from 1 to 65535"},
      {R"({"name":"a","host":"10.0.0.1",)" + std::string(kKam) + R"(,"user":"a\u0085b"}})",
       "kamailio.user must be 1 to 128 bytes, without control characters"},
      {R"({"name":"a","host":"10.0.0.1",)" + std::string(kKam) + R"(,"database":""}})",
       "kamailio.database must be 1 to 64 bytes, without control characters"},
      {R"({"name":"a","host":"10.0.0.1",)" + std::string(kKam) + R"(,"tls":"on"}})",
       "kamailio.tls must be \"off\", \"require\", or \"verify\""},
      {R"({"name":"a","host":"10.0.0.1",)" + std::string(kKam) + R"(,"subscriber_table":"1sub"}})",
       "kamailio.subscriber_table must be a letter or an underscore, then at most 63 letters, "
       "digits, or underscores"},
      {R"({"name":"a","host":"10.0.0.1",)" + std::string(kKam) + R"(,"domain_column":"a-b"}})",
       "kamailio.domain_column must be a letter or an underscore, then at most 63 letters, "
       "digits, or underscores"},
      {R"({"name":"a","host":"10.0.0.1",)" + std::string(kKam) + R"(,"domain_table":")" +
           std::string(65, 'd') + R"("}})",
       "kamailio.domain_table must be a letter or an underscore, then at most 63 letters, "
       "digits, or underscores"},
      {R"({"name":"a","host":"10.0.0.1",)" + std::string(kKam) +
           R"(,"password_column":"","ha1_column":""}})",
       "kamailio.password_column and kamailio.ha1_column can't both be empty"},
      {R"({"name":"a","host":"10.0.0.1","mode":"managed","user_source":"kamailio","kamailio":)"
       R"({"driver":"mysql","host":"db.example","user":"kam","database":"kamailio"}})",
       "kamailio.password must be 1 to 256 bytes"},
      {R"({"name":"a","host":"10.0.0.1",)" + std::string(kKam) + R"(,"password":")" +
           std::string(257, 'p') + R"("}})",
       "kamailio.password must be 1 to 256 bytes"},
  };
  for (const auto& c : cases) {
    // Calls the check directly, with no server or store involved, so a refusal here comes from the
    // request's settings alone.
    auto u = newUpstream("t1", decoded(c.body));
    // Must stop the test on failure, since reading error() from a result that holds a value is
    // undefined.
    ASSERT_FALSE(u.has_value()) << c.body;
    EXPECT_EQ(u.error().Text(), "invalid request: " + c.want) << c.body;
    // The kind of the error is tested apart from its text, so rewording a message cannot hide the
    // loss of errInvalid.
    EXPECT_TRUE(base::Is(u.error(), errInvalid));
  }
}

// Covers three starting points: the shortest passthrough request, a managed one with explicit zero
// and false, and Kamailio settings for both drivers.
TEST(NewUpstream, Defaults) {
  // An IPv6 literal may come in brackets and in capitals; it is kept bare and in lower case. As
  // the host is an address and not a DNS name, invite_source_cidrs may be left out.
  auto u = newUpstream("t1", decoded(R"({"name":"a","host":"[2001:DB8::1]"})"));
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  EXPECT_EQ(u->Host, "2001:db8::1");
  EXPECT_EQ(u->Port, 5060);
  EXPECT_EQ(u->Transport, model::Transport::kUDP);
  EXPECT_EQ(u->MaxExpires, 3600);
  EXPECT_EQ(u->KeepaliveSeconds, 30);
  EXPECT_TRUE(u->StrictPath);
  EXPECT_EQ(u->Mode, model::Mode::kPassthrough);
  // The default strategy follows the mode: path for passthrough here, masquerade for the managed
  // upstream further down.
  EXPECT_EQ(u->ContactStrategy, model::ContactStrategy::kPath);
  EXPECT_EQ(u->UserSource, model::UserSource::kZuv);
  EXPECT_EQ(u->AppAuth, model::AppAuth::kDigest);

  // An explicit 0 or false must not be taken for a missing field. With the fields left out, the
  // values are 30 and true, as above.
  auto z = newUpstream("t1", decoded(R"({"name":"a","host":"10.0.0.1","keepalive_seconds":0,)"
                                     R"("strict_path":false,"mode":"managed"})"));
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->KeepaliveSeconds, 0);
  EXPECT_FALSE(z->StrictPath);
  EXPECT_EQ(z->ContactStrategy, model::ContactStrategy::kMasquerade);

  // The port is left out, so it must follow the driver: 5432 for postgres and 3306 for mysql. The
  // driver appended here overrides the one in kKam.
  for (auto [driver, port] : {std::pair{"postgres", 5432}, std::pair{"mysql", 3306}}) {
    auto k = newUpstream("t1", decoded(R"({"name":"a","host":"10.0.0.1",)" + std::string(kKam) +
                                       R"(,"driver":")" + driver + R"("}})"));
    ASSERT_TRUE(k.has_value()) << k.error().Text();
    EXPECT_EQ(k->Kamailio->Port, port);
    // Leaving out tls gives the strict setting, so a test that talks to a server without TLS has
    // to ask for "off".
    EXPECT_EQ(k->Kamailio->TLS, model::KamailioTLS::kVerify);
    EXPECT_TRUE(k->Kamailio->UseDomain);
    EXPECT_EQ(k->Kamailio->HA1Column, "ha1");
    EXPECT_TRUE(k->Kamailio->PasswordEnc.empty());  // the caller seals it
  }
  // Either password column alone may be empty.
  EXPECT_TRUE(newUpstream("t1", decoded(R"({"name":"a","host":"10.0.0.1",)" + std::string(kKam) +
                                        R"(,"ha1_column":""}})"))
                  .has_value());
}

// Runs a server with two fake hooks and holds a key and its tenant. Tests steer the live check
// through step_ and read back what the hooks saw from changes_ and checks_.
class UpstreamsTest : public APITest {
 protected:
  // The base set-up comes first, then the server gets this fixture's hooks, and TenantOf needs the
  // key that Bootstrap returned.
  void SetUp() override {
    APITest::SetUp();
    Restart();
    key_ = Bootstrap();
    tenant_ = TenantOf(key_);
  }
  // Serves with a live check that records its passwords and answers step_.
  void Restart() {
    // The hooks capture this, so the fixture has to outlive the server that calls them. A test may
    // call Start again with other hooks, as the live check tests do.
    Start({.UpstreamsChanged = [this]() -> Awaitable<void> {
             ++changes_;
             co_return;
           },
           .CheckKamailio = [this](base::Context, const model::Kamailio& k,
                                   std::string_view pw) -> Awaitable<std::string> {
             base::MutexLock lk(mu_);
             // Host and password are joined with a space, as in "db.example pw", so a test can
             // prove which password would have gone to which database.
             checks_.push_back(k.Host + " " + std::string(pw));
             co_return step_;
           }});
  }
  // Posts as the tenant's key and returns the answer unjudged, so the same helper serves accepted
  // and refused bodies.
  Answer Create(const std::string& body) { return As(key_, "POST", "/api/v1/upstreams", body); }

  std::string key_;
  model::Tenant tenant_;
  // Counts the calls of UpstreamsChanged over the whole test. It is atomic so that the hook and
  // the test body may touch it without a lock.
  std::atomic<int> changes_{0};
  base::Mutex mu_;
  // One entry for each live check, in the order the checks ran. Read it with mu_ held.
  std::vector<std::string> checks_ GUARDED_BY(mu_);
  // The answer of the fake live check: empty lets the settings pass, and other text names the step
  // that failed and ends up in the error.
  std::string step_;
};

// The stored form differs from the request, and later comparisons such as the duplicate host work
// on the stored form.
TEST_F(UpstreamsTest, CreateShowsCanonicalSettings) {
  // A tenant without upstreams gets an empty array, not null or a missing key.
  EXPECT_EQ(As(key_, "GET", "/api/v1/upstreams").body, "{\"items\":[]}\n");
  Answer a = Create(
      R"({"name":"main","host":"PBX.Example.COM.","invite_source_cidrs":["10.1.2.3/8","2001:db8::1/32"]})");
  ASSERT_EQ(a.status, 201) << a.body;
  std::string id = a.json["id"];
  // Compares the whole body, so the order of the keys, the defaults and the final newline are all
  // held fixed. Adding a field to the view means changing this text too. The ID is taken from the
  // answer because it is random.
  EXPECT_EQ(a.body, "{\"id\":\"" + id +
                        "\",\"name\":\"main\",\"host\":\"pbx.example.com\",\"port\":5060,"
                        "\"transport\":\"udp\",\"mode\":\"passthrough\",\"contact_strategy\":"
                        "\"path\",\"max_expires\":3600,\"invite_source_cidrs\":[\"10.0.0.0/8\","
                        "\"2001:db8::/32\"],\"strict_path\":true,\"keepalive_seconds\":30,"
                        "\"managed_registration\":\"\",\"user_source\":\"zuv\",\"app_auth\":"
                        "\"digest\",\"created_at\":\"2024-01-01T00:00:00Z\"}\n");
  EXPECT_EQ(changes_, 1);
  Answer list = As(key_, "GET", "/api/v1/upstreams");
  // A listed upstream has to look the same as the answer to its creation.
  EXPECT_EQ(list.json["items"][0], a.json);

  // The name differs and the host is written another way than in the first request, yet both hosts
  // reduce to pbx.example.com, so the second is a conflict.
  Answer dup =
      Create(R"({"name":"other","host":"pbx.example.com","invite_source_cidrs":["10.0.0.0/8"]})");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.error(), "an upstream with this host exists");
  // A value of the wrong JSON type fails in decoding, before the setting checks, and so carries
  // the prefix "invalid JSON body" instead of "invalid request".
  Answer bad = Create(R"({"name":"x","host":"10.0.0.1","port":"5060"})");
  EXPECT_EQ(bad.error(), "invalid JSON body: port must be a number");
  // Neither the conflict nor the undecodable body may call the hook, so the count stays at 1.
  EXPECT_EQ(changes_, 1);
}

// The patches build on each other: each one acts on the upstream as the earlier ones left it, and
// the reads after the loop look at the sum of them.
TEST_F(UpstreamsTest, Patch) {
  Answer a = Create(R"({"name":"m","host":"10.0.0.1","mode":"managed","app_auth":"bearer",)"
                    R"("bearer":{"issuer":"i","audience":"a","jwks_url":"https://k.example/j"}})");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.json["bearer"]["issuer"], "i");
  std::string path = "/api/v1/upstreams/" + std::string(a.json["id"]);

  // The host is refused even when it equals the stored one, while a mode equal to the stored one
  // passes. That lets a client send back "mode":"managed" but not the host. An error of "" goes
  // with a patch that succeeds.
  struct {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"host":"10.0.0.1"})", 400,
       "invalid request: host cannot change; delete the upstream and create it again"},
      {R"({"mode":"passthrough"})", 400,
       "invalid request: mode cannot change; delete the upstream and create it again"},
      {R"({"user_source":"kamailio"})", 400,
       "invalid request: user_source cannot change; delete the upstream and create it again"},
      {R"({"kamailio":{"host":"x"}})", 400,
       "invalid request: kamailio applies only to an upstream with user_source \"kamailio\""},
      {R"({"port":0})", 400, "invalid request: port must be from 1 to 65535"},
      {R"({"transport":""})", 400,
       "invalid request: transport must be \"udp\" or \"tcp\"; zuv doesn't connect to PBXs over "
       "TLS"},
      {R"({"mode":"managed","contact_strategy":"masquerade","realm":""})", 200, ""},
      // An empty app_auth leaves the setting as it is.
      {R"({"app_auth":""})", 200, ""},
      {R"({"bearer":{"audience":"b"}})", 200, ""},
  };
  // Uses EXPECT, so one failing patch does not stop the rest. Because the upstream is shared,
  // later failures may follow from the first.
  for (const auto& c : cases) {
    Answer p = As(key_, "PATCH", path, c.body);
    EXPECT_EQ(p.status, c.status) << c.body << " " << p.body;
    EXPECT_EQ(p.error(), c.error) << c.body;
  }
  Answer now = As(key_, "GET", "/api/v1/upstreams");
  // Still bearer after the patch with an empty app_auth, which shows that the 200 answer changed
  // nothing here.
  EXPECT_EQ(now.json["items"][0]["app_auth"], "bearer");
  // A patch of bearer merges field by field: the audience moves from a to b, while the issuer,
  // which was not sent, stays at i.
  EXPECT_EQ(now.json["items"][0]["bearer"]["audience"], "b");
  EXPECT_EQ(now.json["items"][0]["bearer"]["issuer"], "i");

  // An empty prefix list is accepted because the host is an address. The keepalive of 0 has to be
  // stored as 0 and not read as a field left out.
  Answer digest =
      As(key_, "PATCH", path,
         R"({"app_auth":"digest","name":"n2","invite_source_cidrs":[],"keepalive_seconds":0})");
  ASSERT_EQ(digest.status, 200) << digest.body;
  // Switching to digest drops the bearer settings from the view, so the upstream never shows
  // settings that its app_auth does not allow.
  EXPECT_FALSE(digest.json.contains("bearer"));
  EXPECT_EQ(digest.json["name"], "n2");
  EXPECT_EQ(digest.json["keepalive_seconds"], 0);
  EXPECT_EQ(digest.json["created_at"], a.json["created_at"]);

  // An empty patch is valid in itself, so the 404 comes from the unknown ID and not from the body.
  Answer unknown = As(key_, "PATCH", "/api/v1/upstreams/nope", "{}");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.error(), "no such upstream");
}

// Deletion is tried with bad flags, then with a binding in the way, then by force, and at last on
// an upstream that is gone. The early refusals must leave the upstream in place for the later
// steps.
TEST_F(UpstreamsTest, Delete) {
  Answer a = Create(R"({"name":"m","host":"10.0.0.1"})");
  std::string id = a.json["id"];
  std::string path = "/api/v1/upstreams/" + id;
  // The flag is compared strictly: other spellings of true are refused rather than read as false,
  // which would hide a mistake by the caller.
  for (const char* force : {"yes", "TRUE", "1"}) {
    Answer f = As(key_, "DELETE", path + "?force=" + force);
    EXPECT_EQ(f.status, 400);
    EXPECT_EQ(f.error(), "force must be true or false");
  }
  // An app and a binding on the upstream.
  model::App app;
  // App and binding are written straight to the store, since the test needs the rows and not a
  // registration.
  app.ID = "app1";
  app.TenantID = tenant_.ID;
  app.Platform = model::Platform::kIOS;
  app.BundleID = "b";
  // A base::Error converts to true when it holds an error, so ASSERT_FALSE means the write
  // succeeded.
  ASSERT_FALSE(base::testing::RunCoro(db_->CreateApp({}, app)));
  model::Binding b;
  b.Key = "bk1";
  b.TenantID = tenant_.ID;
  b.AppID = "app1";
  // This link is what makes the upstream count as in use and turns the unforced delete into a 409.
  b.UpstreamID = id;
  b.AOR = "sip:alice@10.0.0.1";
  b.ContactURI = "sip:alice@192.0.2.1";
  b.Platform = model::Platform::kIOS;
  ASSERT_FALSE(base::testing::RunCoro(db_->PutBinding({}, b)));

  Answer busy = As(key_, "DELETE", path + "?force=false");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.error(),
            "bindings use this upstream; delete it after they expire, or with force=true");
  EXPECT_EQ(As(key_, "DELETE", path + "?force=true").status, 204);
  // Looks in the store itself, so the test does not depend on what the endpoints choose to show.
  auto gone = base::testing::RunCoro(db_->GetUpstreamByID({}, id));
  EXPECT_TRUE(!gone && base::Is(gone.error(), store::ErrNotFound));
  {
    base::MutexLock lk(reg_->mu);
    // Exactly one eviction, for this ID: the three bad flags and the 409 must not have evicted
    // anything, and the forced delete must have done so once.
    EXPECT_THAT(reg_->evicted, ElementsAre(id));
  }
  EXPECT_EQ(As(key_, "DELETE", path).error(), "no such upstream");
}

// Follows one upstream through refused and accepted changes, then compares the full record of live
// checks. An extra or missing check anywhere in the test shows up in that record.
TEST_F(UpstreamsTest, KamailioSettingsAndLiveCheck) {
  std::string body = R"({"name":"k","host":"10.0.0.2",)" + std::string(kKam) + "}}";
  // The check fails first, to show that a failed check stores nothing: the list read afterwards is
  // still empty.
  step_ = "subscriber table";
  Answer refused = Create(body);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.error(), "kamailio check failed: subscriber table");
  EXPECT_EQ(As(key_, "GET", "/api/v1/upstreams").body, "{\"items\":[]}\n");

  // From here the fake check passes, until step_ is set again near the end.
  step_ = "";
  Answer a = Create(body);
  ASSERT_EQ(a.status, 201) << a.body;
  // Searches for the kamailio object alone. The defaults are filled in, such as port 3306 for
  // mysql, and password_set stands where the password would be.
  EXPECT_NE(a.body.find(
                "\"kamailio\":{\"driver\":\"mysql\",\"host\":\"db.example\",\"port\":3306,\"user\":"
                "\"kam\","
                "\"database\":\"kamailio\",\"tls\":\"verify\",\"password_set\":true,\"use_domain\":"
                "true,\"subscriber_table\":\"subscriber\",\"username_column\":\"username\","
                "\"domain_column\":\"domain\",\"password_column\":\"password\",\"ha1_column\":"
                "\"ha1\",\"domain_table\":\"domain\",\"domain_table_column\":\"domain\"},"),
            std::string::npos)
      << a.body;
  // Neither the password nor its key is shown (the random ID may hold the letters "pw").
  EXPECT_EQ(a.body.find("\"pw\""), std::string::npos) << a.body;
  EXPECT_FALSE(a.json["kamailio"].contains("password"));
  std::string id = a.json["id"];
  std::string path = "/api/v1/upstreams/" + id;

  // The password is sealed for this upstream.
  auto stored = base::testing::RunCoro(db_->GetUpstreamByID({}, id));
  ASSERT_TRUE(stored.has_value());
  // The tenant, the upstream and the field name are given as context, in the same order as when
  // sealing. Decryption succeeding shows that the password was sealed with this upstream's own ID.
  auto plain = vault_.Decrypt(tenant_.DataKey, stored->Kamailio->PasswordEnc,
                              {tenant_.ID, id, std::string(secrets::kFieldKamailioPassword)});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "pw");

  // The stored password goes only to the database it was given for: a patch that moves the
  // database without the password is refused before any check connects.
  for (const char* moved :
       {R"({"kamailio":{"host":"DB2.example.","use_domain":true}})",
        R"({"kamailio":{"port":3307}})", R"({"kamailio":{"driver":"postgres"}})",
        R"({"kamailio":{"tls":"off"}})"}) {
    // Host, port, driver and tls are each tried without a password, and one of them is enough for
    // the refusal. None of these patches may add an entry to checks_.
    EXPECT_EQ(As(key_, "PATCH", path, moved).error(),
              "invalid request: kamailio.password is required when kamailio.driver, host, port, "
              "or tls changes; the stored password goes only to the database it was given for")
        << moved;
  }
  // Other settings are checked with the stored password, which stays.
  Answer user = As(key_, "PATCH", path, R"({"kamailio":{"user":"kam2"}})");
  ASSERT_EQ(user.status, 200) << user.body;
  EXPECT_EQ(user.json["kamailio"]["password_set"], true);
  // With a new password the database may move; the password is checked, then sealed in place
  // of the old one.
  Answer host = As(key_, "PATCH", path,
                   R"({"kamailio":{"host":"DB2.example.","password":"pw2","use_domain":true}})");
  ASSERT_EQ(host.status, 200) << host.body;
  // The new host is stored in canonical form, without capitals and final dot, just as on create.
  EXPECT_EQ(host.json["kamailio"]["host"], "db2.example");
  EXPECT_EQ(host.json["kamailio"]["password_set"], true);
  EXPECT_EQ(As(key_, "PATCH", path, R"({"kamailio":{"use_domain":false}})").error(),
            "invalid request: kamailio.use_domain cannot change; delete the upstream and create "
            "it again");
  // The check now fails, so pw3 is tried against the database but must not replace pw2.
  step_ = "domain table";
  EXPECT_EQ(As(key_, "PATCH", path, R"({"kamailio":{"password":"pw3"}})").error(),
            "kamailio check failed: domain table");
  {
    base::MutexLock lk(mu_);
    // Five checks in order: the refused create, the accepted create, the change of user, the move
    // with pw2, and the refused pw3. The four moves without a password and the change of
    // use_domain left no trace, so they were refused before a check ran.
    EXPECT_THAT(checks_, ElementsAre("db.example pw", "db.example pw", "db.example pw",
                                     "db2.example pw2", "db2.example pw3"));
  }
  // Read again from the store, because the earlier copy still holds the first sealed password.
  stored = base::testing::RunCoro(db_->GetUpstreamByID({}, id));
  plain = vault_.Decrypt(tenant_.DataKey, stored->Kamailio->PasswordEnc,
                         {tenant_.ID, id, std::string(secrets::kFieldKamailioPassword)});
  // Still pw2: the password whose check failed was not saved.
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "pw2");
  // An unknown upstream is reported as such even when the patch carries Kamailio settings.
  EXPECT_EQ(As(key_, "PATCH", "/api/v1/upstreams/nope", R"({"kamailio":{}})").error(),
            "no such upstream");
}

// The live check wired to the Kamailio source's own check.
KamailioCheck sourceCheck(std::shared_ptr<clock::Clock> clk) {
  // The lambda holds its own share of the clock, so the check can run long after this function has
  // returned.
  return [clk](base::Context ctx, const model::Kamailio& k,
               std::string_view pw) -> Awaitable<std::string> {
    base::Error err = co_await kamailio::Check(ctx, *clk, pw, k);
    if (!err) co_return "";
    // A CheckError names the step that failed, and base::As finds it when err holds one. Errors of
    // another kind carry no step and are reported as "connect".
    const auto* ce = base::As<kamailio::CheckError>(err);
    co_return ce ? ce->Step : "connect";
  };
}

TEST_F(UpstreamsTest, LiveCheckOfAClosedPort) {
  boost::asio::io_context probe;
  // Port 0 makes the system pick a free port. After the close nothing listens there, so the check
  // gets a real connection failure without a fixed port number in the test.
  boost::asio::ip::tcp::acceptor a(probe, {boost::asio::ip::make_address("127.0.0.1"), 0});
  int port = a.local_endpoint().port();
  a.close();
  // Replaces the fixture's fake check with the real one. The key made in SetUp stays in use, since
  // the requests go on acting as the same tenant.
  Start({.CheckKamailio = sourceCheck(clk_)});
  Answer r = Create(R"({"name":"k","host":"10.0.0.2",)" + std::string(kKam) +
                    R"(,"host":"127.0.0.1","port":)" + std::to_string(port) + "}}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "kamailio check failed: connect");

  // Without a live check every check fails at connect.
  Start({});
  // Valid settings are still refused when no hook is set, so a server without a live check cannot
  // take on a Kamailio upstream.
  EXPECT_EQ(Create(R"({"name":"k","host":"10.0.0.2",)" + std::string(kKam) + "}}").error(),
            "kamailio check failed: connect");
}

// Settings pointed at a live PostgreSQL server pass the check on create and on patch, where it
// opens the stored password; a wrong password or a missing table fails at its step.
TEST_F(UpstreamsTest, LiveCheckOfALiveDatabase) {
  using kamailio::testing::Server;
  Server& pg = kamailio::testing::Postgres();
  // Stops here with the server's own message; going on would give misleading failures at the
  // connect step.
  ASSERT_EQ(pg.Failure(), "") << "the database server for this test did not start";
  Start({.CheckKamailio = sourceCheck(clk_)});
  // Built by hand instead of from kKam because every connection setting differs. The %q verb
  // quotes the strings, and tls has to be "off" because leaving it out means verify.
  Answer a = Create(
      base::Sprintf(R"({"name":"k","host":"10.0.0.2","mode":"managed","user_source":"kamailio",)"
                    R"("kamailio":{"driver":"postgres","host":"127.0.0.1","port":%d,"user":%q,)"
                    R"("password":%q,"database":%q,"tls":"off"}})",
                    pg.Port(), Server::kUser, Server::kPassword, Server::kDatabase));
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.json["kamailio"]["port"], pg.Port());
  EXPECT_EQ(a.json["kamailio"]["password_set"], true);
  std::string path = "/api/v1/upstreams/" + std::string(a.json["id"]);

  // No password is sent and the destination does not change, so the check must open the stored
  // password and log in with it to get a 200.
  Answer same = As(key_, "PATCH", path, R"({"name":"k2","kamailio":{"use_domain":true}})");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.json["name"], "k2");
  // The server refuses the login, which counts as a failure of the connect step.
  EXPECT_EQ(As(key_, "PATCH", path, R"({"kamailio":{"password":"wrong"}})").error(),
            "kamailio check failed: connect");
  // The login works with the stored password and the check gets as far as the missing table. This
  // also shows that the wrong password above was not kept.
  EXPECT_EQ(As(key_, "PATCH", path, R"({"kamailio":{"subscriber_table":"nope"}})").error(),
            "kamailio check failed: subscriber table");
  // The refused patches left the stored settings as they were.
  Answer list = As(key_, "GET", "/api/v1/upstreams");
  // Compares with the answer to the last accepted patch, so a change to any shown field by the two
  // refused patches would be seen.
  EXPECT_EQ(list.json["items"][0], same.json);
}

}  // namespace
}  // namespace zuv::api::testing

namespace zuv::api::testing {
namespace {

// The planner builds a snapshot's records with the endpoints' own builders and checks.
TEST_F(APITest, ServerServesThePlanner) {
  // Uses the base fixture as it is, without hooks, because planSync is called directly and no
  // request is sent.
  std::string key = Bootstrap();
  model::Tenant t = TenantOf(key);
  Snapshot want;
  CreateAppRequest web;
  web.Platform = "web";
  web.BundleID = "site";
  // The request gives a subject but no key pair, so the public key tested below has to come from
  // the planner.
  web.VAPIDSubject = "mailto:ops@example.com";
  want.Apps = std::vector<CreateAppRequest>{web};
  SnapshotUpstream up;
  up.Name = "main";
  // The same spelling as in the create test, which must lead to the same canonical host here.
  up.Host = "PBX.Example.COM.";
  up.InviteSourceCIDRs = std::vector<std::string>{"10.1.2.3/8"};
  want.Upstreams = std::vector<SnapshotUpstream>{up};
  auto plan = planSync(*server_, t, OpenedSecrets{}, false, store::TenantConfig{}, want);
  ASSERT_TRUE(plan.has_value()) << plan.error().Text();
  ASSERT_EQ(plan->Writes.CreateApps.size(), 1u);
  // A VAPID public key is an uncompressed P-256 point: one prefix byte and two coordinates of 32
  // bytes, so 1 + 32 + 32 = 65.
  EXPECT_EQ(plan->Writes.CreateApps[0].VAPIDPublicKey.size(), 65u);
  ASSERT_EQ(plan->Writes.CreateUpstreams.size(), 1u);
  // The same results as the create endpoint gives for this host and prefix, so a snapshot and a
  // single request store the same values.
  EXPECT_EQ(plan->Writes.CreateUpstreams[0].Host, "pbx.example.com");
  EXPECT_EQ(plan->Writes.CreateUpstreams[0].InviteSourceCIDRs,
            std::vector<std::string>{"10.0.0.0/8"});

  (*want.Upstreams)[0].InviteSourceCIDRs.reset();
  auto refused = planSync(*server_, t, OpenedSecrets{}, false, store::TenantConfig{}, want);
  ASSERT_FALSE(refused.has_value());
  // Searches for the message inside the text, so the planner may put its own context around it.
  EXPECT_NE(refused.error().Text().find("invite_source_cidrs is required when host is a DNS name"),
            std::string::npos)
      << refused.error().Text();
}

}  // namespace
}  // namespace zuv::api::testing
