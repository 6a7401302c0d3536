// The command line against the real admin API handler (over the API tests' HTTP server and a
// SQLite store): each command's main path and its refusals, as the operator runs them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/sync.h"
#include "cmd/zuv/fake_api_test.h"
#include "cmd/zuv/run_test.h"
#include "zuv/api/api_test_fixture.h"

namespace zuv::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Every test gets its own folder, whose .env holds the bootstrap token, and runs its commands
// there against the HTTP server of the base fixture. A key that bootstrap saves in one test is
// therefore not seen by another.
class CommandLineAgainstAPI : public api::testing::APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    std::ofstream(folder.File(".env")) << "ZUV_BOOTSTRAP_TOKEN=" << kToken << "\n";
    ::chmod(folder.File(".env").c_str(), 0600);  // as zuv init writes it
  }

  // The port is read on each call, so commands run after a test calls Start again go to the port
  // http_ has by then.
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(http_->Port()); }

  // Runs zuv in the folder against the server.
  testing::Ran Zuv(std::vector<std::string> args, testing::Env shell = {}) {
    // The admin flag goes last, after any positional argument of the command. A row such as user
    // revoke with the name at its end therefore also checks that flags after a positional argument
    // are still parsed.
    args.push_back("--admin");
    args.push_back(URL());
    return testing::RunZuv(folder.path(), std::move(args), std::move(shell));
  }

  // Runs a command that must succeed; its output as JSON.
  nlohmann::json OK(std::vector<std::string> args, testing::Env shell = {}) {
    auto r = Zuv(args, std::move(shell));
    EXPECT_EQ(r.code, 0) << ::testing::PrintToString(args) << ": " << r.err;
    // With exceptions off, output that is not JSON gives a discarded value instead of throwing, so
    // is_array and contains in the tests simply report false.
    return nlohmann::json::parse(r.out, nullptr, false);
  }

  testing::TempDir folder;
};

// Follows one key through its life: bootstrap prints it and saves it, a second bootstrap is
// refused, and later commands find it in .env unless a flag overrides it.
TEST_F(CommandLineAgainstAPI, BootstrapSavesTheKeyThatLaterCommandsUse) {
  auto r = Zuv({"bootstrap", "--name", "acme"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The pattern must match the whole output, so stdout carries exactly one non-empty line, the
  // key, and the note about saving goes to stderr.
  EXPECT_THAT(r.out, MatchesRegex("[^\n]+\n"));
  EXPECT_EQ(r.err, "zuv: saved ZUV_API_KEY to .env\n");
  std::string key = r.out.substr(0, r.out.size() - 1);
  // The whole file is compared, to show that the token line survives and the key is appended after
  // it.
  EXPECT_EQ(testing::ReadAll(folder.File(".env")),
            "ZUV_BOOTSTRAP_TOKEN=" + std::string(kToken) + "\nZUV_API_KEY=" + key + "\n");

  r = Zuv({"bootstrap"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("zuv: POST /api/v1/bootstrap: 409 Conflict: "));

  // The key in .env is found without a flag; a wrong one is the API's refusal.
  EXPECT_EQ(Zuv({"app", "list"}).out, "[]\n");
  // makeClient asks the environment for a key only when the flag is empty, so the wrong key is
  // sent although .env holds a good one.
  r = Zuv({"app", "list", "--key", "wrong"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("zuv: GET /api/v1/apps: 401 Unauthorized: "));
  // The token is the operator's credential, not the tenant key.
  r = Zuv({"ban", "list", "--token", "wrong"});
  EXPECT_EQ(r.code, 1);
  // The prefix ends inside the status code, so 401 and 403 both pass.
  EXPECT_THAT(r.err, StartsWith("zuv: GET /api/v1/register-bans: 40"));
}

// One long run in which later steps use the ids and the state left by earlier ones. The refusals
// at the end depend on what was created and deleted above them, so moving a step can change their
// status codes.
TEST_F(CommandLineAgainstAPI, ResourceCommands) {
  ASSERT_EQ(Zuv({"bootstrap"}).code, 0);
  // The tenant's id is looked up from the saved key because the bindings below are put straight
  // into the registry and need it.
  auto env = dotenv::Parse(testing::ReadAll(folder.File(".env")));
  ASSERT_TRUE(env);
  std::string tenantID = TenantOf(env->at("ZUV_API_KEY")).ID;

  // Apps.
  auto app = OK({"app", "create", "--platform", "web", "--bundle-id", "web", "--vapid-subject",
                 "mailto:ops@example.com"});
  std::string appID = app.value("id", "");
  ASSERT_FALSE(appID.empty()) << app.dump();
  auto apps = OK({"app", "list"});
  ASSERT_TRUE(apps.is_array());
  EXPECT_EQ(apps.size(), 1u);
  EXPECT_EQ(OK({"app", "set-delivery-mode", "--id", appID, "--mode", "always_push"})
                .value("delivery_mode", ""),
            "always_push");
  // Setting the mode to default clears it, and the reply shows an empty string. The question mark
  // as fallback tells an empty field from an absent one.
  EXPECT_EQ(OK({"app", "set-delivery-mode", "--id", appID, "--mode", "default"})
                .value("delivery_mode", "?"),
            "");
  auto pem = Zuv({"app", "export-vapid-key", "--id", appID});
  EXPECT_EQ(pem.code, 0) << pem.err;
  EXPECT_THAT(pem.out, StartsWith("-----BEGIN "));

  // Upstreams.
  auto up = OK({"upstream", "create", "--name", "PBX", "--host", "192.0.2.10",
                "--strict-path=false", "--keepalive-seconds", "0"});
  std::string upID = up.value("id", "");
  ASSERT_FALSE(upID.empty()) << up.dump();
  // The fallback is the opposite of the expected value, so a reply without the field fails. The -1
  // for the keepalive does the same, since 0 is a real setting here.
  EXPECT_EQ(up.value("strict_path", true), false);
  EXPECT_EQ(up.value("keepalive_seconds", -1), 0);
  EXPECT_EQ(OK({"upstream", "update", "--id", upID, "--port", "5070"}).value("port", 0), 5070);
  auto managed =
      OK({"upstream", "create", "--name", "M", "--host", "192.0.2.11", "--mode", "managed"});
  std::string mID = managed.value("id", "");
  ASSERT_FALSE(mID.empty()) << managed.dump();

  // Users of the managed upstream.
  auto user = OK({"user", "create", "--upstream", mID, "--username", "1001"},
                 {{"ZUV_USER_PASSWORD", "s3cret-pass"}});
  std::string userID = user.value("id", "");
  ASSERT_FALSE(userID.empty()) << user.dump();
  auto users = OK({"user", "list", "--upstream", mID});
  ASSERT_TRUE(users.contains("items")) << users.dump();
  EXPECT_EQ(users["items"].size(), 1u);
  EXPECT_EQ(OK({"user", "set", "--id", userID, "--enabled=false"}).value("enabled", true), false);
  auto revoked = Zuv({"user", "revoke", "1001", "--upstream", mID});
  EXPECT_EQ(revoked.code, 0) << revoked.err;
  // Zero is right at this point: the test adds its bindings only further down.
  EXPECT_EQ(revoked.out, "revoked 0 bindings\n");
  EXPECT_EQ(Zuv({"user", "delete", "--id", userID}).code, 0);

  // Bindings.
  EXPECT_EQ(Zuv({"binding", "list"}).out, "[]\n");
  // The slash in the first key checks that a key is escaped when it becomes part of the request
  // path. It must arrive as b%2F1, as the refusal for the same key shows later.
  for (std::string key : {"b/1", "b2"}) {
    model::Binding b;
    b.Key = key;
    b.TenantID = tenantID;
    b.AppID = appID;
    b.UpstreamID = upID;
    // The lock is released at the end of each pass, so it is not held when the next command
    // reaches the server.
    base::MutexLock lk(reg_->mu);
    reg_->bindings[key] = b;
  }
  auto list = OK({"binding", "list"});
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(Zuv({"binding", "delete", "--binding", "b/1"}).code, 0);
  EXPECT_EQ(OK({"binding", "list"}).size(), 1u);

  // Upstream removal.
  EXPECT_EQ(Zuv({"upstream", "delete", "--id", upID, "--force"}).code, 0);

  // Refusals: the API's own sentences after the request.
  struct Refusal {
    std::vector<std::string> args;
    // Compared as a prefix, so a row can stop at the status code and leave the API's wording free.
    std::string errPrefix;
  } refusals[] = {
      {{"app", "create", "--platform", "ios", "--bundle-id", "x"},
       "zuv: POST /api/v1/apps: 400 Bad Request: invalid request: "},
      {{"app", "set-delivery-mode", "--id", "nope", "--mode", "provisional"},
       "zuv: PATCH /api/v1/apps/nope: 404 Not Found: "},
      {{"app", "set-delivery-mode", "--id", appID, "--mode", "sometimes"},
       "zuv: PATCH /api/v1/apps/" + appID + ": 400 Bad Request: "},
      {{"upstream", "update", "--id", mID, "--transport", "carrier-pigeon"},
       "zuv: PATCH /api/v1/upstreams/" + mID + ": 400 Bad Request: invalid request: "},
      {{"upstream", "create", "--name", "dup", "--host", "192.0.2.11"},
       "zuv: POST /api/v1/upstreams: 409 Conflict: "},
      {{"upstream", "delete", "--id", upID}, "zuv: DELETE /api/v1/upstreams/" + upID + ": 404"},
      {{"user", "set", "--id", "nope", "--enabled"}, "zuv: PATCH /api/v1/users/nope: 404"},
      {{"binding", "delete", "--binding", "b/1"}, "zuv: DELETE /api/v1/bindings/b%2F1: 404"},
      {{"binding", "test-push", "--binding", "b2"}, "zuv: POST /api/v1/bindings/b2/test-push: 404"},
      {{"cert", "reload"}, "zuv: POST /api/v1/tls/reload: 404"},
      {{"user", "revoke", "--upstream", mID, "1001@example.com"},
       "zuv: POST /api/v1/upstreams/" + mID + "/revocations: 400 Bad Request: invalid request: "},
  };
  for (const auto& c : refusals) {
    auto r = Zuv(c.args, {{"ZUV_USER_PASSWORD", "s3cret-pass"}});
    EXPECT_EQ(r.code, 1) << ::testing::PrintToString(c.args) << " " << r.err;
    EXPECT_THAT(r.err, StartsWith(c.errPrefix)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
  }
}

// No bootstrap is run here: these commands work with the token from .env alone, before the test
// has any tenant key.
TEST_F(CommandLineAgainstAPI, OperatorCommands) {
  {
    // The inner block drops the lock before the first command runs.
    base::MutexLock lk(reg_->mu);
    reg_->bans.push_back({"192.0.2.50", model::Time{}, "sip:1001@example.com"});
  }
  auto bans = OK({"ban", "list"});
  ASSERT_TRUE(bans.contains("bans")) << bans.dump();
  EXPECT_EQ(bans["bans"].size(), 1u);
  auto r = Zuv({"ban", "lift", "--source", "192.0.2.50"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ban lifted for 192.0.2.50\n");
  r = Zuv({"ban", "lift", "--source", "2001:db8::/64"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("zuv: DELETE /api/v1/register-bans/2001:db8::%2F64: 404"));

  api::Options o;
  // Midnight of 2027-03-04 plus five hours gives the 05:00:00Z expected in the output below.
  o.ReloadCert = [] {
    return base::Result<model::Time>(model::Time(
        std::chrono::sys_days(std::chrono::year(2027) / 3 / 4) + std::chrono::hours(5)));
  };
  // Starts the server with the reload function in place. In ResourceCommands, where the test sets
  // none, the same command ends in 404.
  Start(std::move(o));
  r = Zuv({"cert", "reload"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "certificate reloaded; it expires at 2027-03-04T05:00:00Z\n");
}

}  // namespace
}  // namespace zuv::cmd
