// The apps endpoints through real HTTP.

#include "zuv/api/api_test_fixture.h"
#include "zuv/push/fcm/test_keys.h"
#include "zuv/push/webpush/webpush.h"

namespace zuv::api::testing {
namespace {

constexpr std::string_view kSEC1 =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIO484XCepho+o6qoyvXRTm/uO56Y9Ay1HCcZH5DGF6ZToAoGCCqGSM49\n"
    "AwEHoUQDQgAEfp1Z1n8HijcBIyLmCEC4Ykppl5nu2Jkv8bgsxdC2onP7KdGGL2gx\n"
    "J2RwsOop/vswXUsk7LFuiZVdsKgqE+tOGg==\n"
    "-----END EC PRIVATE KEY-----\n";

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string serviceAccount() {
  auto sa = fcm::testing::ServiceAccountJSON("svc@proj.example", fcm::testing::TestKey().PKCS8);
  return std::string(sa.begin(), sa.end());
}

// One P-256 key for every ios app of the tests.
const std::string& apnsKey() {
  static const std::string pem = fcm::testing::ECKeyPEM();
  return pem;
}

nlohmann::json iosApp(std::string bundle) {
  return {{"platform", "ios"},
          {"bundle_id", bundle},
          {"apns_team_id", "TEAM1"},
          {"apns_key_id", "KEY1"},
          {"apns_key_pem", apnsKey()}};
}

nlohmann::json androidApp(std::string bundle, std::string id, std::string number) {
  return {{"platform", "android"},
          {"bundle_id", bundle},
          {"fcm_project_id", id},
          {"fcm_project_number", number},
          {"fcm_service_account_json", serviceAccount()}};
}

class AppsTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    Start({.AppsChanged = [this](const std::vector<std::string>& ids) {
      base::MutexLock lk(mu_);
      changed_.insert(changed_.end(), ids.begin(), ids.end());
    }});
    key_ = Bootstrap();
    tenant_ = TenantOf(key_);
  }
  Answer Create(const nlohmann::json& body) {
    return As(key_, "POST", "/api/v1/apps", body.dump());
  }

  std::string key_;
  model::Tenant tenant_;
  base::Mutex mu_;
  std::vector<std::string> changed_ GUARDED_BY(mu_);
};

TEST_F(AppsTest, WebAppKeyPair) {
  EXPECT_EQ(As(key_, "GET", "/api/v1/apps").body, "{\"items\":[]}\n");
  Answer a = Create({{"platform", "web"}, {"bundle_id", "site"}, {"vapid_subject", "mailto:o@x"}});
  ASSERT_EQ(a.status, 201) << a.body;
  std::string pub = a.json["vapid_public_key"];
  EXPECT_EQ(pub.size(), 87u);
  EXPECT_EQ(a.json["delivery_mode"], "");
  EXPECT_EQ(a.json["managed_refresh_push"], "");
  EXPECT_FALSE(a.json.contains("apns_team_id"));

  Answer k = As(key_, "GET", "/api/v1/apps/" + std::string(a.json["id"]) + "/vapid-key");
  ASSERT_EQ(k.status, 200) << k.body;
  EXPECT_EQ(k.header("Cache-Control"), "no-store");
  std::string pem = k.json["private_key_pem"];
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  auto key = push::webpush::ParsePEM(bytes(pem));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(push::webpush::EncodePublicKey(key->PublicKey()), pub);

  Answer second =
      Create({{"platform", "web"}, {"bundle_id", "other"}, {"vapid_subject", "mailto:o@x"}});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.error(), "the tenant already has a web App");
}

TEST_F(AppsTest, WebAppWithSEC1KeyExportsPKCS8) {
  Answer a = Create({{"platform", "web"},
                     {"bundle_id", "site"},
                     {"vapid_subject", "https://example.com/contact"},
                     {"vapid_private_key_pem", kSEC1}});
  ASSERT_EQ(a.status, 201) << a.body;
  auto given = push::webpush::ParsePEM(bytes(kSEC1));
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(a.json["vapid_public_key"], push::webpush::EncodePublicKey(given->PublicKey()));
  Answer k = As(key_, "GET", "/api/v1/apps/" + std::string(a.json["id"]) + "/vapid-key");
  EXPECT_EQ(k.json["private_key_pem"], *given->PEM());
}

TEST_F(AppsTest, ProviderCredentialsAreValidatedAndSealed) {
  Answer ios = Create(iosApp("com.example.ios"));
  ASSERT_EQ(ios.status, 201) << ios.body;
  EXPECT_EQ(ios.json["apns_environment"], "production");
  EXPECT_FALSE(ios.json.contains("vapid_public_key"));
  Answer android = Create(androidApp("com.example.droid", "proj-a", "1234"));
  ASSERT_EQ(android.status, 201) << android.body;
  EXPECT_EQ(android.json["fcm_project_number"], "1234");

  // The stored credentials open only under the tenant's key and the app's label.
  auto stored = base::testing::RunCoro(db_->GetApp({}, std::string(ios.json["id"])));
  ASSERT_TRUE(stored.has_value());
  auto pem = vault_.Decrypt(tenant_.DataKey, stored->APNsKeyEnc,
                            {tenant_.ID, stored->ID, std::string(secrets::kFieldAPNsKey)});
  ASSERT_TRUE(pem.has_value());
  EXPECT_EQ(std::string(pem->begin(), pem->end()), apnsKey());
  auto sa = base::testing::RunCoro(db_->GetApp({}, std::string(android.json["id"])));
  auto json = vault_.Decrypt(tenant_.DataKey, sa->FCMServiceAccEnc,
                             {tenant_.ID, sa->ID, std::string(secrets::kFieldFCMServiceAccount)});
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(std::string(json->begin(), json->end()), serviceAccount());

  // Duplicates.
  EXPECT_EQ(Create(iosApp("com.example.ios")).error(),
            "an App with this platform and bundle ID exists");
  for (auto [id, number] : {std::pair{"proj-b", "1234"}, std::pair{"proj-a", ""}}) {
    Answer dup = Create(androidApp("com.example.droid2", id, number));
    EXPECT_EQ(dup.status, 409) << id << " " << number;
    EXPECT_EQ(dup.error(), "an Android App with this Firebase project ID or number exists");
  }
  EXPECT_EQ(Create(androidApp("com.example.droid2", "proj-b", "5678")).status, 201);

  Answer list = As(key_, "GET", "/api/v1/apps");
  ASSERT_EQ(list.json["items"].size(), 3u);
  EXPECT_EQ(list.json["items"][0]["id"], ios.json["id"]);
}

TEST_F(AppsTest, CreationRefusals) {
  auto with = [](nlohmann::json j, const char* k, nlohmann::json v) {
    j[k] = v;
    return j;
  };
  nlohmann::json web = {{"platform", "web"}, {"bundle_id", "w"}, {"vapid_subject", "mailto:a"}};
  struct {
    nlohmann::json body;
    std::string want;
  } cases[] = {
      {{{"platform", "tv"}}, "bundle_id is required"},
      {{{"platform", "tv"}, {"bundle_id", "b"}},
       "platform must be \"ios\", \"android\", or \"web\""},
      {with(iosApp("b"), "delivery_mode", "later"),
       "delivery_mode must be empty, \"provisional\", or \"always_push\""},
      {with(iosApp("b"), "managed_refresh_push", "yes"),
       "managed_refresh_push must be empty, \"on\", or \"off\""},
      {with(iosApp("b"), "vapid_subject", "mailto:a"),
       "vapid_subject and vapid_private_key_pem are only for platform \"web\""},
      {with(iosApp("b"), "apns_key_id", ""),
       "apns_team_id, apns_key_id, and apns_key_pem are required for ios"},
      {with(iosApp("b"), "apns_environment", "development"),
       "apns_environment must be \"production\" or \"sandbox\""},
      {with(iosApp("b"), "apns_key_pem", fcm::testing::TestKey().PKCS8),
       "apns_key_pem must be a .p8 key: a PKCS #8 P-256 private key in PEM"},
      {androidApp("b", "12345", ""),
       "fcm_project_id must be the Firebase project ID, not its number; put the number in "
       "fcm_project_number"},
      {androidApp("b", "proj", "12a45"),
       "fcm_project_number must be the Firebase project number, digits only"},
      {with(androidApp("b", "proj", ""), "fcm_service_account_json", "{}"),
       "fcm_service_account_json must be a service account key"},
      {with(androidApp("b", "", ""), "fcm_project_id", ""),
       "fcm_project_id and fcm_service_account_json are required for android"},
      {with(web, "vapid_subject", ""),
       "vapid_subject must be a mailto: or https: URI, the contact that push services see"},
      {with(web, "vapid_subject", "mailto:"),
       "vapid_subject must be a mailto: or https: URI, the contact that push services see"},
      {with(web, "vapid_subject", "https://"),
       "vapid_subject must be a mailto: or https: URI, the contact that push services see"},
      {with(web, "vapid_private_key_pem", fcm::testing::TestKey().PKCS8),
       "vapid_private_key_pem must be a P-256 private key in PEM, PKCS #8 or SEC 1"},
  };
  for (const auto& c : cases) {
    Answer a = Create(c.body);
    EXPECT_EQ(a.status, 400) << c.body.dump();
    EXPECT_EQ(a.error(), "invalid request: " + c.want) << c.body.dump();
  }
  EXPECT_EQ(As(key_, "GET", "/api/v1/apps").body, "{\"items\":[]}\n");
}

TEST_F(AppsTest, Patch) {
  Answer web = Create({{"platform", "web"},
                       {"bundle_id", "w"},
                       {"vapid_subject", "mailto:a"},
                       {"delivery_mode", "provisional"}});
  Answer ios = Create(iosApp("b"));
  std::string w = "/api/v1/apps/" + std::string(web.json["id"]);
  std::string i = "/api/v1/apps/" + std::string(ios.json["id"]);

  Answer ok = As(key_, "PATCH", w,
                 "{\"delivery_mode\":\"\",\"managed_refresh_push\":\"off\",\"vapid_subject\":"
                 "\"mailto:b\"}");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json["delivery_mode"], "");
  EXPECT_EQ(ok.json["managed_refresh_push"], "off");
  EXPECT_EQ(ok.json["vapid_subject"], "mailto:b");
  EXPECT_EQ(ok.json["vapid_public_key"], web.json["vapid_public_key"]);
  {
    base::MutexLock lk(mu_);
    EXPECT_EQ(changed_, std::vector<std::string>{web.json["id"]});
  }
  // A patch without the subject leaves the pushes' credentials alone.
  EXPECT_EQ(As(key_, "PATCH", i, "{\"delivery_mode\":\"always_push\"}").json["delivery_mode"],
            "always_push");
  EXPECT_EQ(As(key_, "PATCH", i, "{}").status, 200);
  {
    base::MutexLock lk(mu_);
    EXPECT_EQ(changed_.size(), 1u);
  }

  struct {
    std::string path, body, want;
  } refusals[] = {
      {w, "{\"vapid_private_key_pem\":\"\"}",
       "vapid_private_key_pem can't change, because a new key ends every browser subscription; "
       "delete and recreate the App"},
      {w, "{\"delivery_mode\":\"x\"}",
       "delivery_mode must be empty, \"provisional\", or \"always_push\""},
      {w, "{\"managed_refresh_push\":\"x\"}",
       "managed_refresh_push must be empty, \"on\", or \"off\""},
      {i, "{\"vapid_subject\":\"mailto:a\"}", "vapid_subject is only for platform \"web\""},
      {w, "{\"vapid_subject\":\"mailto:\"}",
       "vapid_subject must be a mailto: or https: URI, the contact that push services see"},
  };
  for (const auto& r : refusals) {
    Answer a = As(key_, "PATCH", r.path, r.body);
    EXPECT_EQ(a.status, 400) << r.body;
    EXPECT_EQ(a.error(), r.want);
  }
  EXPECT_EQ(As(key_, "PATCH", "/api/v1/apps/nope", "{}").error(), "no such App");
  EXPECT_EQ(As(key_, "GET", i + "/vapid-key").error(), "no such web App");
  EXPECT_EQ(As(key_, "GET", "/api/v1/apps/nope/vapid-key").status, 404);
}

}  // namespace
}  // namespace zuv::api::testing
