// Routes, authentication, the envelope and the operator's endpoints, through real HTTP.

#include <cstdio>

#include "zuv/api/api_test_fixture.h"

namespace zuv::api::testing {
namespace {

using ::testing::ElementsAre;

TEST_F(APITest, WrongMethodsAndUnknownPaths) {
  // The path exists but has no DELETE, so its 405 fallback answers. No key is sent, which shows
  // that routing is settled before authentication.
  Answer a = Call("DELETE", "/api/v1/apps");
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.header("Allow"), "GET, HEAD, POST");
  EXPECT_EQ(a.body, "{\"error\":\"method not allowed\"}\n");
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  EXPECT_EQ(a.header("Content-Type"), "application/json");

  // A trailing slash or surplus segments don't match a route with fewer parts, so these reach the
  // catch-all and not a 405.
  for (const char* p :
       {"/api/v1/nope", "/api/v2/anything", "/api/v1/apps/", "/api/v1/apps/x/y/z"}) {
    Answer b = Call("GET", p);
    EXPECT_EQ(b.status, 404) << p;
    EXPECT_EQ(b.body, "{\"error\":\"not found\"}\n") << p;
  }

  // One row for each remaining shape of path. The ids needn't exist, because the fallback answers
  // before a handler could look them up.
  struct {
    const char* path;
    const char* allow;
  } allows[] = {
      {"/api/v1/bootstrap", "POST"},
      {"/api/v1/tls/reload", "POST"},
      {"/api/v1/upstreams/u1/revocations", "POST"},
      {"/api/v1/bindings/k/test-push", "POST"},
      {"/api/v1/config/sync", "POST"},
      {"/api/v1/register-bans", "GET, HEAD"},
      {"/api/v1/tenant", "GET, HEAD"},
      {"/api/v1/apps/a1/vapid-key", "GET, HEAD"},
      {"/api/v1/bindings", "GET, HEAD"},
      {"/api/v1/push-events", "GET, HEAD"},
      {"/api/v1/config/export", "GET, HEAD"},
      {"/api/v1/register-bans/1.2.3.4", "DELETE"},
      {"/api/v1/bindings/k", "DELETE"},
      {"/api/v1/upstreams", "GET, HEAD, POST"},
      {"/api/v1/upstreams/u1/users", "GET, HEAD, POST"},
      {"/api/v1/apps/a1", "PATCH"},
      {"/api/v1/upstreams/u1", "DELETE, PATCH"},
      {"/api/v1/users/x", "DELETE, PATCH"},
  };
  for (const auto& c : allows) {
    // No route takes PUT, so it reaches the fallback on every path.
    Answer b = Call("PUT", c.path);
    EXPECT_EQ(b.status, 405) << c.path;
    EXPECT_EQ(b.header("Allow"), c.allow) << c.path;
  }
}

TEST_F(APITest, TenantAuthentication) {
  std::string key = Bootstrap();
  // In order: no header, a scheme in the wrong case, an empty key, a second space that becomes
  // part of the key, an unknown key, and the operator's scheme on a tenant route.
  std::vector<std::string> auths = {"",
                                    "bearer " + key,
                                    "Bearer ",
                                    "Bearer  " + key,
                                    "Bearer nope",
                                    "Bootstrap " + std::string(kToken)};
  for (const auto& auth : auths) {
    std::vector<base::http::Header> h;
    // The empty case leaves the header out altogether, which isn't the same as sending it empty.
    if (!auth.empty()) h.push_back({"Authorization", auth});
    Answer a = Call("GET", "/api/v1/tenant", "", h);
    EXPECT_EQ(a.status, 401) << auth;
    EXPECT_EQ(a.header("WWW-Authenticate"), "Bearer");
    // One message for all the cases: the answer must not reveal what was wrong with the key.
    EXPECT_EQ(a.error(), "missing or unknown API key");
  }
  Answer t = As(key, "GET", "/api/v1/tenant");
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(t.json["name"], "acme");
  EXPECT_EQ(t.json["created_at"], "2024-01-01T00:00:00Z");

  // HEAD is served by the GET handler, authentication included, without a body.
  EXPECT_EQ(Call("HEAD", "/api/v1/tenant").status, 401);
  Answer h = Call("HEAD", "/api/v1/tenant", "", {{"Authorization", "Bearer " + key}});
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "");
  // The length is that of the body GET would send, final newline included, though HEAD sends none.
  EXPECT_EQ(h.header("Content-Length"), std::to_string(t.body.size()));
}

TEST_F(APITest, OperatorAuthentication) {
  std::string tok(kToken);
  struct {
    std::string auth;
    // The token cut by one character fails on length. The one with its last character replaced has
    // the right length, so it exercises the byte comparison itself. The doubled space makes the
    // given token one character too long.
    int status;
  } cases[] = {
      {"", 401},
      {"Bootstrap " + tok.substr(0, tok.size() - 1), 401},
      {"Bootstrap " + tok.substr(0, tok.size() - 1) + "X", 401},
      {"bootstrap " + tok, 401},
      {"Bootstrap  " + tok, 401},
      {"Bearer " + tok, 401},
      {"Bootstrap " + tok, 200},
  };
  for (const auto& c : cases) {
    std::vector<base::http::Header> h;
    if (!c.auth.empty()) h.push_back({"Authorization", c.auth});
    // A route without a body is used, so the check under test is the one inside the handler and
    // not the earlier pass in the router closure.
    Answer a = Call("GET", "/api/v1/register-bans", "", h);
    EXPECT_EQ(a.status, c.status) << c.auth;
    if (c.status == 401) {
      EXPECT_EQ(a.header("WWW-Authenticate"), "Bootstrap");
      EXPECT_EQ(a.error(), "missing or wrong bootstrap token");
    }
  }

  // Without a configured token every operator route is refused, whatever the request holds.
  Start({.OperatorToken = "-"});
  // Each route names its own action in the refusal. Bootstrap is the one that takes a body, so its
  // text comes from the route table as well.
  struct {
    const char* method;
    const char* path;
    const char* action;
  } routes[] = {
      {"POST", "/api/v1/bootstrap", "bootstrap"},
      {"POST", "/api/v1/tls/reload", "reload the certificate"},
      {"GET", "/api/v1/register-bans", "list REGISTER bans"},
      {"DELETE", "/api/v1/register-bans/1.2.3.4", "lift REGISTER bans"},
  };
  for (const auto& r : routes) {
    // The header is right and the body is broken JSON. Getting 403 and not 400 shows that the
    // missing configuration is noticed before anything is decoded.
    Answer a = Op(r.method, r.path, "{bad");
    EXPECT_EQ(a.status, 403) << r.path;
    EXPECT_EQ(a.error(), std::string("set ZUV_BOOTSTRAP_TOKEN to ") + r.action);
  }
}

TEST_F(APITest, BootstrapOnce) {
  // Comes first on purpose: a refused body must not use up the single bootstrap, and the next call
  // still expects 201.
  Answer bad = Op("POST", "/api/v1/bootstrap", "{\"name\":\"x\",\"extra\":1}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), "invalid JSON body: unknown field \"extra\"");

  // An empty body is allowed here, unlike on the app routes, and the tenant is then named
  // "default".
  Answer a = Op("POST", "/api/v1/bootstrap");
  ASSERT_EQ(a.status, 201) << a.body;
  std::string id = a.json["tenant_id"], key = a.json["api_key"];
  EXPECT_EQ(id.size(), 22u);
  EXPECT_EQ(key.size(), 43u);
  // Comparing the whole text also fixes the order of the members and the final newline, which the
  // parsed JSON wouldn't show.
  EXPECT_EQ(a.body, "{\"tenant_id\":\"" + id + "\",\"api_key\":\"" + key + "\"}\n");
  Answer t = As(key, "GET", "/api/v1/tenant");
  EXPECT_EQ(t.json["id"], id);
  EXPECT_EQ(t.json["name"], "default");

  // The body is valid this time, so the 409 comes from the existing tenant and not from decoding.
  Answer again = Op("POST", "/api/v1/bootstrap", "{}");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.error(), "already bootstrapped");
  // The count is read from the store directly, to show that the refused calls left no second
  // tenant behind.
  auto n = base::testing::RunCoro(db_->CountTenants({}));
  EXPECT_EQ(*n, 1);
  // The key itself is kept nowhere: only its digest finds the tenant.
  EXPECT_EQ(TenantOf(key).ID, id);
}

TEST_F(APITest, ConcurrentBootstrapsCreateOneTenant) {
  std::vector<std::thread> threads;
  // Atomic because the six client threads count into them at the same time.
  std::atomic<int> created{0}, conflicts{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      Answer a = Op("POST", "/api/v1/bootstrap");
      if (a.status == 201) ++created;
      if (a.status == 409) ++conflicts;
    });
  }
  // The counters are final only after every thread has been joined.
  for (auto& t : threads) t.join();
  EXPECT_EQ(created, 1);
  // One success and five conflicts account for all six calls, so no racing request ended in a 500
  // or another status.
  EXPECT_EQ(conflicts, 5);
}

TEST_F(APITest, CertificateReload) {
  // With no reload hook set, the route answers as though it didn't exist, even to a caller with
  // the right token.
  EXPECT_EQ(Op("POST", "/api/v1/tls/reload").error(), "not found");
  // The hook captures this flag by reference, so one running server can first succeed and then
  // fail.
  bool fail = false;
  Start({.ReloadCert = [&]() -> base::Result<model::Time> {
    // The path in this error is bait: the exact message expected below proves that it doesn't
    // reach the client.
    if (fail) return std::unexpected(base::Error::New("bad pair at /secret/path"));
    // 1767225599 seconds is one second before 2026, and the 250 ms must appear as ".25", without a
    // trailing zero.
    return model::Time(std::chrono::seconds(1767225599)) + std::chrono::milliseconds(250);
  }});
  Answer a = Op("POST", "/api/v1/tls/reload");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"not_after\":\"2025-12-31T23:59:59.25Z\"}\n");
  fail = true;
  Answer b = Op("POST", "/api/v1/tls/reload");
  EXPECT_EQ(b.status, 422);
  EXPECT_EQ(b.error(), "the certificate files are not a valid pair; the old certificate stays");
}

TEST_F(APITest, RegisterBans) {
  Answer empty = Op("GET", "/api/v1/register-bans");
  // No bans must still give an empty array, not null.
  EXPECT_EQ(empty.body, "{\"bans\":[]}\n");
  {
    // The block ends the lock before the next request, which runs on the server's side and asks
    // the same registrar.
    base::MutexLock lk(reg_->mu);
    // 1704067500 is five minutes past midnight on 2024-01-01, as the expected text shows. The
    // second entry is five minutes later.
    reg_->bans = {{"198.51.100.7", model::Time(std::chrono::seconds(1704067500)), "sip:a@x"},
                  {"2001:db8:1:2::/64", model::Time(std::chrono::seconds(1704067800)), "sip:b@x"}};
  }
  Answer list = Op("GET", "/api/v1/register-bans");
  EXPECT_EQ(list.body,
            "{\"bans\":[{\"source\":\"198.51.100.7\",\"banned_until\":\"2024-01-01T00:05:00Z\","
            "\"aor\":\"sip:a@x\"},{\"source\":\"2001:db8:1:2::/64\",\"banned_until\":"
            "\"2024-01-01T00:10:00Z\",\"aor\":\"sip:b@x\"}]}\n");

  // The prefix travels escaped in one path segment and reaches the registrar decoded.
  Answer lift = Op("DELETE", "/api/v1/register-bans/2001:db8:1:2::%2F64");
  EXPECT_EQ(lift.status, 204);
  EXPECT_EQ(lift.body, "");
  // The same source again is a 404, so a caller can tell a lifted ban from one that wasn't there.
  Answer again = Op("DELETE", "/api/v1/register-bans/2001:db8:1:2::%2F64");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.error(), "the source is not banned");
  base::MutexLock lk(reg_->mu);
  // Two entries: the second call also reached the registrar, and it was the registrar that had
  // nothing to lift.
  EXPECT_THAT(reg_->lifted, ElementsAre("2001:db8:1:2::/64", "2001:db8:1:2::/64"));
}

TEST_F(APITest, BodyLimitsAndShapes) {
  std::string key = Bootstrap();
  // One object of 1,048,577 bytes, sent by curl (which waits for 100 Continue).
  std::string big = "{\"platform\":\"" + std::string(1048577 - 15, 'a') + "\"}";
  // The text around the filler is 15 bytes long, 13 before and 2 after, so the total lands exactly
  // one byte over the 1 MiB limit.
  ASSERT_EQ(big.size(), 1048577u);
  std::string file = dir_ + "/big.json";
  FILE* f = fopen(file.c_str(), "wb");
  fwrite(big.data(), 1, big.size(), f);
  fclose(f);
  // The -w option prints a space and the status after the body, so one string holds both. That is
  // why the expected text ends in a newline and then " 400".
  std::string cmd = "curl -s -X POST -H 'Authorization: Bearer " + key +
                    "' -H 'Expect: 100-continue' --data-binary @" + file + " -w ' %{http_code}' " +
                    "http://127.0.0.1:" + std::to_string(http_->Port()) + "/api/v1/apps";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  EXPECT_EQ(out, "{\"error\":\"invalid JSON body: larger than 1048576 bytes\"}\n 400");

  // The first five rows fail while decoding and start with "invalid JSON body". The last is sound
  // JSON that fails on its content, hence "invalid request".
  struct {
    std::string body;
    std::string want;
  } cases[] = {
      {"[1]", "invalid JSON body: body must be a JSON object"},
      {"", "invalid JSON body: unexpected end"},
      {"{\"platform\":1}", "invalid JSON body: platform must be a string"},
      {"{\"nope\":1}", "invalid JSON body: unknown field \"nope\""},
      {"{}{}", "invalid JSON body: data after the object"},
      {"{\"bundle_id\":\"<&>\"}",
       "invalid request: platform must be \"ios\", \"android\", or \"web\""},
  };
  for (const auto& c : cases) {
    Answer a = As(key, "POST", "/api/v1/apps", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.error(), c.want) << c.body;
  }
  // An object followed by blanks is whole; answers escape < > &.
  Answer esc = As(key, "POST", "/api/v1/apps",
                  "{\"platform\":\"ios\",\"bundle_id\":\"<&>\",\"apns_team_id\":\"T\"} \n");
  EXPECT_EQ(esc.status, 400);
  // A complaint about a field that ios requires shows that the blanks after the object were
  // accepted and the request got as far as validation.
  EXPECT_NE(esc.body.find("required for ios"), std::string::npos);
}

// The body is read only for a route that takes one, and only once its caller has passed the
// route's authentication: a request refused on its header costs nothing of its body.
TEST_F(APITest, BodiesAreReadAfterRoutingAndAuthentication) {
  std::string key = Bootstrap();
  std::string op = "Bootstrap " + std::string(kToken);
  struct Case {
    std::string method, path, auth;
    int status;
    size_t read;  // the most the reader was asked for; 0: not asked
  };
  // The expected size is the limit plus one byte: a reader that stopped at the limit itself
  // couldn't tell a full body from one that is too long.
  std::vector<Case> cases = {
      {"POST", "/api/v1/nope", "Bearer " + key, 404, 0},
      {"PUT", "/api/v1/apps", "Bearer " + key, 405, 0},
      {"POST", "/api/v1/apps", "", 401, 0},
      {"POST", "/api/v1/apps", "Bearer nope", 401, 0},
      {"POST", "/api/v1/config/sync", "Bearer nope", 401, 0},
      {"POST", "/api/v1/bootstrap", "Bootstrap nope", 401, 0},
      {"GET", "/api/v1/tenant", "Bearer " + key, 200, 0},
      {"POST", "/api/v1/apps", "Bearer " + key, 400, (1 << 20) + 1},
      {"PATCH", "/api/v1/apps/a1", "Bearer " + key, 400, (1 << 20) + 1},
      {"POST", "/api/v1/upstreams", "Bearer " + key, 400, (1 << 20) + 1},
      {"PATCH", "/api/v1/upstreams/u1", "Bearer " + key, 400, (1 << 20) + 1},
      {"POST", "/api/v1/upstreams/u1/users", "Bearer " + key, 400, (1 << 20) + 1},
      {"POST", "/api/v1/upstreams/u1/revocations", "Bearer " + key, 400, (1 << 20) + 1},
      {"PATCH", "/api/v1/users/u1", "Bearer " + key, 400, (1 << 20) + 1},
      {"POST", "/api/v1/config/sync", "Bearer " + key, 400, (16 << 20) + 1},
      {"POST", "/api/v1/bootstrap", op, 400, (1 << 20) + 1},
  };
  // The handler is called directly, without HTTP, so that each request can carry a reader that
  // records what it was asked for.
  Handler h = server_->Handler();
  for (const auto& c : cases) {
    Request req;
    req.Method = c.method;
    req.Target = c.path;
    if (!c.auth.empty()) req.Headers.push_back({"Authorization", c.auth});
    // Stays 0 if the reader is never called, which is what the refused and body-less rows expect.
    size_t asked = 0;
    req.Reader = [&asked](Request& r, size_t max) -> Awaitable<bool> {
      asked = max;
      // An array is never a valid body, so each route that reads it answers 400. The ids in the
      // paths needn't exist, since decoding fails before they matter.
      r.Body = "[]";
      co_return true;
    };
    Response resp;
    // Runs the coroutine to its end, so the response and the recorded size are final when they are
    // compared.
    base::testing::RunCoro(h(req, resp));
    EXPECT_EQ(resp.Status, c.status) << c.method << " " << c.path << " " << c.auth;
    EXPECT_EQ(asked, c.read) << c.method << " " << c.path << " " << c.auth;
  }
}

}  // namespace
}  // namespace zuv::api::testing
