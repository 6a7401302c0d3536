/*
 * Runs the configuration loader against real temporary files and a map standing in for the
 * environment, so the process's own variables play no part. Most tests go through the whole of
 * Load and compare either the resulting record or the full error text, which also pins down which
 * stage reports first. Two tests go below it: one checks that decodeFile leaves the record alone
 * on failure, the other that each environment row sets a field of its own.
 */
#include "zuv/server/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/oserror.h"

namespace zuv::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::string, std::less<>>;

// The closure holds its own copy of the map, so a test may pass a braced temporary. The
// std::less<> in Env lets find take a string_view without building a string.
Getenv lookup(const Env& env) {
  return [env](std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

// The fixture has the same name as the function under test, and inside its tests the plain name
// means the class; hence the calls to server::Load.
class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run in parallel processes out of each
    // other's folders.
    dir_ = fs::temp_directory_path() /
           ("config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every call writes the same config.yaml, so a test has one file at a time and a later call
  // replaces its content.
  std::string file(const std::string& content) {
    std::string p = (dir_ / "config.yaml").string();
    // The stream is a temporary, closed and flushed at the end of this statement, before the path
    // reaches the loader.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  fs::path dir_;
};

TEST_F(Load, DefaultsNeedOnlyAHostname) {
  auto cfg = server::Load("", lookup({}));
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), "config: hostname is required");

  cfg = server::Load("", lookup({{"ZUV_HOSTNAME", "gw.example.com"}}));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // Comparing whole records also catches a field that Load changed without being asked to.
  Config want = defaults();
  want.Hostname = "gw.example.com";
  EXPECT_EQ(*cfg, want);
  EXPECT_EQ(cfg->HoldSeconds, 30);
  EXPECT_EQ(cfg->CredentialSilencePurge, 168h);
  EXPECT_EQ(cfg->WebPushHosts.Hosts.size(), 4u);
  EXPECT_EQ(cfg->Level(), base::log::Level::Info);
  EXPECT_TRUE(cfg->Warnings().empty());
}

TEST_F(Load, FileThenEnvironment) {
  std::string p = file(
      "# gateway\n"
      "hostname: gw.example.com\n"
      "hold_seconds: 45\n"
      "register_rate_per_ip: 2.5\n"
      "sip_log: true\n"
      "app_idle_timeout: 0s\n"
      "register_ban: 1h\n"
      "webpush_hosts: [push.example.com, '*.push.example.net']\n"
      "log_level: debug\n");
  // The environment meets the file in two ways here: 60 beats the file's 45, and the empty
  // ZUV_REGISTER_BAN leaves the file's 1h standing.
  auto cfg = server::Load(p, lookup({{"ZUV_HOLD_SECONDS", "60"}, {"ZUV_REGISTER_BAN", ""}}));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->HoldSeconds, 60);
  EXPECT_EQ(cfg->RegisterBan, 1h);  // an empty variable is unset
  EXPECT_EQ(cfg->RegisterRate, 2.5);
  EXPECT_TRUE(cfg->SIPLog);
  EXPECT_EQ(cfg->WebPushHosts.Hosts,
            (std::vector<std::string>{"push.example.com", "*.push.example.net"}));
  EXPECT_EQ(cfg->Level(), base::log::Level::Debug);
  EXPECT_EQ(cfg->AppListen, "0.0.0.0:5061");  // absent keys keep their defaults
}

// The environment is more lenient than the file in places: a bare "0" is a valid duration here,
// while the same plain value in YAML is refused in the table of Refusals.
TEST_F(Load, EnvironmentForms) {
  Env base = {{"ZUV_HOSTNAME", "gw"}};
  struct Case {
    std::string name, value;
    std::function<bool(const Config&)> ok;
  } cases[] = {
      {"ZUV_SIP_LOG", "1", [](const Config& c) { return c.SIPLog; }},
      {"ZUV_MANAGED_REFRESH_PUSH", "False", [](const Config& c) { return !c.ManagedRefreshPush; }},
      {"ZUV_APP_IDLE_TIMEOUT", "0", [](const Config& c) { return c.AppIdleTimeout == 0s; }},
      {"ZUV_APP_IDLE_TIMEOUT", "1h30m", [](const Config& c) { return c.AppIdleTimeout == 90min; }},
      {"ZUV_REGISTER_RATE_PER_IP", "+0.5", [](const Config& c) { return c.RegisterRate == 0.5; }},
      {"ZUV_UPSTREAM_PORT", "+5070", [](const Config& c) { return c.UpstreamPort == 5070; }},
      {"ZUV_WEBPUSH_HOSTS", " a.example , b.example ",
       [](const Config& c) {
         return c.WebPushHosts.Hosts == std::vector<std::string>{"a.example", "b.example"};
       }},
      {"ZUV_BOOTSTRAP_TOKEN", std::string(32, 't'),
       [](const Config& c) { return c.BootstrapToken.size() == 32; }},
      {"ZUV_HOSTNAME", " gw ", [](const Config& c) { return c.Hostname == " gw "; }},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy that holds only the hostname, so no variable carries over
    // from the case before.
    Env env = base;
    env[c.name] = c.value;
    auto cfg = server::Load("", lookup(env));
    ASSERT_TRUE(cfg) << c.name << "=" << c.value << ": " << cfg.error().Text();
    EXPECT_TRUE(c.ok(*cfg)) << c.name << "=" << c.value;
  }
}

// Several cases set no hostname and still expect another message, which shows that parse errors in
// the file or a variable come before validation.
TEST_F(Load, Refusals) {
  struct Case {
    std::string content;  // empty: no file
    Env env;
    std::string err;  // after "config: "; "<path>" stands for the file's path
  } cases[] = {
      {"",
       {{"ZUV_HOLD_SECONDS", "abc"}},
       "ZUV_HOLD_SECONDS: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"",
       {{"ZUV_HOLD_SECONDS", "0x10"}},
       "ZUV_HOLD_SECONDS: strconv.ParseInt: parsing \"0x10\": invalid syntax"},
      {"",
       {{"ZUV_SIP_LOG", "yes"}},
       "ZUV_SIP_LOG: strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"",
       {{"ZUV_REGISTER_RATE_PER_IP", "fast"}},
       "ZUV_REGISTER_RATE_PER_IP: strconv.ParseFloat: parsing \"fast\": invalid syntax"},
      {"", {{"ZUV_REGISTER_BAN", "15"}}, "ZUV_REGISTER_BAN: time: missing unit in duration \"15\""},
      {"",
       {{"ZUV_HOSTNAME", "gw"}, {"ZUV_REGISTER_BAN", "0s"}},
       "register_ban must be from 1s to 24h0m0s, got 0s"},
      {"",
       {{"ZUV_HOSTNAME", "gw"}, {"ZUV_WEBPUSH_HOSTS", "a.example,,b.example"}},
       "webpush_hosts entry \"\" must be a host name, a host name after \"*.\", or an IP "
       "address, with an optional :port"},
      {"hostname: gw\nbootstrap_token: x\n",
       {},
       "<path>: yaml: line 2: unknown key \"bootstrap_token\""},
      {"hostname: gw\nhold_secs: 4\n", {}, "<path>: yaml: line 2: unknown key \"hold_secs\""},
      {"hostname: gw\nhostname: gx\n", {}, "<path>: yaml: line 2: duplicate key \"hostname\""},
      {"hostname: gw\n---\nhold_seconds: 5\n", {}, "<path>: the file must hold one YAML document"},
      {"hostname: gw\n---\n", {}, "<path>: the file must hold one YAML document"},
      {"app_idle_timeout: 0\n",
       {{"ZUV_HOSTNAME", "gw"}},
       "<path>: yaml: line 1: app_idle_timeout: want a duration text such as \"30s\", got the "
       "plain value \"0\""},
      {"hold_seconds: '45'\n",
       {{"ZUV_HOSTNAME", "gw"}},
       "<path>: yaml: line 1: hold_seconds: want an integer, got the quoted text \"45\""},
      {"sip_log: yes\n",
       {{"ZUV_HOSTNAME", "gw"}},
       "<path>: yaml: line 1: sip_log: want true or false, got \"yes\""},
      {"hostname: [\n", {}, "<path>: yaml: line 2: end of sequence flow not found"},
      // The file is refused before the environment is read.
      {"hold_seconds: x\n",
       {{"ZUV_HOLD_SECONDS", "abc"}},
       "<path>: yaml: line 1: hold_seconds: want an integer, got \"x\""},
  };
  for (const auto& c : cases) {
    std::string p = c.content.empty() ? "" : file(c.content);
    auto cfg = server::Load(p, lookup(c.env));
    ASSERT_FALSE(cfg) << c.content;
    std::string want = c.err;
    // The marker is six characters long, so substr(6) keeps the rest of the message and the real
    // path takes its place.
    if (want.starts_with("<path>")) want = p + want.substr(6);
    EXPECT_EQ(cfg.error().Text(), "config: " + want) << c.content;
  }
}

// A lone "---" passes here, although the same marker after a first document is refused as a second
// one. A file that does not exist is an error, unlike one that is empty.
TEST_F(Load, FilesThatHoldNoDocumentChangeNothing) {
  for (const char* content : {"", "# only comments\n\n# here\n", "---\n"}) {
    auto cfg = server::Load(file(content), lookup({{"ZUV_HOSTNAME", "gw"}}));
    ASSERT_TRUE(cfg) << content << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->HoldSeconds, 30);
  }
  std::string missing = (dir_ / "none.yaml").string();
  auto cfg = server::Load(missing, lookup({{"ZUV_HOSTNAME", "gw"}}));
  ASSERT_FALSE(cfg);
  // The cause must still be found through the "config: %w" wrapping, not just appear in the text.
  EXPECT_TRUE(base::Is(cfg.error(), base::ErrNotExist));
  EXPECT_EQ(cfg.error().Text(), "config: open " + missing + ": no such file or directory");
}

TEST_F(Load, RefusedFileLeavesTheRecord) {
  Config cfg = defaults();
  std::string p = file("hold_seconds: 45\nbogus: 1\n");
  // An error converts to true when it holds a failure, so this asserts that decoding failed.
  ASSERT_TRUE(decodeFile(p, cfg));
  EXPECT_EQ(cfg, defaults());
}

// Index 38 is the last of the 39 fields that also have a file key; the four that come only from
// the environment follow, which makes 43.
TEST(Overrides, OneRowPerFieldInOrder) {
  Config c;
  auto rows = overrides(c);
  ASSERT_EQ(rows.size(), 43u);
  EXPECT_EQ(rows.front().env, "ZUV_HOSTNAME");
  EXPECT_EQ(rows[38].env, "ZUV_WEBPUSH_HOSTS");
  EXPECT_EQ(rows.back().env, "ZUV_PUSH_CA_FILE");
  // Every row sets its own field: set each from a text that field's parser takes and see
  // that the record changes.
  for (const auto& row : rows) {
    // The record is not reset between rows, so two rows bound to the same field would be noticed:
    // the second would write the same value again and change nothing.
    Config before = c;
    // "7" serves as a string, an integer, a float and a list of one entry, and differs from the
    // zero values that c starts with.
    std::string v = "7";
    // Duration rows are picked out by name, since they would refuse a number without a unit.
    if (row.env.find("TIMEOUT") != std::string::npos ||
        row.env.find("WINDOW") != std::string::npos || row.env.find("BAN") != std::string::npos ||
        row.env.find("PURGE") != std::string::npos) {
      v = "7s";
    }
    if (row.env == "ZUV_SIP_LOG" || row.env == "ZUV_MANAGED_REFRESH_PUSH") v = "true";
    ASSERT_FALSE(row.set(v)) << row.env;
    EXPECT_FALSE(c == before) << row.env;
  }
}

}  // namespace
}  // namespace zuv::server
