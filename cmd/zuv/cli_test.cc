/*
 * Checks what a user of the command line sees: the exit code, standard output and standard error.
 * The dispatch and serve tests run the whole program through RunZuv in a temporary directory
 * holding the .env and config files they write, while the environment, flag and JSON tests call
 * the helpers directly. Where a command may reach the API, a FakeAPI's URL goes in with --admin,
 * and the requests it recorded show what was sent, or that nothing was. The run given to
 * SetServerRun outlasts the call that sets it, so the test that sets one clears it again; the
 * other serve test counts on none being set.
 */
#include "cmd/zuv/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "cmd/zuv/client.h"
#include "cmd/zuv/fake_api_test.h"
#include "cmd/zuv/run_test.h"
#include "cmd/zuv/serve.h"

namespace zuv::cmd {
namespace {

using ::testing::HasSubstr;
using testing::RunZuv;
using ::testing::StartsWith;
using testing::TempDir;

// Replaces the whole file. The stream is a temporary that closes at the end of the statement, so
// the data can be read as soon as this returns.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

TEST(Dispatch, UsageAndExitCodes) {
  TempDir dir;
  const std::string top =
      "usage: zuv <version|init|serve|bootstrap|app|upstream|user|binding|cert|ban|config> "
      "[flags]\n";
  // errPrefix is compared with the start of standard error only, since a flag listing may follow
  // the quoted text.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string errPrefix;
  } cases[] = {
      {{}, 2, top},
      {{"bogus"}, 2, top},
      {{"app"},
       2,
       "zuv: usage: zuv app <create|list|set-delivery-mode|set-managed-refresh-push|"
       "export-vapid-key> [flags]\n"},
      {{"ban", "nope"}, 2, "zuv: usage: zuv ban <list|lift> [flags]\n"},
      {{"cert"}, 2, "zuv: usage: zuv cert reload [flags]\n"},
      {{"app", "list", "extra"}, 2, "zuv: unexpected argument \"extra\"\n"},
      {{"app", "list", "-h"}, 0, "Usage of zuv app list:\n"},
      {{"app", "list", "--nope"},
       2,
       "flag provided but not defined: -nope\nUsage of zuv app list:"},
      {{"app", "list"}, 2, "zuv: --key or ZUV_API_KEY is required\n"},
      {{"app", "list", "--key", "k", "--admin", "127.0.0.1:8080"},
       2,
       "zuv: --admin must be an http or https URL\n"},
      {{"app", "list", "--key", "k", "--admin", "ftp://x"},
       2,
       "zuv: --admin must be an http or https URL\n"},
      // No host: the path's first segment is no host.
      {{"app", "list", "--key", "k", "--admin", "http:///api"},
       2,
       "zuv: --admin must be an http or https URL\n"},
      {{"ban", "list", "--key", "k"},
       2,
       "zuv: set ZUV_BOOTSTRAP_TOKEN, or pass --token, to the token the server was started "
       "with\n"},
      {{"serve", "extra"}, 2, "zuv: unexpected argument \"extra\"\n"},
  };
  // The directory stays empty, so no .env takes part. Standard output must be empty in every row,
  // even for -h, which exits with 0 but prints its usage on standard error.
  for (const auto& c : cases) {
    auto r = RunZuv(dir.path(), c.args);
    EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.args) << " " << r.err;
    EXPECT_THAT(r.err, StartsWith(c.errPrefix)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Dispatch, BrokenDotenvStopsCommandsButNotVersion) {
  TempDir dir;
  WriteFile(dir.File(".env"), "ZUV_A=1\nZUV_X\n");
  auto v = RunZuv(dir.path(), {"version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_THAT(v.out, StartsWith("zuv "));
  testing::FakeAPI api([](const testing::Request&) { return testing::JSON(200, "{}"); });
  auto r = RunZuv(dir.path(), {"app", "list", "--key", "k", "--admin", api.URL()});
  // A .env that cannot be parsed is a failure of the work, not a misuse, so the code is 1. Key and
  // URL are both valid here, so the empty request list shows that the file stops the command
  // before anything is sent.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "zuv: .env: line 2: want NAME=value\n");
  EXPECT_TRUE(api.Requests().empty());
  // The top-level usage never reads .env.
  EXPECT_EQ(RunZuv(dir.path(), {"bogus"}).code, 2);
}

TEST(Environ, ShellWinsAndMasterKeyPairStaysWhole) {
  Environ env;
  env.shell = testing::Lookup({{"ZUV_API_KEY", "shell-key"}, {"ZUV_MASTER_KEY_FILE", "/k"}});
  // ZUV_EMPTY and ZUV_HOSTNAME are absent from the shell, so neither may turn up in hidden().
  env.vars = {{"ZUV_API_KEY", "file-key"},
              {"ZUV_MASTER_KEY", "file-master"},
              {"ZUV_HOSTNAME", "h"},
              {"ZUV_EMPTY", ""}};
  EXPECT_EQ(env.getenv("ZUV_API_KEY"), "shell-key");
  EXPECT_EQ(env.getenv("ZUV_HOSTNAME"), "h");
  EXPECT_EQ(env.getenv("ZUV_MASTER_KEY"), "");  // the shell names the pair: .env's is ignored
  EXPECT_EQ(env.getenv("ZUV_MASTER_KEY_FILE"), "/k");
  // ZUV_MASTER_KEY counts as hidden although the shell lacks that very name: ZUV_MASTER_KEY_FILE
  // in the shell overrides both names of the pair.
  EXPECT_EQ(env.hidden(), (std::vector<std::string>{"ZUV_API_KEY", "ZUV_MASTER_KEY"}));
  EXPECT_TRUE(env.inShell("ZUV_API_KEY"));
  EXPECT_FALSE(env.inShell("ZUV_HOSTNAME"));
}

TEST(Environ, OverriddenNamesWarnOnce) {
  TempDir dir;
  WriteFile(dir.File(".env"), "ZUV_API_KEY=from-file\n");
  testing::FakeAPI api(
      [](const testing::Request&) { return testing::JSON(200, R"({"items":[]})"); });
  auto r =
      RunZuv(dir.path(), {"app", "list", "--admin", api.URL()}, {{"ZUV_API_KEY", "from-shell"}});
  EXPECT_EQ(r.code, 0) << r.err;
  // The whole of standard error is compared, so a second warning, or one that showed either value,
  // would fail here.
  EXPECT_EQ(r.err, "zuv: warning: your shell overrides ZUV_API_KEY from .env\n");
  ASSERT_EQ(api.Requests().size(), 1u);
  EXPECT_EQ(api.Requests()[0].header("Authorization"), "Bearer from-shell");
}

TEST(Flags, ParseOneTakesFlagsAroundTheArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // empty: the usage error
  } cases[] = {
      {{"f.yaml"}, "f.yaml"},
      {{"--prune", "f.yaml", "--yes"}, "f.yaml"},
      {{"f.yaml", "--prune"}, "f.yaml"},
      {{}, ""},
      {{"a", "b"}, ""},
      {{"--prune"}, ""},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    auto fs = newFlagSet("config sync", err);
    // Bool gives a reference to the flag's own storage, so prune holds the parsed value once
    // parseOne has run.
    bool& prune = fs->Bool("prune", false, "");
    fs->Bool("yes", false, "");
    auto got = parseOne(*fs, c.args, "name one file");
    if (c.want.empty()) {
      ASSERT_FALSE(got) << ::testing::PrintToString(c.args);
      EXPECT_EQ(got.error().Text(), "name one file");
      // The UsageError detail is what turns the error into exit code 2; the right text alone would
      // not do.
      EXPECT_NE(base::As<UsageError>(got.error()), nullptr);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
      // True exactly when --prune is among the words. For {"f.yaml", "--prune"} this shows that
      // parsing goes on after the positional argument.
      EXPECT_EQ(prune, std::find(c.args.begin(), c.args.end(), "--prune") != c.args.end());
    }
  }
}

TEST(APIFlags, CleartextRemoteWarnsOnlyForHTTPToOtherHosts) {
  // The last row shows that the host is compared whole: "localhost.example" merely begins with
  // localhost and still warns. The [::1] row needs brackets, port and path taken off before the
  // address is judged.
  struct Case {
    std::string admin;
    bool warns;
  } cases[] = {
      {"http://127.0.0.1:8080", false},   {"http://[::1]:8080/", false},
      {"http://localhost:8080", false},   {"https://gw.example.com", false},
      {"http://10.0.0.2:8080", true},     {"http://gw.example.com", true},
      {"http://localhost.example", true},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    auto fs = newFlagSet("app list", err);
    APIFlags f = addAPIFlags(*fs);
    // A base::Error is true when it holds a failure, so ASSERT_FALSE demands success here, while a
    // base::Result is true when it holds a value.
    ASSERT_FALSE(parse(*fs, {"--admin", c.admin, "--key", "k"}));
    auto cl = f.makeClient([](std::string_view) { return std::string(); });
    ASSERT_TRUE(cl) << c.admin;
    EXPECT_EQ(err.str().find("zuv: warning: --admin uses http to a remote host") == 0, c.warns)
        << c.admin;
  }
  // Without --key the key comes from the environment. The base loses its trailing slash because
  // request paths begin with one and are simply appended.
  std::ostringstream err;
  auto fs = newFlagSet("app list", err);
  APIFlags f = addAPIFlags(*fs);
  ASSERT_FALSE(parse(*fs, {"--admin", "http://127.0.0.1:8080/"}));
  auto cl =
      f.makeClient([](std::string_view n) { return std::string(n == "ZUV_API_KEY" ? "env" : ""); });
  ASSERT_TRUE(cl);
  EXPECT_EQ(cl->base, "http://127.0.0.1:8080");
  EXPECT_EQ(cl->key, "env");
}

TEST(PrintJSON, IndentsAndEscapesHTML) {
  std::ostringstream out;
  ASSERT_FALSE(printJSON(out, R"({"a":"<b>&","n":[1,{}],"e":[]})"));
  // Members and elements each get a line of their own, but an empty object or array stays closed
  // on one line.
  EXPECT_EQ(out.str(),
            "{\n  \"a\": \"\\u003cb\\u003e\\u0026\",\n  \"n\": [\n    1,\n    {}\n  ],\n"
            "  \"e\": []\n}\n");
}

TEST(Serve, ReportsItsConfigurationAndThatTheServerIsMissing) {
  TempDir dir;
  // No config.yaml: defaults and the environment; the hostname is required.
  auto r = RunZuv(dir.path(), {"serve"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "zuv: config: hostname is required\n");
  // A master key in a .env that others can read is refused.
  WriteFile(dir.File(".env"), "ZUV_MASTER_KEY=abc\n");
  ::chmod(dir.File(".env").c_str(), 0644);
  // The hostname now comes from the shell, so its absence can no longer be what fails. The mode
  // was set with chmod because the one a new file gets depends on the umask.
  r = RunZuv(dir.path(), {"serve"}, {{"ZUV_HOSTNAME", "gw.example.com"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr(".env"));
  // From the shell the master key does not come from .env, so its mode is not looked at.
  r = RunZuv(dir.path(), {"serve"},
             {{"ZUV_HOSTNAME", "gw.example.com"}, {"ZUV_MASTER_KEY_FILE", "/k"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "zuv: warning: your shell overrides ZUV_MASTER_KEY from .env\n"
            "zuv: serve: this zuv was built without the gateway server\n");
}

TEST(Serve, HandsTheRunItsConfigurationAndSettings) {
  TempDir dir;
  WriteFile(dir.File(".env"), "ZUV_HOSTNAME=gw.example.com\nZUV_EXTRA=from-dotenv\n");
  WriteFile(dir.File("other.yaml"), "data_dir: ./elsewhere\n");
  bool ran = false;
  SetServerRun([&](base::Context, const ServeCall& call) {
    ran = true;
    EXPECT_EQ(call.config->Hostname, "gw.example.com");
    // The directory stays as written in the file, not resolved against the file's place.
    EXPECT_EQ(call.config->DataDir, "./elsewhere");
    EXPECT_EQ(call.getenv("ZUV_EXTRA"), "from-dotenv");
    EXPECT_NE(call.sipLog, nullptr);
    EXPECT_NE(call.reload, nullptr);
    if (call.reload) {
      // The first send fills the channel's single place and gives false; the second finds it full
      // and gives true.
      EXPECT_EQ(call.reload->Cap(), 1u);
      EXPECT_FALSE(call.reload->TrySend({}));
      EXPECT_TRUE(call.reload->TrySend({}));  // one pending reload is enough
    }
    return base::Error();
  });
  auto r = RunZuv(dir.path(), {"serve", "--config", dir.File("other.yaml")});
  // The run holds a reference to the local ran, so it must not stay installed after this test
  // returns.
  SetServerRun(nullptr);
  EXPECT_TRUE(ran);
  EXPECT_EQ(r.code, 0) << r.err;
  // A --config that names no file fails.
  r = RunZuv(dir.path(), {"serve", "--config", dir.File("missing.yaml")});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("missing.yaml"));
}

}  // namespace
}  // namespace zuv::cmd
