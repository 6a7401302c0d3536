/*
 * Tests the config commands from their small pieces up to whole runs. The plan printer, the
 * prompter and the snapshot decoder are called directly on values in memory. The sync tests write
 * a YAML file, run configSyncWith against a fake admin API through the Sync helper, and then check
 * the error, the output and the requests recorded. Credential files are tested with real files in
 * a temporary folder, because paths and links decide the outcome there.
 */
#include "cmd/zuv/config_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cmd/zuv/client.h"
#include "cmd/zuv/fake_api_test.h"
#include "cmd/zuv/run_test.h"
#include "zuv/push/webpush/webpush.h"

namespace zuv::cmd {
namespace {

using testing::Answer;
using testing::FakeAPI;
using ::testing::HasSubstr;
using testing::JSON;
using testing::Request;
using testing::TempDir;

// The first update carries both fields and 4 devices, which shows that the fields are printed in
// place of the count. The deletes cover one device, several and none, for the singular, the plural
// and no note at all.
TEST(WritePlan, LinesAndCounts) {
  std::ostringstream out;
  ASSERT_FALSE(
      writePlan(out, {
                         {"create", "app", "ios:com.example", {}, 0},
                         {"update", "upstream", "pbx.example.com", {"port", "kamailio.host"}, 4},
                         {"update", "user", "pbx/1001", {"password"}, 0},
                         {"delete", "app", "android:a", {}, 1},
                         {"delete", "upstream", "old.example.com", {}, 3},
                         {"delete", "user", "pbx/1002", {}, 0},
                     }));
  EXPECT_EQ(out.str(),
            "  + app ios:com.example\n"
            "  ~ upstream pbx.example.com  port, kamailio.host\n"
            "  ~ user pbx/1001  password\n"
            "  - app android:a  (1 device)\n"
            "  - upstream old.example.com  (3 devices)\n"
            "  - user pbx/1002\n"
            "+1 ~2 -3\n");
}

// Covers trimming, letter case, a last line without a newline and empty input. "ye" shows that a
// prefix of yes is not enough, and a bare Enter takes the default, no.
TEST(Prompter, Answers) {
  struct Case {
    std::string input;
    bool yes;
  } cases[] = {{"Y\n", true},  {" yes \n", true}, {"YES", true}, {"ye\n", false},
               {"n\n", false}, {"\n", false},     {"", false}};
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    Prompter p{.in = &in, .interactive = true};
    std::ostringstream out;
    auto err = p.confirmDeletes(out, {{"delete", "app", "a", {}, 0}}, false);
    EXPECT_EQ(out.str(), "Apply these changes? [y/N] ");
    if (c.yes) {
      EXPECT_FALSE(err) << c.input;
    } else {
      ASSERT_TRUE(err) << c.input;
      EXPECT_EQ(err.Text(), "nothing applied");
    }
  }
  // Without a terminal the prompter must neither ask nor read. A create passes, a delete passes
  // with yes set, and a delete without it is refused; the output stays empty throughout even
  // though a "y" is waiting.
  std::istringstream in("y\n");
  Prompter pipe{.in = &in, .interactive = false};
  std::ostringstream out;
  EXPECT_FALSE(pipe.confirmDeletes(out, {{"create", "app", "a", {}, 0}}, false));
  EXPECT_FALSE(pipe.confirmDeletes(out, {{"delete", "app", "a", {}, 0}}, true));
  auto err = pipe.confirmDeletes(out, {{"delete", "app", "a", {}, 0}}, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "deleting needs confirmation; run in a terminal or pass --yes");
  EXPECT_EQ(out.str(), "");
}

// A fake sync endpoint: the preview returns the plan, the apply its outcome.
struct SyncServer {
  // Raw JSON pasted into the preview's answer as its changes, so it has to be a JSON array. With
  // the default the preview finds nothing to change and no apply follows.
  std::string plan = "[]";
  // Its digest "d" differs from the preview's "abc", so a test can tell which of the two was sent.
  Answer apply = JSON(200, R"({"changes":[],"plan_digest":"d","applied":true})");
  std::string exported = R"({"apps":[],"upstreams":[]})";

  // The handler captures this and reads the members when a request comes, so a test may set plan
  // or apply after construction. Declared last, it is destroyed first, while the strings it reads
  // still exist.
  FakeAPI api{[this](const Request& r) {
    if (r.method == "GET" && r.target == "/api/v1/config/export") return JSON(200, exported);
    if (r.method != "POST" || r.target != "/api/v1/config/sync") return JSON(404, "{}");
    auto body = nlohmann::json::parse(r.body);
    // Both posts use the same path; only dry_run tells the preview from the apply.
    if (body["dry_run"].get<bool>()) {
      return JSON(200, R"({"changes":)" + plan + R"(,"plan_digest":"abc","applied":false})");
    }
    return apply;
  }};
};

struct Synced {
  base::Error err;
  std::string out;
  std::vector<Request> reqs;
};

// Runs one sync and gathers what it left behind. The address and key are added as flags after the
// test's own arguments, and the environment lookup is given no entries. By default the input is
// empty and not a terminal, so a plan with deletes fails unless the test passes --yes or an
// answer.
Synced Sync(SyncServer& s, std::vector<std::string> args, std::string input = "",
            bool interactive = false) {
  std::istringstream in(input);
  Prompter p{.in = &in, .interactive = interactive};
  std::ostringstream out, err;
  args.push_back("--admin");
  args.push_back(s.api.URL());
  args.push_back("--key");
  args.push_back("k");
  Synced r;
  r.err = configSyncWith(p, base::Background(), args, out, err, testing::Lookup({}));
  r.out = out.str();
  r.reqs = s.api.Requests();
  return r;
}

class ConfigSync : public ::testing::Test {
 protected:
  void SetUp() override {
    file = dir.File("tenant.yaml");
    // Names users as an empty list and leaves out apps, so one section is present but empty and
    // the other is absent. The temporary stream closes at the end of the statement, so the file is
    // complete before it is read.
    std::ofstream(file) << "upstreams:\n  - name: PBX\n    host: pbx.example.com\n    users: []\n";
  }
  TempDir dir;
  std::string file;
};

TEST_F(ConfigSync, NothingToChange) {
  SyncServer s;
  auto r = Sync(s, {file, "--prune"});
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.out, "nothing to change\n");
  // One request means that the preview was sent and the apply was not.
  ASSERT_EQ(r.reqs.size(), 1u);
  auto body = nlohmann::json::parse(r.reqs[0].body);
  EXPECT_TRUE(body["prune"].get<bool>());
  EXPECT_FALSE(body.contains("plan_digest"));
  EXPECT_EQ(body["snapshot"]["upstreams"][0]["host"], "pbx.example.com");
  // On an object that is not const, operator[] adds a null for a missing key, so this holds for an
  // absent section as well as a null one.
  EXPECT_TRUE(body["snapshot"]["apps"].is_null());  // absent: not a section to prune
}

// With no deletes in the plan, the default input that is not a terminal is no obstacle, and the
// sync goes straight on to the apply.
TEST_F(ConfigSync, PlanWithoutDeletesIsAppliedWithItsDigest) {
  SyncServer s;
  s.plan = R"([{"op":"create","kind":"upstream","key":"pbx.example.com"}])";
  auto r = Sync(s, {file});
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.out, "  + upstream pbx.example.com\n+1 ~0 -0\napplied\n");
  ASSERT_EQ(r.reqs.size(), 2u);
  auto body = nlohmann::json::parse(r.reqs[1].body);
  EXPECT_FALSE(body["dry_run"].get<bool>());
  // The value comes from the preview's answer, which proves that the digest was carried over to
  // the second post.
  EXPECT_EQ(body["plan_digest"], "abc");
}

// Runs the same deleting plan three ways: refused without a terminal, applied after a typed yes,
// and only printed with --dry-run.
TEST_F(ConfigSync, DeletesNeedConfirmation) {
  SyncServer s;
  s.plan = R"([{"op":"delete","kind":"app","key":"web:web","devices":2}])";
  auto r = Sync(s, {file, "--prune"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "deleting needs confirmation; run in a terminal or pass --yes");
  EXPECT_EQ(r.out, "  - app web:web  (2 devices)\n+0 ~0 -1\n");
  // The refusal comes after the preview and before the apply, so just one post was made.
  EXPECT_EQ(r.reqs.size(), 1u);

  r = Sync(s, {file, "--prune"}, "yes\n", true);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_THAT(r.out, ::testing::EndsWith("Apply these changes? [y/N] applied\n"));

  // Succeeds without --yes or a terminal, since a dry run returns before the confirmation.
  r = Sync(s, {file, "--dry-run"});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.out, "  - app web:web  (2 devices)\n+0 ~0 -1\n");
}

// The 409 is reworded for the user, while the 400 keeps its method, path and status. Neither gets
// the note that the sync may have been applied, because the gateway did answer.
TEST_F(ConfigSync, ApplyFailures) {
  struct Case {
    Answer apply;
    std::string want;
  } cases[] = {
      {JSON(409, R"({"error":"plan changed; run sync again"})"),
       "the configuration changed since the preview; run sync again"},
      {JSON(400, R"({"error":"invalid request: port"})"),
       "POST /api/v1/config/sync: 400 Bad Request: invalid request: port"},
  };
  for (const auto& c : cases) {
    SyncServer s;
    s.plan = R"([{"op":"create","kind":"upstream","key":"pbx.example.com"}])";
    s.apply = c.apply;
    auto r = Sync(s, {file, "--yes"});
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Text(), c.want);
  }
  // No answer: the gateway may have carried the request out all the same.
  Client gone = newClient("http://127.0.0.1:1", "k");
  // Nothing is expected to listen on port 1 of the loopback address, so the connection fails and
  // the error holds no status.
  base::Error e = applySync(gone, base::Background(), api::Snapshot{}, false, "abc");
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Text(), ::testing::StartsWith("POST /api/v1/config/sync: "));
  EXPECT_THAT(e.Text(), ::testing::EndsWith(
                            "; the sync may have been applied, so run sync again, which changes "
                            "only what still differs"));
}

// All four runs share one server, so the final check on its requests covers every one of them: no
// argument, two files, a missing file and a key written inline.
TEST_F(ConfigSync, UsageAndFileErrorsSendNothing) {
  SyncServer s;
  auto r = Sync(s, {});
  EXPECT_EQ(r.err.Text(), "name one file: zuv config sync <file> [flags]");
  r = Sync(s, {file, file});
  EXPECT_EQ(r.err.Text(), "name one file: zuv config sync <file> [flags]");
  r = Sync(s, {dir.File("missing.yaml")});
  EXPECT_THAT(r.err.Text(), HasSubstr("missing.yaml: no such file or directory"));
  std::ofstream(dir.File("bad.yaml")) << "apps:\n  - platform: ios\n    apns_key_pem: inline\n";
  r = Sync(s, {dir.File("bad.yaml")});
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(s.api.Requests().empty());
}

// The fake's plan stays "[]" whatever is posted, so the message alone proves little; the checks on
// the posted snapshot show that values survive the trip through the file.
TEST_F(ConfigSync, ExportThenSyncIsNothingToChange) {
  SyncServer s;
  s.exported = R"({"apps":[{"platform":"web","bundle_id":"web","vapid_subject":"mailto:a@b"}],)"
               R"("upstreams":[{"name":"PBX","host":"pbx.example.com","port":5060,)"
               R"("strict_path":true,"keepalive_seconds":30,"users":[]}]})";
  std::string out = dir.File("t.yaml");
  std::ostringstream o, e;
  // Relies on export being the first entry of the command table.
  base::Error err = configCommands()[0].fn(base::Background(),
                                           {"--out", out, "--admin", s.api.URL(), "--key", "k"}, o,
                                           e, testing::Lookup({}));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(o.str(), "");
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The file is new, so its mode is the one it was created with; the mask drops the file type
  // bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto r = Sync(s, {out});
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.out, "nothing to change\n");
  // The file's snapshot is what the export held.
  auto body = nlohmann::json::parse(r.reqs.back().body);
  EXPECT_EQ(body["snapshot"]["apps"][0]["vapid_subject"], "mailto:a@b");
  EXPECT_EQ(body["snapshot"]["upstreams"][0]["port"], 5060);
  EXPECT_EQ(body["snapshot"]["upstreams"][0]["strict_path"], true);
}

// A credential file is read only as the credential it names: the command line's own secrets
// never leave, and nothing that does not parse as the credential is sent.
TEST(ReadSnapshot, CredentialFilesAreReadOnlyAsTheirCredential) {
  TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.File(name)) << text;
    return dir.File(name);
  };
  write(".env", "ZUV_MASTER_KEY=" + std::string(43, 'A') + "=\nZUV_BOOTSTRAP_TOKEN=t\n");
  std::string masterKey = write("master.key", std::string(43, 'B') + "=\n");
  // The link's target is relative to the link's own folder, so innocent.pem leads to the .env
  // beside it. The refusal is expected to name the link and not its target.
  ASSERT_EQ(::symlink(".env", dir.File("innocent.pem").c_str()), 0);
  auto key = push::webpush::GenerateKey();
  ASSERT_TRUE(key);
  // One generated P-256 key serves both the APNs and the VAPID cases that are expected to pass.
  write("apns.p8", *key->PEM());
  write("not-a-key.p8", "hello\n");
  // One byte over the limit of 256.
  write("long.pw", std::string(257, 'p'));
  const std::string own = ": holds the command line's own secrets, which are never sent";
  // The reference is placed at the indentation of the app's other members, so it must be a single
  // line; kam does the same one level deeper.
  auto app = [](std::string ref) {
    return "apps:\n  - platform: ios\n    bundle_id: b\n    " + ref + "\n";
  };
  auto kam = [](std::string ref) {
    return "upstreams:\n  - name: k\n    host: kam.example\n    mode: managed\n"
           "    user_source: kamailio\n    kamailio:\n      driver: mysql\n      " +
           ref + "\n";
  };
  struct {
    std::string file;
    std::string want;  // empty: read
  } cases[] = {
      {app("apns_key_pem_file: .env"),
       "snapshot: app ios/b: apns_key_pem_file: " + dir.File(".env") + own},
      {app("apns_key_pem_file: innocent.pem"),
       "snapshot: app ios/b: apns_key_pem_file: " + dir.File("innocent.pem") + own},
      {app("vapid_private_key_pem_file: master.key"),
       "snapshot: app ios/b: vapid_private_key_pem_file: " + masterKey + own},
      // A master key passes as a password: only its name keeps it home.
      {kam("password_file: master.key"),
       "snapshot: upstream kam.example: kamailio.password_file: " + masterKey + own},
      {app("apns_key_pem_file: not-a-key.p8"),
       "snapshot: app ios/b: apns_key_pem must be a .p8 key: a PKCS #8 P-256 private key in PEM"},
      {app("fcm_service_account_json_file: apns.p8"),
       "snapshot: app ios/b: fcm_service_account_json must be a service account key"},
      {kam("password_file: long.pw"),
       "snapshot: upstream kam.example: kamailio.password must be 1 to 256 bytes"},
      {"upstreams:\n  - name: p\n    host: pbx.example\n    users:\n      - username: a\n"
       "        password_file: long.pw\n",
       "snapshot: user pbx.example/a: password must be 1 to 256 bytes"},
      {app("apns_key_pem_file: apns.p8"), ""},
      {app("vapid_private_key_pem_file: apns.p8"), ""},
  };
  // Points ZUV_MASTER_KEY_FILE at master.key for every case without touching the environment of
  // the test process.
  auto getenv = testing::Lookup({{"ZUV_MASTER_KEY_FILE", masterKey}});
  for (const auto& c : cases) {
    // Rewritten for each case in the folder that holds the credential files, so the bare names in
    // the cases resolve there.
    std::string path = write("tenant.yaml", c.file);
    auto got = readSnapshot(path, getenv);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.file << got.error().Text();
    } else {
      ASSERT_FALSE(got) << c.file;
      EXPECT_EQ(got.error().Text(), c.want) << c.file;
    }
  }
}

// A number for a string and an object for an array are refused, while an unknown member is
// ignored. Null leaves Apps unset but [] gives an engaged, empty Upstreams, the distinction that
// pruning depends on.
TEST(DecodeSnapshot, RefusesWrongTypes) {
  EXPECT_FALSE(decodeSnapshot(R"({"apps":[{"platform":1}]})"));
  EXPECT_FALSE(decodeSnapshot(R"({"upstreams":{}})"));
  auto s = decodeSnapshot(R"({"apps":null,"upstreams":[],"extra":1})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Apps.has_value());
  ASSERT_TRUE(s->Upstreams.has_value());
  EXPECT_TRUE(s->Upstreams->empty());
}

}  // namespace
}  // namespace zuv::cmd
