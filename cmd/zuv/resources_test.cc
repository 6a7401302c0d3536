/*
 * Drives whole command lines against a fake API and compares the request sent, the exit code and
 * both output streams with literal text. Tables of cases go through RunCases, which gives each
 * case its own server and directory, so no case depends on an earlier one. Tests that look at
 * headers, at files left on disk or at a second run call RunZuv directly. In the expectations,
 * exit code 2 marks a command line refused before any request, and 1 marks a local file failure or
 * a refusal by the API.
 */
#include "cmd/zuv/resources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "cmd/zuv/fake_api_test.h"
#include "cmd/zuv/run_test.h"

namespace zuv::cmd {
namespace {

using testing::Answer;
using testing::FakeAPI;
using ::testing::HasSubstr;
using testing::JSON;
using testing::Request;
using testing::RunZuv;
using testing::TempDir;

using testing::ReadAll;

// One command against the fake API: the request it sends and what it prints.
struct Case {
  std::string name;
  std::vector<std::string> args;
  // Wins over the two credentials RunCases fills in; an entry with an empty value counts as set,
  // which is how a case takes a credential away.
  testing::Env shell;
  // Given to whatever request arrives; cases that expect no request still carry one, so a stray
  // request shows up as a wrong count.
  Answer answer;
  int code;
  std::string method;  // empty: no request
  std::string target;
  // Compared as text, so member order and spacing matter as well as the values.
  std::string body;
  std::string out;
  std::string err;
};

// Runs each case in turn and checks output first, then the request. The EXPECT checks let a case
// go on after a mismatch, but a wrong request count returns from this function and skips the rest
// of the table.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAPI api([&](const Request&) { return c.answer; });
    TempDir dir;
    std::vector<std::string> args = c.args;
    // The port of the fake server is known only at run time, so the address is appended here. It
    // comes after any positional argument of the case, so the parser has to accept flags there
    // too.
    args.push_back("--admin");
    args.push_back(api.URL());
    testing::Env shell = c.shell;
    // try_emplace leaves an existing entry alone: a case with ZUV_API_KEY set to "" keeps the
    // empty value, while a case that says nothing gets tenant-key.
    shell.try_emplace("ZUV_API_KEY", "tenant-key");
    shell.try_emplace("ZUV_BOOTSTRAP_TOKEN", "boot-token");
    auto r = RunZuv(dir.path(), args, shell);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    auto reqs = api.Requests();
    // An empty method means the command must fail before it reaches the network, so target and
    // body have nothing to be compared with.
    if (c.method.empty()) {
      EXPECT_TRUE(reqs.empty());
      continue;
    }
    // Has to be an ASSERT, because the lines below index the first request and would read past the
    // end of an empty list.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].body, c.body);
  }
}

// The angle brackets in note are there to show how the printer treats them.
const std::string kApp = R"({"id":"a1","platform":"web","note":"<x>"})";
const std::string kAppOut =
    "{\n  \"id\": \"a1\",\n  \"platform\": \"web\",\n  \"note\": \"\\u003cx\\u003e\"\n}\n";

// Several rows pin an order of checks. The .env path does not exist, yet the error is about its
// name and not about opening it, so the name is judged first. With both the --key flag and
// ZUV_API_KEY empty there is no tenant key, yet the message is about --id, so flags are checked
// before the client is built. The id a/1 must arrive as a%2F1, or the slash would split the path.
// The exported PEM is printed raw, with its newline decoded and none added.
TEST(AppCommands, RequestsAndOutput) {
  // clang-format off
  RunCases({
      {"create sends platform and bundle id always, the rest when given",
       {"app", "create", "--platform", "web", "--bundle-id", "", "--vapid-subject", "mailto:a@b"},
       {}, JSON(201, kApp), 0, "POST", "/api/v1/apps",
       R"({"platform":"web","bundle_id":"","vapid_subject":"mailto:a@b"})", kAppOut, ""},
      {"create with a missing key file sends nothing",
       {"app", "create", "--platform", "ios", "--apns-key-file", "/nonexistent/k.p8"}, {},
       JSON(201, kApp), 1, "", "", "", "",
       "zuv: open /nonexistent/k.p8: no such file or directory\n"},
      {"create never sends a .env, whatever it is named after",
       {"app", "create", "--platform", "ios", "--apns-key-file", "/nonexistent/.env"}, {},
       JSON(201, kApp), 1, "", "", "", "",
       "zuv: /nonexistent/.env: holds the command line's own secrets, which are never sent\n"},
      {"create sends a key file only when it parses as the key",
       {"app", "create", "--platform", "web", "--vapid-key-file", "/etc/passwd"}, {},
       JSON(201, kApp), 1, "", "", "", "",
       "zuv: /etc/passwd: vapid_private_key_pem must be a P-256 private key in PEM, PKCS #8 or "
       "SEC 1\n"},
      {"list prints the items alone", {"app", "list"}, {}, JSON(200, R"({"items":[]})"), 0, "GET",
       "/api/v1/apps", "", "[]\n", ""},
      {"set-delivery-mode default sends an empty text",
       {"app", "set-delivery-mode", "--id", "a/1", "--mode", "default"}, {}, JSON(200, kApp), 0,
       "PATCH", "/api/v1/apps/a%2F1", R"({"delivery_mode":""})", kAppOut, ""},
      {"set-delivery-mode needs a mode", {"app", "set-delivery-mode", "--id", "a1"}, {},
       JSON(200, kApp), 2, "", "", "", "", "zuv: --mode is required\n"},
      {"set-managed-refresh-push", {"app", "set-managed-refresh-push", "--id", "a1", "--value", "off"},
       {}, JSON(200, kApp), 0, "PATCH", "/api/v1/apps/a1", R"({"managed_refresh_push":"off"})",
       kAppOut, ""},
      {"export-vapid-key prints the PEM as received", {"app", "export-vapid-key", "--id", "a1"}, {},
       JSON(200, R"({"private_key_pem":"-----BEGIN-----\nx\n"})"), 0, "GET",
       "/api/v1/apps/a1/vapid-key", "", "-----BEGIN-----\nx\n", ""},
      {"export-vapid-key checks --id before the client",
       {"app", "export-vapid-key", "--key", ""}, {{"ZUV_API_KEY", ""}}, JSON(200, "{}"), 2, "", "",
       "", "", "zuv: --id is required\n"},
      {"an API refusal", {"app", "list"}, {}, JSON(401, R"({"error":"invalid API key"})"), 1, "GET",
       "/api/v1/apps", "", "", "zuv: GET /api/v1/apps: 401 Unauthorized: invalid API key\n"},
  });
  // clang-format on
}

TEST(UpstreamCommands, RequestsAndRefusals) {
  const std::string up = R"({"id":"u1"})";
  const std::string upOut = "{\n  \"id\": \"u1\"\n}\n";
  // clang-format off
  RunCases({
      {"create leaves out what was not given",
       {"upstream", "create", "--name", "PBX", "--host", "pbx.example.com"}, {}, JSON(201, up), 0,
       "POST", "/api/v1/upstreams", R"({"name":"PBX","host":"pbx.example.com"})", upOut, ""},
      {"create sends flags given with zero values",
       {"upstream", "create", "--host", "h", "--strict-path=false", "--keepalive-seconds", "0",
        "--invite-source-cidrs", "10.0.0.0/8, 192.0.2.0/24,", "--port", "5070"},
       {}, JSON(201, up), 0, "POST", "/api/v1/upstreams",
       R"({"name":"","host":"h","port":5070,"invite_source_cidrs":["10.0.0.0/8","192.0.2.0/24",""],"strict_path":false,"keepalive_seconds":0})",
       upOut, ""},
      {"create with kamailio needs the password before the API flags",
       {"upstream", "create", "--host", "h", "--user-source", "kamailio", "--key", ""},
       {{"ZUV_API_KEY", ""}}, JSON(201, up), 2, "", "", "", "",
       "zuv: set ZUV_KAMAILIO_PASSWORD to the Kamailio database user's password\n"},
      {"create with kamailio and bearer groups",
       {"upstream", "create", "--host", "h", "--mode", "managed", "--user-source", "kamailio",
        "--kamailio-driver", "mysql", "--kamailio-use-domain=false", "--kamailio-ha1-column", "ha1",
        "--app-auth", "bearer", "--bearer-issuer", "https://id"},
       {{"ZUV_KAMAILIO_PASSWORD", "dbpw"}}, JSON(201, up), 0, "POST", "/api/v1/upstreams",
       R"({"name":"","host":"h","mode":"managed","user_source":"kamailio","kamailio":{"driver":"mysql","password":"dbpw","use_domain":false,"ha1_column":"ha1"},"app_auth":"bearer","bearer":{"issuer":"https://id"}})",
       upOut, ""},
      {"update with an empty cidr flag removes them all",
       {"upstream", "update", "--id", "u1", "--invite-source-cidrs", "",
        "--managed-registration", "default", "--app-auth", ""},
       {}, JSON(200, up), 0, "PATCH", "/api/v1/upstreams/u1",
       R"({"invite_source_cidrs":[],"managed_registration":"","app_auth":""})", upOut, ""},
      {"update with only --id", {"upstream", "update", "--id", "u1"}, {}, JSON(200, up), 2, "", "",
       "", "", "zuv: set at least one field to change\n"},
      {"update with only --id and the Kamailio password",
       {"upstream", "update", "--id", "u1"}, {{"ZUV_KAMAILIO_PASSWORD", "pw"}}, JSON(200, up), 0,
       "PATCH", "/api/v1/upstreams/u1", R"({"kamailio":{"password":"pw"}})", upOut, ""},
      {"update needs --id", {"upstream", "update", "--name", "x"}, {}, JSON(200, up), 2, "", "", "",
       "", "zuv: --id is required\n"},
      {"delete with force", {"upstream", "delete", "--id", "u1", "--force"}, {}, Answer{204, ""}, 0,
       "DELETE", "/api/v1/upstreams/u1?force=true", "", "", ""},
  });
  // clang-format on
}

TEST(UserAndBindingCommands, RequestsAndRefusals) {
  const std::string user = R"({"id":"s1"})";
  const std::string userOut = "{\n  \"id\": \"s1\"\n}\n";
  // clang-format off
  RunCases({
      {"create takes the password from the environment",
       {"user", "create", "--upstream", "u1", "--username", "1001"}, {{"ZUV_USER_PASSWORD", "pw"}},
       JSON(201, user), 0, "POST", "/api/v1/upstreams/u1/users",
       R"({"username":"1001","password":"pw"})", userOut, ""},
      {"create without the password", {"user", "create", "--upstream", "u1", "--username", "1001"},
       {}, JSON(201, user), 2, "", "", "", "",
       "zuv: set ZUV_USER_PASSWORD to the user's SIP password\n"},
      {"create without username", {"user", "create", "--upstream", "u1"}, {}, JSON(201, user), 2,
       "", "", "", "", "zuv: --upstream and --username are required\n"},
      {"list prints the whole answer", {"user", "list", "--upstream", "u1"}, {},
       JSON(200, R"({"items":[]})"), 0, "GET", "/api/v1/upstreams/u1/users", "",
       "{\n  \"items\": []\n}\n", ""},
      {"set sends only what was given", {"user", "set", "--id", "s1", "--enabled=false"}, {},
       JSON(200, user), 0, "PATCH", "/api/v1/users/s1", R"({"enabled":false})", userOut, ""},
      {"set clears the auth username", {"user", "set", "--id", "s1", "--auth-username", ""}, {},
       JSON(200, user), 0, "PATCH", "/api/v1/users/s1", R"({"auth_username":""})", userOut, ""},
      {"set --password needs the variable", {"user", "set", "--id", "s1", "--password"}, {},
       JSON(200, user), 2, "", "", "", "",
       "zuv: set ZUV_USER_PASSWORD to the user's SIP password\n"},
      {"set with nothing to set", {"user", "set", "--id", "s1"}, {}, JSON(200, user), 2, "", "", "",
       "", "zuv: set --enabled, --password, or --auth-username\n"},
      {"delete", {"user", "delete", "--id", "s1"}, {}, Answer{204, ""}, 0, "DELETE",
       "/api/v1/users/s1", "", "", ""},
      {"revoke with a domain, flags after the user",
       {"user", "revoke", "alice@example.com", "--upstream", "u1"}, {},
       JSON(200, R"({"revoked":3})"), 0, "POST", "/api/v1/upstreams/u1/revocations",
       R"({"username":"alice","domain":"example.com"})", "revoked 3 bindings\n", ""},
      {"revoke a bare user", {"user", "revoke", "--upstream", "u1", "bob"}, {},
       JSON(200, R"({"revoked":0})"), 0, "POST", "/api/v1/upstreams/u1/revocations",
       R"({"username":"bob"})", "revoked 0 bindings\n", ""},
      {"revoke with @ at the end", {"user", "revoke", "--upstream", "u1", "bob@"}, {},
       JSON(200, "{}"), 2, "", "", "", "", "zuv: name one user, as user or user@domain\n"},
      {"revoke with two users", {"user", "revoke", "--upstream", "u1", "a", "b"}, {},
       JSON(200, "{}"), 2, "", "", "", "", "zuv: name one user, as user or user@domain\n"},
      {"binding list without bindings prints an empty list", {"binding", "list"}, {},
       JSON(200, R"({"items":[],"next":""})"), 0, "GET", "/api/v1/bindings?limit=1000", "",
       "[]\n", ""},
      {"binding delete escapes the key", {"binding", "delete", "--binding", "t1/aor:x"}, {},
       Answer{204, ""}, 0, "DELETE", "/api/v1/bindings/t1%2Faor:x", "", "", ""},
      {"binding test-push", {"binding", "test-push", "--binding", "b1"}, {},
       JSON(200, R"({"ok":true})"), 0, "POST", "/api/v1/bindings/b1/test-push", "",
       "{\n  \"ok\": true\n}\n", ""},
      {"binding delete needs the key", {"binding", "delete"}, {}, Answer{204, ""}, 2, "", "", "",
       "", "zuv: --binding is required\n"},
  });
  // clang-format on
}

// The expiry row checks both conversion and truncation: 03:04:05.5 at +02:00 is 01:04:05 in UTC,
// with the half second dropped. Lifting a ban escapes the slash of the prefix in the path but
// prints the prefix as typed. Bootstrap in a directory without .env leaves the error stream empty,
// so it reports no save.
TEST(OperatorCommands, RequestsAndRefusals) {
  // clang-format off
  RunCases({
      {"cert reload prints the expiry in UTC", {"cert", "reload"}, {},
       JSON(200, R"({"not_after":"2027-01-02T03:04:05.5+02:00"})"), 0, "POST", "/api/v1/tls/reload",
       "", "certificate reloaded; it expires at 2027-01-02T01:04:05Z\n", ""},
      {"ban list", {"ban", "list", "--token", "t"}, {}, JSON(200, R"({"bans":[]})"), 0, "GET",
       "/api/v1/register-bans", "", "{\n  \"bans\": []\n}\n", ""},
      {"ban lift escapes the prefix", {"ban", "lift", "--source", "2001:db8::/64"}, {},
       Answer{204, ""}, 0, "DELETE", "/api/v1/register-bans/2001:db8::%2F64", "",
       "ban lifted for 2001:db8::/64\n", ""},
      {"ban lift needs a source", {"ban", "lift"}, {}, Answer{204, ""}, 2, "", "", "", "",
       "zuv: --source is required\n"},
      {"bootstrap without .env prints only the key", {"bootstrap", "--name", "acme"}, {},
       JSON(201, R"({"tenant_id":"t1","api_key":"zk_1"})"), 0, "POST", "/api/v1/bootstrap",
       R"({"name":"acme"})", "zk_1\n", ""},
  });
  // clang-format on
  // The token, not the tenant key, is the operator's credential.
  FakeAPI api([](const Request&) { return JSON(200, R"({"bans":[]})"); });
  TempDir dir;
  // Both credentials are present on purpose, and the header shows which one was used; the table
  // above cannot tell, since it never looks at headers.
  auto r = RunZuv(dir.path(), {"ban", "list", "--admin", api.URL(), "--key", "tenant"},
                  {{"ZUV_BOOTSTRAP_TOKEN", "boot"}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(api.Requests().at(0).header("Authorization"), "Bootstrap boot");
}

// Follows one .env through a bootstrap: which line is rewritten, how the file mode changes, which
// warnings appear and in what order, and then what a refused second run prints.
TEST(Bootstrap, SavesTheKeyInDotenv) {
  FakeAPI api([](const Request&) { return JSON(201, R"({"tenant_id":"t1","api_key":"zk_new"})"); });
  TempDir dir;
  // Two ZUV_API_KEY lines test which one is replaced. The stream is a temporary, so the file is
  // flushed and closed at the end of this statement, before chmod and the run touch it.
  std::ofstream(dir.File(".env")) << "# mine\nZUV_API_KEY=old1\nOTHER=1\nZUV_API_KEY=old2\n"
                                     "ZUV_BOOTSTRAP_TOKEN=tok\n";
  ::chmod(dir.File(".env").c_str(), 0644);
  // The shell supplies a tenant key but no bootstrap token, so the token has to come from .env,
  // and the key's override has to be reported.
  auto r = RunZuv(dir.path(), {"bootstrap", "--admin", api.URL()}, {{"ZUV_API_KEY", "shell"}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "zk_new\n");
  // The override is reported twice: once for the value .env held at the start, and again after
  // saving, because the new key would not take effect in this shell either.
  EXPECT_EQ(r.err,
            "zuv: warning: your shell overrides ZUV_API_KEY from .env\n"
            "zuv: warning: .env was readable by other users; zuv made it readable by you only, "
            "because it now holds the API key\n"
            "zuv: saved ZUV_API_KEY to .env\n"
            "zuv: warning: ZUV_API_KEY is set in your shell, which overrides the key saved in "
            ".env\n");
  // Only the last assignment changes, from old2 to zk_new; the comment, the earlier duplicate and
  // the other variables stay in place.
  EXPECT_EQ(ReadAll(dir.File(".env")),
            "# mine\nZUV_API_KEY=old1\nOTHER=1\nZUV_API_KEY=zk_new\nZUV_BOOTSTRAP_TOKEN=tok\n");
  struct stat st;
  ASSERT_EQ(::stat(dir.File(".env").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. The file started at 0644, so 0600 proves that
  // saving the key tightened it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(api.Requests().at(0).header("Authorization"), "Bootstrap tok");

  // A second bootstrap is the server's 409.
  FakeAPI again([](const Request&) { return JSON(409, R"({"error":"already bootstrapped"})"); });
  // Uses the same directory with an empty shell, so the token again comes from .env and no
  // override warning is due; the refusal is the whole error output.
  r = RunZuv(dir.path(), {"bootstrap", "--admin", again.URL()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zuv: POST /api/v1/bootstrap: 409 Conflict: already bootstrapped\n");
}

// Writes the key to a fresh path, then repeats the command on the same path to show that an
// existing file is an error.
TEST(ExportVAPIDKey, OutMustBeANewFile) {
  FakeAPI api([](const Request&) { return JSON(200, R"({"private_key_pem":"PEM\n"})"); });
  TempDir dir;
  std::string out = dir.File("vapid.pem");
  auto r = RunZuv(dir.path(), {"app", "export-vapid-key", "--id", "a1", "--out", out, "--admin",
                               api.URL(), "--key", "k"});
  EXPECT_EQ(r.code, 0) << r.err;
  // With --out the key goes to the file alone and must not also reach standard output.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadAll(out), "PEM\n");
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  r = RunZuv(dir.path(), {"app", "export-vapid-key", "--id", "a1", "--out", out, "--admin",
                          api.URL(), "--key", "k"});
  EXPECT_EQ(r.code, 1);
  // The key must not be printed as a fallback when the file cannot be created.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zuv: open " + out + ": file exists\n");
}

// Checks the flag definitions directly, without running a command: the help text built for a name
// flag, and that use-domain exists only when asked for.
TEST(Flags, KamailioNameFlagsHelp) {
  std::ostringstream err;
  auto fs = newFlagSet("upstream create", err);
  addKamailioFlags(*fs, true);
  const auto* f = fs->Lookup("kamailio-domain-table-column");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Usage, "the Kamailio domain table column (default Kamailio's own)");
  // DefValue holds the default as text, hence the string "true".
  EXPECT_EQ(fs->Lookup("kamailio-use-domain")->DefValue, "true");
  auto upd = newFlagSet("upstream update", err);
  addKamailioFlags(*upd, false);
  EXPECT_EQ(upd->Lookup("kamailio-use-domain"), nullptr);
}

}  // namespace
}  // namespace zuv::cmd
