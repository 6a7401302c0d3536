// Bindings, push events, test pushes, users and revocations through real HTTP, and the
// separation of tenants over every route that names a record.

#include "base/fmt.h"
#include "base/sync.h"
#include "zuv/api/api_test_fixture.h"

namespace zuv::api::testing {
namespace {

using ::testing::ElementsAre;

// Records what the test-push route passes on and answers with whatever the test put in next. The
// answer stays in place until it is replaced, and neither the tenant nor the key is looked at, so
// a test has to set next before the request whose answer it checks.
class FakePusher final : public TestPusher {
 public:
  Awaitable<TestPushResult> TestPush(base::Context, std::string_view tenantID,
                                     std::string_view key) override {
    // The coroutine has no suspension point, so the lock is never held across a wait. The copy of
    // next is also made under it, since co_return evaluates its operand before the locals are
    // destroyed.
    base::MutexLock lk(mu);
    calls.push_back(std::string(tenantID) + " " + std::string(key));
    co_return next;
  }
  base::Mutex mu;
  std::vector<std::string> calls GUARDED_BY(mu);
  TestPushResult next GUARDED_BY(mu);
};

// Gives each test a running API, a tenant with its key, and shortcuts for making bindings and
// upstreams. Bindings are written directly into the registry, upstreams go through the API.
class TenantRoutesTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    // The pusher has to exist before Start, whose options take a copy of this pointer. The tests
    // later change the same object through pusher_.
    pusher_ = std::make_shared<FakePusher>();
    // FlowAlive accepts just the transport and address that AddBinding writes, so bindings made
    // there are reported with flow_alive true.
    Start({.FlowAlive =
               [](std::string_view transport, std::string_view addr) {
                 return transport == "TLS" && addr == "192.0.2.1:5061";
               },
           .TestPusher = pusher_});
    key_ = Bootstrap();
    tenant_ = TenantOf(key_);
  }

  // Puts a binding into the registry's map without any request, under whichever tenant is named. A
  // second call with the same key replaces the first. Times not set here, such as the upstream
  // expiry, show up in JSON as 0001-01-01T00:00:00Z.
  void AddBinding(const std::string& key, const std::string& tenant) {
    model::Binding b;
    b.Key = key;
    b.TenantID = tenant;
    b.AppID = "app";
    b.UpstreamID = "up";
    b.AOR = "sip:alice@pbx.example";
    b.ContactURI = "sip:alice@192.0.2.1:5061;transport=tls";
    b.Platform = model::Platform::kAndroid;
    b.Provider = model::Provider::kFCM;
    b.Transport = "TLS";
    b.RemoteAddr = "192.0.2.1:5061";
    // 1704070800 is 2024-01-01T01:00:00Z, the app_expires text that BindingPages compares.
    b.AppExpires = model::Time(std::chrono::seconds(1704070800));
    base::MutexLock lk(reg_->mu);
    reg_->bindings[key] = b;
  }

  // Creates an upstream as the fixture's tenant and gives its ID, or an empty string if the answer
  // has none. The check is an EXPECT because ASSERT macros return without a value and so do not
  // compile in a function that returns a string.
  std::string Upstream(const std::string& body) {
    Answer a = As(key_, "POST", "/api/v1/upstreams", body);
    EXPECT_EQ(a.status, 201) << a.body;
    return a.json.value("id", "");
  }

  std::string key_;
  model::Tenant tenant_;
  std::shared_ptr<FakePusher> pusher_;
};

TEST_F(TenantRoutesTest, BindingPages) {
  char buf[16];
  for (int i = 0; i < 250; ++i) {
    // Zero padding makes the text order of the keys equal to their numeric order, k000 to k249,
    // which the page boundaries below depend on.
    snprintf(buf, sizeof buf, "k%03d", i);
    AddBinding(buf, tenant_.ID);
  }
  // This key sorts between k050 and k051, inside the first page. If it were counted, the page of
  // 100 would end at k098 and the check of next would fail.
  AddBinding("k050x", "other-tenant");
  Answer p1 = As(key_, "GET", "/api/v1/bindings");
  ASSERT_EQ(p1.status, 200) << p1.body;
  ASSERT_EQ(p1.json["items"].size(), 100u);
  // next is the last key of the page, and after excludes the key it names. k099 therefore ends
  // this page and k100 starts the following one.
  EXPECT_EQ(p1.json["next"], "k099");
  const auto& first = p1.json["items"][0];
  // Compared as raw text rather than parsed JSON, which pins the order of the members and the
  // format of the times. The closing comma shows that a second item follows.
  std::string want = std::string(
      "{\"items\":[{\"key\":\"k000\",\"app_id\":\"app\",\"upstream_id\":\"up\","
      "\"aor\":\"sip:alice@pbx.example\",\"contact_uri\":"
      "\"sip:alice@192.0.2.1:5061;transport=tls\",\"platform\":\"android\","
      "\"provider\":\"fcm\",\"sandbox\":false,\"transport\":\"TLS\","
      "\"remote_addr\":\"192.0.2.1:5061\",\"app_expires\":"
      "\"2024-01-01T01:00:00Z\",\"upstream_expires\":\"0001-01-01T00:00:00Z\","
      "\"last_register_at\":\"0001-01-01T00:00:00Z\",\"flow_alive\":true},");
  EXPECT_EQ(p1.body.substr(0, want.size()), want);
  EXPECT_EQ(first["flow_alive"], true);
  Answer p2 = As(key_, "GET", "/api/v1/bindings?after=k099");
  EXPECT_EQ(p2.json["items"][0]["key"], "k100");
  EXPECT_EQ(p2.json["next"], "k199");
  // After k199 there remain 250 - 200 = 50 bindings. An empty next marks the end of the list, and
  // 1000 is the largest limit accepted.
  Answer p3 = As(key_, "GET", "/api/v1/bindings?after=k199&limit=1000");
  EXPECT_EQ(p3.json["items"].size(), 50u);
  EXPECT_EQ(p3.json["next"], "");
  // after need not name an existing binding: k0995 sorts behind k099 and before k100, so the page
  // starts at k100.
  EXPECT_EQ(As(key_, "GET", "/api/v1/bindings?after=k0995&limit=1").json["items"][0]["key"],
            "k100");
  // 0 and 1001 lie just outside the range; the others are not whole numbers in it. All get the
  // same message.
  for (const char* q : {"0", "1001", "ten", "-1", "1.5"}) {
    Answer bad = As(key_, "GET", std::string("/api/v1/bindings?limit=") + q);
    EXPECT_EQ(bad.status, 400) << q;
    EXPECT_EQ(bad.error(), "limit must be from 1 to 1000") << q;
  }
  // An empty limit counts as not given, so the default of 100 applies instead of an error.
  EXPECT_EQ(As(key_, "GET", "/api/v1/bindings?limit=").json["items"].size(), 100u);
  // Query values are decoded; a pair that does not decode counts as absent.
  EXPECT_EQ(As(key_, "GET", "/api/v1/bindings?x=1&limit=%35").json["items"].size(), 5u);
  EXPECT_EQ(As(key_, "GET", "/api/v1/bindings?limit=%zz").json["items"].size(), 100u);

  EXPECT_EQ(As(key_, "DELETE", "/api/v1/bindings/k001").status, 204);
  Answer again = As(key_, "DELETE", "/api/v1/bindings/k001");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.error(), "no such binding");
  // Another tenant's binding gets the same 404 as one that was already deleted.
  EXPECT_EQ(As(key_, "DELETE", "/api/v1/bindings/k050x").status, 404);
}

TEST_F(TenantRoutesTest, PushEventsAndTestPush) {
  // A tenant without events gets an empty array, not null, followed by a newline.
  EXPECT_EQ(As(key_, "GET", "/api/v1/push-events").body, "{\"items\":[]}\n");
  // Seven events one second apart; the call ID on the last one identifies it in the list.
  for (int i = 0; i < 7; ++i) {
    model::PushEvent e;
    e.TenantID = tenant_.ID;
    e.BindingKey = "k";
    e.Type = model::EventType::kTest;
    e.Provider = model::Provider::kFCM;
    e.StatusCode = 200;
    e.CallID = i == 6 ? "c6" : "";
    e.CreatedAt = model::Time(std::chrono::seconds(1704067200 + i));
    ASSERT_FALSE(base::testing::RunCoro(db_->AddPushEvent({}, e)));
  }
  // Events come newest first, so with a limit of 5 out of 7 the first item is the one from i = 6.
  Answer ev = As(key_, "GET", "/api/v1/push-events?limit=5");
  ASSERT_EQ(ev.json["items"].size(), 5u);
  EXPECT_EQ(ev.json["items"][0]["call_id"], "c6");
  // An event without an error leaves the member out instead of sending an empty string.
  EXPECT_FALSE(ev.json["items"][1].contains("error"));

  // err is a failure of the test push itself and selects the HTTP status; result.Err is the
  // provider's failure and still answers 200, with result "error". The wrapped limit error must be
  // recognised through its wrapper, and the text "boom" must not reach the client.
  struct {
    base::Error err;
    push::Result result;
    int status;
    std::string body;
  } cases[] = {
      {ErrNoSuchBinding, {}, 404, "{\"error\":\"no such binding\"}\n"},
      {ErrNoSilentPush,
       {},
       409,
       "{\"error\":\"the binding has no push token that takes a silent push: no push "
       "parameters, a dead token, or no remote token on iOS\"}\n"},
      {base::Errorf("router: %w", ErrCallPushLimit),
       {},
       429,
       "{\"error\":\"the binding reached call_push_rate_per_binding\"}\n"},
      {base::Error::New("boom"), {}, 500, "{\"error\":\"internal error\"}\n"},
      {{},
       {.StatusCode = 200, .PushType = "data"},
       200,
       "{\"result\":\"ok\",\"status_code\":200,\"push_type\":\"data\"}\n"},
      {{},
       {.StatusCode = 503, .Err = base::Error::New("fcm: unavailable")},
       200,
       "{\"result\":\"error\",\"status_code\":503,\"error\":\"fcm: unavailable\"}\n"},
      {{},
       {.StatusCode = 404, .DeadToken = push::TokenKind::TokenCall},
       200,
       "{\"result\":\"dead\",\"status_code\":404}\n"},
  };
  for (const auto& c : cases) {
    {
      // The inner block releases the mutex before the request. TestPush takes the same mutex while
      // the request is served, so holding it here would block both sides.
      base::MutexLock lk(pusher_->mu);
      pusher_->next = {c.result, c.err};
    }
    // %2F is decoded after the path is matched to a route: the pusher receives the key b/1, and
    // the slash does not split the path.
    Answer a = As(key_, "POST", "/api/v1/bindings/b%2F1/test-push");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
  base::MutexLock lk(pusher_->mu);
  EXPECT_EQ(pusher_->calls.front(), tenant_.ID + " b/1");
}

TEST_F(TenantRoutesTest, Users) {
  std::string up = Upstream(R"({"name":"m","host":"10.0.0.1","mode":"managed"})");
  std::string users = "/api/v1/upstreams/" + up + "/users";
  // Both faults come back in one answer, a line for each. A missing password is treated like an
  // empty one.
  Answer two = As(key_, "POST", users, R"({"username":""})");
  EXPECT_EQ(two.status, 400);
  EXPECT_EQ(two.error(),
            "invalid request: username must be 1 to 128 bytes\n"
            "invalid request: password must be 1 to 256 bytes");
  // The raw string holds a JSON escape, which the parser turns into a real tab. auth_username
  // follows the username rules, with its own name put in front of the message.
  EXPECT_EQ(
      As(key_, "POST", users, R"({"username":"a","password":"p","auth_username":"x\ty"})").error(),
      "invalid request: auth_username: username must not contain control characters");
  // The body is checked before the upstream is looked up: an invalid body gives 400 even for an
  // unknown upstream, and a valid one then gets as far as "no such upstream".
  EXPECT_EQ(As(key_, "POST", "/api/v1/upstreams/nope/users", R"({"username":""})").status, 400);
  EXPECT_EQ(As(key_, "POST", "/api/v1/upstreams/nope/users", R"({"username":"a","password":"p"})")
                .error(),
            "no such upstream");
  // 129 bytes is one over the limit; the next request uses exactly 128 and succeeds.
  EXPECT_EQ(
      As(key_, "POST", users, R"({"username":")" + std::string(129, 'u') + R"(","password":"p"})")
          .status,
      400);

  Answer a = As(key_, "POST", users,
                R"({"username":")" + std::string(128, 'u') +
                    R"(","password":"secret","auth_username":"au"})");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.json["enabled"], true);
  // A new user's last_seen_at starts at its creation time, not at a zero time.
  EXPECT_EQ(a.json["last_seen_at"], a.json["created_at"]);
  EXPECT_EQ(a.json["created_at"], "2024-01-01T00:00:00Z");
  EXPECT_EQ(a.body.find("secret"), std::string::npos);
  std::string uid = a.json["id"];
  // Reads the stored user directly, as the API never returned the password. Decrypting it takes
  // the tenant's data key together with the tenant ID, the user ID and the field name.
  auto stored = base::testing::RunCoro(db_->GetUserByID({}, tenant_.ID, uid));
  ASSERT_TRUE(stored.has_value());
  auto plain = vault_.Decrypt(tenant_.DataKey, stored->PasswordEnc,
                              {tenant_.ID, uid, std::string(secrets::kFieldSIPPassword)});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "secret");

  Answer dup =
      As(key_, "POST", users, R"({"username":")" + std::string(128, 'u') + R"(","password":"p"})");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.error(), "a user with this username exists on the upstream");
  ASSERT_EQ(As(key_, "POST", users, R"({"username":"bob","password":"p","enabled":false})").status,
            201);
  Answer list = As(key_, "GET", users);
  ASSERT_EQ(list.json["items"].size(), 2u);
  EXPECT_EQ(list.json["items"][0]["username"], "bob");

  // A patch that leaves the user disabled revokes its registrations, with a longer deadline.
  Answer p = As(key_, "PATCH", "/api/v1/users/" + uid, R"({"auth_username":"","enabled":false})");
  ASSERT_EQ(p.status, 200) << p.body;
  // An empty auth_username clears the value, and a cleared value is left out of the answer.
  EXPECT_FALSE(p.json.contains("auth_username"));
  EXPECT_EQ(p.json["enabled"], false);
  // Disabling a user gets 90 seconds to write the answer; the patch that enables it again, further
  // down, gets 30.
  EXPECT_EQ(http_->LastWriteDeadline(), std::chrono::seconds(90));
  // This patch does not mention enabled, but the user is still disabled, so it revokes a second
  // time.
  EXPECT_EQ(As(key_, "PATCH", "/api/v1/users/" + uid, R"({"password":"new"})").status, 200);
  EXPECT_EQ(As(key_, "PATCH", "/api/v1/users/" + uid, R"({"password":""})").error(),
            "invalid request: password must be 1 to 256 bytes");
  Answer on = As(key_, "PATCH", "/api/v1/users/" + uid, R"({"enabled":true})");
  EXPECT_EQ(http_->LastWriteDeadline(), std::chrono::seconds(30));
  EXPECT_EQ(As(key_, "PATCH", "/api/v1/users/nope", "{}").error(), "no such user");

  EXPECT_EQ(As(key_, "DELETE", "/api/v1/users/" + uid).status, 204);
  EXPECT_EQ(As(key_, "DELETE", "/api/v1/users/" + uid).error(), "no such user");
  std::string name(128, 'u');
  base::MutexLock lk(reg_->mu);
  // Three revocations: the disabling patch, the password patch on the disabled user, and the
  // delete. The refused patch, the enabling one and the second delete add none. An entry reads
  // upstream, username, domain; the domain is empty here, hence the trailing space.
  EXPECT_THAT(reg_->revoked,
              ElementsAre(up + " " + name + " ", up + " " + name + " ", up + " " + name + " "));
}

TEST_F(TenantRoutesTest, Revocations) {
  std::string pass = Upstream(R"({"name":"p","host":"10.0.0.1"})");
  std::string zuv = Upstream(R"({"name":"z","host":"10.0.0.2","mode":"managed"})");
  // Starts the API again with a Kamailio check that reports no problem, so the next upstream can
  // be created without a database. The two upstreams made before remain usable.
  Start({.CheckKamailio = [](base::Context, const model::Kamailio&,
                             std::string_view) -> Awaitable<std::string> { co_return ""; }});
  // use_domain is not given, yet the cases below are refused for lacking a domain, so it is on by
  // default.
  std::string kam = Upstream(
      R"({"name":"k","host":"10.0.0.3","mode":"managed","user_source":"kamailio","kamailio":)"
      R"({"driver":"postgres","host":"db","user":"u","password":"p","database":"d"}})");
  {
    base::MutexLock lk(reg_->mu);
    // The registry will report this number of revoked registrations, which is where the 3 in the
    // successful answers comes from.
    reg_->revokeCount = 3;
  }
  struct {
    std::string up, body;
    int status;
    std::string answer;
  } cases[] = {
      {pass, R"({"username":"a"})", 400,
       "{\"error\":\"invalid request: revocations apply only to a managed upstream\"}\n"},
      {zuv, R"({"username":""})", 400,
       "{\"error\":\"invalid request: username must be 1 to 128 bytes\"}\n"},
      {zuv, R"({"username":"a","domain":"x.example"})", 400,
       "{\"error\":\"invalid request: domain applies only to a Kamailio upstream with "
       "use_domain\"}\n"},
      {kam, R"({"username":"a"})", 400,
       "{\"error\":\"invalid request: domain is required on a Kamailio upstream with "
       "use_domain\"}\n"},
      {kam, R"({"username":"a","domain":"x_y"})", 400,
       "{\"error\":\"invalid request: domain must be a DNS name or an IP address\"}\n"},
      {kam, R"({"username":"a","domain":"X.Example."})", 200, "{\"revoked\":3}\n"},
      {zuv, R"({"username":"a"})", 200, "{\"revoked\":3}\n"},
      {"nope", R"({"username":"a"})", 404, "{\"error\":\"no such upstream\"}\n"},
  };
  for (const auto& c : cases) {
    Answer a = As(key_, "POST", "/api/v1/upstreams/" + c.up + "/revocations", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
  }
  EXPECT_EQ(As(key_, "GET", "/api/v1/upstreams/" + kam + "/users").error(),
            "users of this upstream come from Kamailio");
  base::MutexLock lk(reg_->mu);
  // The six refused cases never reached the registry. The domain arrives as it was sent, with its
  // capitals and final dot.
  EXPECT_THAT(reg_->revoked, ElementsAre(kam + " a X.Example.", zuv + " a "));
}

// Tenant A's key on tenant B's records answers as if they did not exist and changes nothing.
TEST_F(TenantRoutesTest, TenantsAreSeparate) {
  std::string other = SeedTenant("tenant-b");
  Answer up =
      As(other, "POST", "/api/v1/upstreams", R"({"name":"b","host":"10.9.9.9","mode":"managed"})");
  ASSERT_EQ(up.status, 201) << up.body;
  std::string bUp = up.json["id"];
  Answer app = As(other, "POST", "/api/v1/apps",
                  R"({"platform":"web","bundle_id":"w","vapid_subject":"mailto:b@x"})");
  ASSERT_EQ(app.status, 201);
  std::string bApp = app.json["id"];
  Answer user = As(other, "POST", "/api/v1/upstreams/" + bUp + "/users",
                   R"({"username":"bob","password":"p"})");
  ASSERT_EQ(user.status, 201);
  std::string bUser = user.json["id"];
  AddBinding("b-binding", "tenant-b");
  {
    base::MutexLock lk(pusher_->mu);
    // The pusher does not look bindings up itself, so the answer for a foreign binding is set
    // here; the route has to turn it into a 404.
    pusher_->next = {{}, ErrNoSuchBinding};
  }

  // The user and revocation bodies are valid, because those are checked before the lookup and
  // would otherwise give 400. The empty kamailio object still gets 404, so there the lookup comes
  // first.
  struct {
    std::string method, path, body;
    int status;
    std::string error;
  } routes[] = {
      {"PATCH", "/api/v1/apps/" + bApp, R"({"delivery_mode":"always_push"})", 404, "no such App"},
      {"GET", "/api/v1/apps/" + bApp + "/vapid-key", "", 404, "no such App"},
      {"PATCH", "/api/v1/upstreams/" + bUp, R"({"name":"mine"})", 404, "no such upstream"},
      {"PATCH", "/api/v1/upstreams/" + bUp, R"({"kamailio":{}})", 404, "no such upstream"},
      {"DELETE", "/api/v1/upstreams/" + bUp + "?force=true", "", 404, "no such upstream"},
      {"POST", "/api/v1/upstreams/" + bUp + "/users", R"({"username":"eve","password":"p"})", 404,
       "no such upstream"},
      {"GET", "/api/v1/upstreams/" + bUp + "/users", "", 404, "no such upstream"},
      {"POST", "/api/v1/upstreams/" + bUp + "/revocations", R"({"username":"bob"})", 404,
       "no such upstream"},
      {"PATCH", "/api/v1/users/" + bUser, R"({"enabled":false})", 404, "no such user"},
      {"DELETE", "/api/v1/users/" + bUser, "", 404, "no such user"},
      {"DELETE", "/api/v1/bindings/b-binding", "", 404, "no such binding"},
      {"POST", "/api/v1/bindings/b-binding/test-push", "", 404, "no such binding"},
  };
  for (const auto& r : routes) {
    Answer a = As(key_, r.method, r.path, r.body);
    EXPECT_EQ(a.status, r.status) << r.method << " " << r.path;
    EXPECT_EQ(a.error(), r.error) << r.method << " " << r.path;
  }
  // Lists show only the caller's own records.
  EXPECT_EQ(As(key_, "GET", "/api/v1/apps").json["items"].size(), 0u);
  EXPECT_EQ(As(key_, "GET", "/api/v1/upstreams").json["items"].size(), 0u);
  EXPECT_EQ(As(key_, "GET", "/api/v1/bindings").json["items"].size(), 0u);

  // Tenant B's records are as they were.
  Answer bApps = As(other, "GET", "/api/v1/apps");
  // Compares whole records with the answers to their creation, so a change to any member that the
  // API shows would be noticed.
  EXPECT_EQ(bApps.json["items"][0], app.json);
  Answer bUps = As(other, "GET", "/api/v1/upstreams");
  EXPECT_EQ(bUps.json["items"][0], up.json);
  Answer bUsers = As(other, "GET", "/api/v1/upstreams/" + bUp + "/users");
  EXPECT_EQ(bUsers.json["items"][0], user.json);
  base::MutexLock lk(reg_->mu);
  EXPECT_TRUE(reg_->bindings.contains("b-binding"));
  // The refused patch, deletes and revocation must not have ended any registration of tenant B
  // either.
  EXPECT_TRUE(reg_->revoked.empty());
  EXPECT_TRUE(reg_->evicted.empty());
}

}  // namespace
}  // namespace zuv::api::testing
