/*
 * Runs initFolder on temporary folders and checks the files, modes and messages it leaves. The
 * tests go through Init, which supplies a made-up shell environment and a fixed LAN address, so
 * results do not hang on the machine's own. They cover first and repeated runs, the database
 * check, host names and a write that fails halfway.
 */
#include "cmd/zuv/init.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/zuv/fake_api_test.h"
#include "cmd/zuv/run_test.h"
#include "zuv/dotenv/dotenv.h"
#include "zuv/server/config.h"
#include "zuv/snapshot/snapshot.h"

namespace zuv::cmd {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

using testing::ReadAll;

// Permission bits only. A failed stat gives 0, which matches none of the expected modes.
uint32_t Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

struct Inited {
  base::Error err;
  std::string out, errText;
};

// lan is what the address search will report, nullopt for nothing found. The two streams are
// captured apart, so a test can tell the closing message from a warning.
Inited Init(const TempDir& dir, std::vector<std::string> args, testing::Env shell = {},
            std::optional<std::string> lan = "192.0.2.7") {
  std::ostringstream out, err;
  Inited r;
  r.err = initFolder(
      dir.path(), args, out, err, [lan] { return lan; }, testing::Lookup(shell));
  r.out = out.str();
  r.errText = err.str();
  return r;
}

TEST(Init, WritesTheStarterFolder) {
  TempDir dir;
  auto r = Init(dir, {});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.out,
            "Wrote .env, config.yaml, and tenant.yaml.\n"
            "Keep .env out of version control: it holds the master key and the bootstrap token.\n"
            "\n"
            "Next:\n"
            "  1. Edit config.yaml and tenant.yaml: set your PBX, and uncomment your app.\n"
            "  2. ./zuv serve\n"
            "  3. In a second terminal: ./zuv bootstrap --name test\n"
            "  4. ./zuv config sync tenant.yaml\n");
  EXPECT_EQ(Mode(dir.File(".env")), 0600u);
  EXPECT_EQ(Mode(dir.File("config.yaml")), 0644u);
  EXPECT_EQ(Mode(dir.File("tenant.yaml")), 0644u);
  // No temporary file is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            3);

  auto env = dotenv::Parse(ReadAll(dir.File(".env")));
  ASSERT_TRUE(env);
  const std::string& key = env->at("ZUV_MASTER_KEY");
  const std::string& token = env->at("ZUV_BOOTSTRAP_TOKEN");
  // 32 random bytes are ten groups of three with two left over: 40 characters, then three and one
  // '=', make 44. The token drops the padding and has 43.
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(key.back(), '=');
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(
      token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);

  // The configuration serves as it is, with the LAN address as the hostname.
  auto cfg = server::Load(dir.File("config.yaml"), [](std::string_view) { return std::string(); });
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // The default address of Init, used because no --hostname was given.
  EXPECT_EQ(cfg->Hostname, "192.0.2.7");
  EXPECT_EQ(cfg->DataDir, "./data");
  // The tenant file reads as a snapshot with its placeholder PBX.
  auto snap = snapshot::Parse(ReadAll(dir.File("tenant.yaml")));
  ASSERT_TRUE(snap) << snap.error().Text();
  ASSERT_TRUE(snap->upstreams.has_value());
  ASSERT_EQ(snap->upstreams->size(), 1u);
  EXPECT_EQ((*snap->upstreams)[0].host, "<pbx-host>");
  EXPECT_TRUE((*snap->upstreams)[0].users.has_value());

  // A second run refuses and changes nothing.
  std::string before = ReadAll(dir.File(".env"));
  r = Init(dir, {});
  ASSERT_TRUE(r.err);
  // The names follow the order in which initFolder passes them, and the last clause is there
  // because .env is among them.
  EXPECT_EQ(r.err.Text(),
            ".env, config.yaml, tenant.yaml already exist; pass --force to replace them; --force "
            "replaces .env whole, including lines for other tools");
  EXPECT_EQ(ReadAll(dir.File(".env")), before);

  // --force replaces .env whole.
  std::ofstream(dir.File(".env"), std::ios::app) << "OTHER_TOOL=1\n";
  r = Init(dir, {"--force", "--hostname", "gw.example.com"});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_THAT(ReadAll(dir.File(".env")), ::testing::Not(HasSubstr("OTHER_TOOL")));
  // before was read ahead of the appended line, so a difference here shows newly drawn secrets and
  // not just the lost line.
  EXPECT_NE(ReadAll(dir.File(".env")), before);
  EXPECT_THAT(ReadAll(dir.File("config.yaml")), HasSubstr("hostname: \"gw.example.com\"\n"));
}

TEST(Init, OneExistingFile) {
  TempDir dir;
  // The file names no data_dir and there is no database, so the run gets as far as the existence
  // check.
  std::ofstream(dir.File("config.yaml")) << "hostname: x\n";
  auto r = Init(dir, {});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "config.yaml already exists; pass --force to replace it");
  // The refusal is about the state of the folder, not a misuse of flags, so it must not be a
  // UsageError.
  EXPECT_EQ(base::As<UsageError>(r.err), nullptr);
}

TEST(Init, NoLANAddress) {
  TempDir dir;
  // The run still succeeds: it falls back to the loopback address and only warns.
  auto r = Init(dir, {}, {}, std::nullopt);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.errText, "zuv: warning: no LAN address found; set hostname in config.yaml\n");
  EXPECT_THAT(ReadAll(dir.File("config.yaml")), HasSubstr("hostname: \"127.0.0.1\"\n"));
}

TEST(Init, AnExistingDatabaseBlocksEvenWithForce) {
  struct Case {
    std::string name;
    std::string config;  // config.yaml, when not empty
    std::string dotenv;  // the old .env, when not empty
    testing::Env shell;
    std::string dbDir;  // relative to the folder, or absolute
    std::string shown;  // the directory the error names
  };
  // Declared before cases and kept through all of them, since the absolute case stores its path.
  TempDir abs;
  std::vector<Case> cases = {
      {"the default data folder", "", "", {}, "data", "data"},
      {"the configured data_dir", "data_dir: ./var//db/\n", "", {}, "var/db", "var/db"},
      {"an absolute data_dir", "data_dir: " + abs.path() + "\n", "", {}, abs.path(), abs.path()},
      {"ZUV_DATA_DIR of the shell",
       "",
       "",
       {{"ZUV_DATA_DIR", "shell-data"}},
       "shell-data",
       "shell-data"},
      {"ZUV_DATA_DIR of the old .env", "", "ZUV_DATA_DIR=./env-data\n", {}, "env-data", "env-data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.config.empty()) std::ofstream(dir.File("config.yaml")) << c.config;
    if (!c.dotenv.empty()) std::ofstream(dir.File(".env")) << c.dotenv;
    std::string db = c.dbDir.front() == '/' ? c.dbDir : dir.File(c.dbDir);
    std::filesystem::create_directories(db);
    std::ofstream(db + "/zuv.db") << "x";
    // --force skips the existence check, so the refusal has to come from the database check.
    auto r = Init(dir, {"--force"}, c.shell);
    ASSERT_TRUE(r.err);
    // The error shows the cleaned path: "./var//db/" in config.yaml is reported as "var/db".
    EXPECT_EQ(r.err.Text(), "a zuv database exists in " + c.shown + "; delete the " + c.shown +
                                " folder to start over with a new master key");
    // The check comes before the writes, so an old .env keeps its text.
    EXPECT_EQ(ReadAll(dir.File(".env")), c.dotenv);
    // The absolute folder outlives this round, so its database is removed by hand.
    std::filesystem::remove(db + "/zuv.db");
  }
  // A config.yaml that is not YAML is no data directory, but still an existing file.
  TempDir dir;
  std::ofstream(dir.File("config.yaml")) << "a: [\n";
  auto r = Init(dir, {});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "config.yaml already exists; pass --force to replace it");
}

TEST(Init, Hostnames) {
  struct Case {
    std::string host;
    bool valid;
  } cases[] = {
      {"gw.example.com", true},
      {"a", true},
      {"192.0.2.1", true},
      {"2001:db8::1", true},
      {"fe80::1%eth0", false},
      {"under_score.example", false},
      {".example.com", false},
      {"example.com.", false},
      {"-gw", false},
      {"gw-", false},
      {"", false},
  };
  // fe80::1%eth0 parses as an address but carries a zone; the other refused names fail the
  // pattern, by a character such as _ or at one of their ends.
  for (const auto& c : cases) EXPECT_EQ(validHostname(c.host), c.valid) << c.host;
  TempDir dir;
  // A bad value stops at the flags, before the folder is looked at, and counts as a usage error.
  auto r = Init(dir, {"--hostname", "fe80::1%eth0"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "--hostname must be a DNS name or an IP address without a zone");
  EXPECT_NE(base::As<UsageError>(r.err), nullptr);
  r = Init(dir, {"extra"});
  EXPECT_EQ(r.err.Text(), "unexpected argument \"extra\"");
  // Both refusals come before the first write.
  EXPECT_FALSE(std::filesystem::exists(dir.File(".env")));
}

TEST(Init, AWriteFailureKeepsWhatWasWrittenBefore) {
  TempDir dir;
  // A folder where config.yaml belongs cannot be replaced by a file.
  std::filesystem::create_directories(dir.File("config.yaml/x"));
  // --force is needed because a folder named config.yaml also counts as existing. .env is written
  // first and stays; the rename onto config.yaml then fails, and tenant.yaml is not reached.
  auto r = Init(dir, {"--force"});
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.Text(), ::testing::StartsWith("write config.yaml: "));
  // The closing message is printed only after all three writes succeed.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Mode(dir.File(".env")), 0600u);
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("config.yaml")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("tenant.yaml")));
  // The temporary file is named .config.yaml- with a random ending; writeAtomic removes it when
  // the rename fails.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::StartsWith(".config")));
  }
}

}  // namespace
}  // namespace zuv::cmd
