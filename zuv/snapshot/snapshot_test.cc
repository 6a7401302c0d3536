/*
 * Checks the snapshot file's four steps and the secret reader against exact texts: what Parse
 * refuses, what Resolve makes of secret references, what Format prints, and what ReadSecretFile
 * reads. The refusal tests are tables whose expected error is compared as a whole wherever the
 * wording is the project's own, so rewording a message means changing its row. Resolve runs
 * against maps that stand in for the environment and the file system, while ReadSecretFile is
 * tried on real devices, files and a pipe. The last test joins the parts: a planned configuration
 * is exported, formatted, parsed, resolved and planned again, and must give no change.
 */
#include "zuv/snapshot/snapshot.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "zuv/api/sync_plan_testing.h"

namespace zuv::snapshot {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Success comes back as the word "parsed", so one table can hold accepted and refused texts and
// compare a single string for both.
std::string parseError(std::string_view text) {
  auto f = Parse(text);
  return f ? "parsed" : f.error().Text();
}

// Covers the document count, YAML errors with their line, unknown and duplicate keys, wrong types
// and inline secrets. An inline secret is refused by its key, not its value: an empty password and
// an empty mapping are refused too.
TEST(Parse, Refusals) {
  struct Case {
    const char* text;
    std::string err;  // the whole text, or "<start>...<part>" for the binder's own reasons
  };
  // Expected errors name the record as the file gives it, so an app without platform and bundle_id
  // shows as "app /". A user is named by its upstream's host and its own name, as in "user
  // pbx/bob".
  std::vector<Case> cases = {
      {"", "snapshot: the file holds no YAML document"},
      {"# only a comment\n", "snapshot: the file holds no YAML document"},
      {"apps: []\n---\nupstreams: []\n", "snapshot: the file must hold one YAML document"},
      {"apps: []\n--- [\n", "snapshot: the file must hold one YAML document"},
      {"apps: [\n", "snapshot: yaml: line ..."},
      {"apps: []\nnope: 1\n", "snapshot: yaml: line 2: ...nope"},
      {"apps: []\napps: []\n", "snapshot: yaml: line 2: ...duplicate key \"apps\""},
      {"upstreams:\n  - host: a\n    port: \"5060\"\n", "snapshot: yaml: line 3: ...port"},
      {"upstreams:\n  - host: a\n    strict_path: yes\n", "snapshot: yaml: line 3: ...strict_path"},
      {"apps:\n  - platform: ios\n    bundle_id: com.a\n    apns_key_pem: x\n",
       "snapshot: app ios/com.a: apns_key_pem: write apns_key_pem_file or apns_key_pem_env "
       "instead of the secret"},
      {"apps:\n  - fcm_service_account_json: {}\n",
       "snapshot: app /: fcm_service_account_json: write fcm_service_account_json_file or "
       "fcm_service_account_json_env instead of the secret"},
      {"upstreams:\n  - host: pbx\n    kamailio: {password: x}\n",
       "snapshot: upstream pbx: kamailio.password: write kamailio.password_file or "
       "kamailio.password_env instead of the secret"},
      {"upstreams:\n  - host: pbx\n    users:\n      - username: bob\n        password: \"\"\n",
       "snapshot: user pbx/bob: password: write password_file or password_env instead of the "
       "secret"},
      // Apps are searched before upstreams whatever the file's order.
      {"upstreams:\n  - kamailio: {password: x}\napps:\n  - vapid_private_key_pem: x\n",
       "snapshot: app /: vapid_private_key_pem: write vapid_private_key_pem_file or "
       "vapid_private_key_pem_env instead of the secret"},
      {"apps: []\nupstreams: []\n", "parsed"},
  };
  for (const auto& c : cases) {
    std::string got = parseError(c.text);
    if (size_t dots = c.err.find("..."); dots != std::string::npos) {
      EXPECT_THAT(got, StartsWith(c.err.substr(0, dots))) << c.text;
      EXPECT_THAT(got, HasSubstr(c.err.substr(dots + 3))) << c.text;
    } else {
      EXPECT_EQ(got, c.err) << c.text;
    }
  }
}

// An empty list and a missing value must stay apart, because presence decides whether a section is
// pruned. `[]` gives a present, empty list; a key with nothing after it, or with `~`, gives none.
TEST(Parse, ListsKeepPresence) {
  auto f = Parse("apps: []\nupstreams:\n  - host: a\n    users: []\n  - host: b\n    users:\n");
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_TRUE(f->apps);
  EXPECT_TRUE(f->apps->empty());
  ASSERT_EQ(f->upstreams->size(), 2u);
  EXPECT_TRUE((*f->upstreams)[0].users.has_value());
  EXPECT_FALSE((*f->upstreams)[1].users.has_value());
  // With its one key null, the document still counts as a document: it parses, and both sections
  // are absent.
  auto g = Parse("apps: ~\n");
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_FALSE(g->apps);
  EXPECT_FALSE(g->upstreams);
}

// Runs Parse and Resolve together on YAML text, with maps in place of the environment and the file
// system. A test sees just the names and paths listed here.
class ResolveTest : public ::testing::Test {
 protected:
  // The folder is fixed, so a relative reference such as `crlf` has to reach the reader as
  // "/etc/zuv/crlf". A parse error is passed on as it is and shows up in errorOf like one from
  // Resolve.
  base::Result<api::Snapshot> resolve(std::string_view text) {
    auto f = Parse(text);
    if (!f) return base::Unexpected(f.error());
    return Resolve(*f, "/etc/zuv", getenv_, readFile_);
  }
  std::string errorOf(std::string_view text) {
    auto s = resolve(text);
    return s ? "resolved" : s.error().Text();
  }

  // ZUV_API_KEY has a value here, so its refusal can't come from being empty. ZUV_MASTER_KEY is
  // left out, yet the same refusal is expected, which shows that the name is judged before the
  // value.
  std::map<std::string, std::string> env_ = {
      {"APNS", "env-key\n"}, {"EMPTY", ""}, {"ZUV_API_KEY", "k"}, {"ZUV_USER_PASSWORD", "up"}};
  // The keys are compared byte for byte with the path Resolve passes, so they also pin how it
  // joins and cleans paths.
  std::map<std::string, std::string> files_ = {{"/etc/zuv/k.p8", "file-key\n"},
                                               {"/etc/zuv/crlf", "pw\r\n"},
                                               {"/etc/zuv/two", "pw\n\n"},
                                               {"/secrets/db", "db\n"}};
  // A name that isn't in the map reads as empty, just like EMPTY, which is why both cases share
  // the message "is unset or empty".
  Getenv getenv_ = [this](std::string_view n) {
    auto it = env_.find(std::string(n));
    return it == env_.end() ? std::string() : it->second;
  };
  // The error carries the bare reason. Resolve has to add the record, key and path in front, as in
  // "apns_key_pem_file: /etc/zuv/missing: no such file or directory".
  ReadFile readFile_ = [this](const std::string& p) -> base::Result<std::string> {
    auto it = files_.find(p);
    if (it == files_.end()) return base::Unexpected(base::Error::New("no such file or directory"));
    return it->second;
  };
};

// The first reference, "sub/../k.p8", is found only if the path is cleaned to "/etc/zuv/k.p8", and
// "/secrets/db" only if an absolute path ignores the folder.
TEST_F(ResolveTest, FollowsReferences) {
  auto s = resolve(R"(apps:
  - platform: ios
    bundle_id: a
    apns_key_pem_file: sub/../k.p8
  - platform: web
    bundle_id: w
    vapid_private_key_pem_env: APNS
upstreams:
  - host: pbx
    kamailio:
      driver: mysql
      password_file: /secrets/db
      use_domain: false
    users:
      - username: crlf
        password_file: crlf
      - username: two
        password_file: two
      - username: env
        password_env: ZUV_USER_PASSWORD
        enabled: false
      - username: none
  - host: other
)");
  ASSERT_TRUE(s) << s.error().Text();
  const auto& apps = *s->Apps;
  EXPECT_EQ(apps[0].APNsKeyPEM, "file-key\n");  // keys keep their line end
  EXPECT_EQ(apps[1].VAPIDPrivateKeyPEM, "env-key\n");
  const auto& up = (*s->Upstreams)[0];
  EXPECT_EQ(up.Kamailio->Password, "db");
  EXPECT_EQ(up.Kamailio->UseDomain, false);
  EXPECT_FALSE(up.Kamailio->Host.has_value());
  const auto& users = *up.Users;
  // A password from a file loses one line end and no more: "pw\r\n" becomes "pw", while "pw\n\n"
  // keeps its first newline and becomes "pw\n".
  EXPECT_EQ(users[0].Password, "pw");
  EXPECT_EQ(users[1].Password, "pw\n");
  EXPECT_EQ(users[2].Password, "up");
  EXPECT_EQ(users[2].Enabled, false);
  // A user without a reference isn't an error; the password is empty and Enabled stays unset,
  // unlike the explicit false of the user before.
  EXPECT_EQ(users[3].Password, "");
  EXPECT_FALSE(users[3].Enabled.has_value());
  EXPECT_FALSE((*s->Upstreams)[1].Users.has_value());
  EXPECT_FALSE((*s->Upstreams)[1].Kamailio.has_value());
}

// Each row fails at one reference, and the message names the record and the key at fault. Kamailio
// keys carry their "kamailio." prefix.
TEST_F(ResolveTest, Refusals) {
  struct Case {
    const char* text;
    const char* err;
  };
  std::vector<Case> cases = {
      {"apps:\n  - {platform: ios, bundle_id: a, apns_key_pem_file: k.p8, apns_key_pem_env: "
       "APNS}\n",
       "snapshot: app ios/a: set apns_key_pem_file or apns_key_pem_env, not both"},
      {"apps:\n  - {platform: ios, bundle_id: a, apns_key_pem_env: UNSET}\n",
       "snapshot: app ios/a: apns_key_pem_env: the variable UNSET is unset or empty"},
      {"apps:\n  - {platform: ios, bundle_id: a, apns_key_pem_env: EMPTY}\n",
       "snapshot: app ios/a: apns_key_pem_env: the variable EMPTY is unset or empty"},
      {"apps:\n  - {platform: ios, bundle_id: a, apns_key_pem_file: missing}\n",
       "snapshot: app ios/a: apns_key_pem_file: /etc/zuv/missing: no such file or directory"},
      {"upstreams:\n  - {host: pbx, kamailio: {password_env: ZUV_API_KEY}}\n",
       "snapshot: upstream pbx: kamailio.password_env: the variable ZUV_API_KEY holds a "
       "credential of the command line, which is never sent"},
      {"upstreams:\n  - {host: pbx, users: [{username: u, password_env: ZUV_MASTER_KEY}]}\n",
       "snapshot: user pbx/u: password_env: the variable ZUV_MASTER_KEY holds a credential of "
       "the command line, which is never sent"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.text), c.err) << c.text;
}

// /dev/zero never ends and reports no useful size, so this passes only if the limit is applied to
// the bytes as they are read.
TEST(ReadSecretFile, CapsWhatItReads) {
  auto zero = ReadSecretFile("/dev/zero");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Text(), "larger than 1048576 bytes");
  EXPECT_EQ(ReadSecretFile("/nonexistent/x").error().Text(), "no such file or directory");

  // The process ID keeps test processes that run at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("snapshot-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto put = [&](const char* name, size_t n) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed to the reader.
    std::ofstream(dir / name) << std::string(n, 'x');
    return (dir / name).string();
  };
  // The limit itself is allowed: 1048576 bytes are read in full, and one byte more is refused.
  EXPECT_EQ(ReadSecretFile(put("max", kMaxSecretFileBytes))->size(), kMaxSecretFileBytes);
  EXPECT_FALSE(ReadSecretFile(put("over", kMaxSecretFileBytes + 1)));
  std::filesystem::remove_all(dir);

  // A pipe, as /dev/stdin is when a secret is piped in.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(::write(p[1], "piped\n", 6), 6);
  // The write end has to be closed before the read, or the reader would wait for an end of file
  // that never comes.
  close(p[1]);
  auto piped = ReadSecretFile("/dev/fd/" + std::to_string(p[0]));
  close(p[0]);
  ASSERT_TRUE(piped) << piped.error().Text();
  EXPECT_EQ(*piped, "piped\n");
}

// The records go in unsorted, with fields set so that each rule for leaving out or keeping a value
// shows in the text.
TEST(Format, CanonicalForm) {
  File f;
  App ios;
  ios.platform = "ios";
  ios.bundle_id = "b";
  ios.apns_team_id = "T";
  ios.apns_key_pem_file = "k.p8";
  App android;
  android.platform = "android";
  android.bundle_id = "a";
  android.fcm_project_id = "proj";
  android.fcm_project_number = "123456";
  f.apps = std::vector{ios, android};
  Upstream fed;
  fed.name = "kam";
  fed.host = "k.example.com";
  fed.user_source = "kamailio";
  fed.kamailio.emplace();
  fed.kamailio->driver = "mysql";
  fed.kamailio->password_env = "DBPW";
  Upstream own;
  // This name sorts after "kam", yet its upstream is printed first, so name isn't the leading sort
  // key; the hosts are in order. The tab forces double quotes.
  own.name = "tab\there";
  own.host = "a.example.com";
  own.port = 5060;
  own.strict_path = false;
  // A zero in an optional field is printed because it is set, while the plain port of the other
  // upstream, left at 0, is dropped.
  own.keepalive_seconds = 0;
  own.invite_source_cidrs = std::vector<std::string>{};
  // A present record without fields is printed as `{}`, so its presence survives the round trip.
  own.bearer = Bearer{};
  own.users = std::vector{User{"z", "", "", "", false}, User{"true", "", "", "", std::nullopt}};
  f.upstreams = std::vector{fed, own};
  auto text = Format(f);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, R"(apps:
  - platform: android
    bundle_id: a
    fcm_project_id: proj
    fcm_project_number: "123456"
  - platform: ios
    bundle_id: b
    apns_team_id: T
    apns_key_pem_file: k.p8
upstreams:
  - name: "tab\there"
    host: a.example.com
    port: 5060
    strict_path: false
    keepalive_seconds: 0
    bearer: {}
    users:
      - username: "true"
      - username: z
        enabled: false
  - name: kam
    host: k.example.com
    user_source: kamailio
    kamailio:
      driver: mysql
      password_env: DBPW
)");

  // Read back: the same records, sorted; the present empty CIDR list comes back missing.
  auto back = Parse(*text);
  ASSERT_TRUE(back) << back.error().Text();
  auto again = Format(*back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *text);
  const Upstream& a = (*back->upstreams)[0];
  EXPECT_EQ(a.name, "tab\there");
  EXPECT_EQ(a.strict_path, false);
  EXPECT_FALSE(a.invite_source_cidrs.has_value());
  EXPECT_EQ((*back->apps)[0].fcm_project_number, "123456");

  // A present, empty app list is written as `[]`, and the absent upstreams leave no key at all.
  EXPECT_EQ(*Format(File{std::vector<App>{}, std::nullopt}), "apps: []\n");
}

// Some of these, such as "yes" and "n", are booleans only under YAML 1.1 rules, and still get
// quotes. Text like "café" stays plain.
TEST(Format, QuotesTextThatWouldReadAsAnotherType) {
  struct Case {
    std::string text;
    std::string line;
  };
  std::vector<Case> cases = {
      {"123456", R"("123456")"},
      {"1.5", R"("1.5")"},
      {"true", R"("true")"},
      {"yes", R"("yes")"},
      {"n", R"("n")"},
      {"~", R"("~")"},
      {"null", R"("null")"},
      {"a\tb", R"("a\tb")"},
      {"two\nlines", R"("two\nlines")"},
      {"café", "café"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) {
    App a;
    a.platform = "web";
    a.bundle_id = c.text;
    auto text = Format(File{std::vector{a}, std::nullopt});
    ASSERT_TRUE(text) << c.text;
    // The line breaks on both sides make this match the whole line, so a missing or extra quote
    // fails.
    EXPECT_THAT(*text, HasSubstr("\n    bundle_id: " + c.line + "\n")) << c.text;
    auto back = Parse(*text);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ((*back->apps)[0].bundle_id, c.text);
  }
}

// export -> file -> sync: nothing to change.
TEST(Snapshot, ExportWrittenAndSyncedBackPlansNothing) {
  api::testing::FakePlanServer srv;
  model::Tenant tenant = srv.NewTenant();
  store::TenantConfig cfg;
  api::CreateAppRequest ios;
  ios.Platform = "ios";
  ios.BundleID = "com.a";
  ios.APNsTeamID = "T";
  ios.APNsKeyID = "K";
  ios.APNsKeyPEM = "key";
  api::CreateAppRequest android;
  android.Platform = "android";
  android.BundleID = "com.b";
  android.FCMProjectID = "proj";
  android.FCMProjectNumber = "42";
  android.FCMServiceAccountJSON = "{}";
  api::SnapshotUpstream own;
  own.Name = "own";
  own.Host = "pbx.example.com";
  own.Mode = "managed";
  own.InviteSourceCIDRs = std::vector<std::string>{"10.0.0.0/8"};
  own.Users = std::vector{api::CreateUserRequest{"alice", "a", "pw", std::nullopt}};
  api::SnapshotUpstream empty = own;
  empty.Host = "2001:db8::1";
  // Replaces the copied list with a present, empty one, which has to survive export as `users:
  // []`.
  empty.Users.emplace();
  api::SnapshotUpstream fed;
  fed.Name = "kam";
  fed.Host = "kam.example.com";
  fed.Mode = "managed";
  fed.UserSource = "kamailio";
  fed.Kamailio.emplace();
  fed.Kamailio->Driver = "postgres";
  fed.Kamailio->Host = "db";
  fed.Kamailio->User = "u";
  fed.Kamailio->Password = "dbpw";
  fed.Kamailio->Database = "kam";
  api::Snapshot want{std::vector{ios, android}, std::vector{own, empty, fed}};
  // Nothing is stored yet, so the secrets are opened over empty lists; they are opened again below
  // once cfg holds the written rows.
  auto opened = api::openSecrets(srv.vault(), tenant, {}, {}, {});
  auto first = api::planSync(srv, tenant, *opened, false, cfg, want);
  ASSERT_TRUE(first) << first.error().Text();
  api::testing::ApplyWrites(cfg, first->Writes);

  auto text = Format(FromExport(api::snapshotOf(cfg)));
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_THAT(*text, HasSubstr("\n    users: []\n"));
  auto file = Parse(*text);
  ASSERT_TRUE(file) << file.error().Text() << "\n" << *text;
  // An exported file has no references, so neither callback is reached. Calling an empty
  // std::function would throw.
  auto snap = Resolve(*file, ".", nullptr, nullptr);
  ASSERT_TRUE(snap) << snap.error().Text();
  opened = api::openSecrets(srv.vault(), tenant, cfg.Apps, cfg.Upstreams, cfg.Users);
  ASSERT_TRUE(opened);
  auto plan = api::planSync(srv, tenant, *opened, true, cfg, *snap);
  ASSERT_TRUE(plan) << plan.error().Text();
  // The file carries no secrets although the stored apps, users and Kamailio database have them,
  // so a secret left out must not count as a change.
  EXPECT_TRUE(plan->Changes.empty());
  EXPECT_EQ(api::planDigest(plan->Changes),
            "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
}

}  // namespace
}  // namespace zuv::snapshot
