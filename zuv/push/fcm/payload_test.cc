#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "zuv/push/fcm/fcm.h"
#include "zuv/push/fcm/test_keys.h"

namespace zuv::fcm {
namespace {

using namespace std::chrono_literals;
using model::EventType;

const model::Time kNow = model::Time(std::chrono::seconds(1704067200));

push::Event callEvent() {
  return {.Type = EventType::kCall,
          .CallID = "c1",
          .FromURI = "sip:alice@example.com",
          .FromDisplay = "Alice",
          .ToAOR = "sip:bob@example.com",
          .CallStr = "cs"};
}

std::string encode(const push::Event& e) {
  auto cfg = androidConfig(e, kNow);
  if (!cfg) return "error: " + cfg.error().Text();
  auto body = encodeMessage("tok", e, *cfg);
  return body ? *body : "error: " + body.error().Text();
}

TEST(Payload, EachTypeExactBody) {
  const std::string data =
      R"("data":{"call_id":"c1","call_str":"cs","from_display":"Alice",)"
      R"("from_uri":"sip:alice@example.com","to_aor":"sip:bob@example.com","zuv_event":")";
  auto with = [](EventType t, model::Time expires = {}) {
    push::Event e = callEvent();
    e.Type = t;
    e.Expires = expires;
    return e;
  };
  struct Case {
    push::Event e;
    std::string want;
  } cases[] = {
      {with(EventType::kCall),
       R"({"message":{"token":"tok","android":{"priority":"HIGH","ttl":"60s"},)" + data +
           R"(call"}}})"},
      {with(EventType::kTest),
       R"({"message":{"token":"tok","android":{"priority":"NORMAL","ttl":"60s"},)" + data +
           R"(test"}}})"},
      {with(EventType::kMissed),
       R"({"message":{"token":"tok","android":{"priority":"HIGH","ttl":"3600s"},)" + data +
           R"(missed"}}})"},
      {with(EventType::kRefresh),
       R"({"message":{"token":"tok","android":{"priority":"NORMAL","ttl":"0s"},)" + data +
           R"(refresh"}}})"},
      // An expiry sets the ttl: whole seconds, capped at 28 days.
      {with(EventType::kCall, kNow + 90500ms),
       R"({"message":{"token":"tok","android":{"priority":"HIGH","ttl":"90s"},)" + data +
           R"(call"}}})"},
      {with(EventType::kMissed, kNow + std::chrono::hours(24 * 40)),
       R"({"message":{"token":"tok","android":{"priority":"HIGH","ttl":"2419200s"},)" + data +
           R"(missed"}}})"},
      {with(EventType::kNone), R"(error: fcm: unknown event "")"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.e), c.want);
  // Empty fields are still sent.
  EXPECT_EQ(encode({.Type = EventType::kRefresh}),
            R"({"message":{"token":"tok","android":{"priority":"NORMAL","ttl":"0s"},)"
            R"("data":{"call_id":"","call_str":"","from_display":"","from_uri":"","to_aor":"",)"
            R"("zuv_event":"refresh"}}})");
}

TEST(Payload, CallerFieldsAreEscaped) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<b>&", R"(\u003cb\u003e\u0026)"},
      {"a\u2028b\u2029", R"(a\u2028b\u2029)"},
      {"x\xff\xfe", R"(x\ufffd\ufffd)"},
      {"\"q\"\\\n", R"(\"q\"\\\n)"},
  };
  for (const auto& c : cases) {
    push::Event e{.Type = EventType::kCall, .FromDisplay = c.in};
    std::string body = encode(e);
    EXPECT_NE(body.find(R"("from_display":")" + c.want + "\""), std::string::npos) << body;
  }
}

TEST(Payload, DataLimitCountsEncodedBytes) {
  push::Event e{.Type = EventType::kCall};
  size_t empty = encode(e).size();  // sanity: encodes
  ASSERT_GT(empty, 0u);
  const size_t base = std::string(R"({"call_id":"","call_str":"","from_display":"",)"
                                  R"("from_uri":"","to_aor":"","zuv_event":"call"})")
                          .size();
  e.CallID = std::string(4096 - base, 'a');
  EXPECT_EQ(encode(e).rfind("error", 0), std::string::npos);
  e.CallID += "a";
  auto cfg = androidConfig(e, kNow);
  auto body = encodeMessage("tok", e, *cfg);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().Text(), "fcm: data is 4097 bytes, over the limit of 4096 bytes");
  EXPECT_TRUE(base::Is(body.error(), errOverLimit));
  // "<" is six bytes once escaped: 4090 bytes of text can be over the limit.
  e.CallID = std::string((4096 - base) / 6 + 1, '<');
  EXPECT_TRUE(base::Is(encodeMessage("tok", e, *cfg).error(), errOverLimit));
}

TEST(Payload, DeadToken) {
  struct Case {
    int status;
    std::string body;
    bool dead;
  } cases[] = {
      {404, R"({"error":{"details":[{"errorCode":"UNREGISTERED"}]}})", true},
      {403, "UNREGISTERED", true},
      {400,
       R"({"error":{"details":[{"fieldViolations":[{"field":"x"},{"field":"message.token"}]}]}})",
       true},
      {400, R"({"error":{"details":[{"fieldViolations":[{"field":"message.android.ttl"}]}]}})",
       false},
      {404, R"({"error":{"details":[{"fieldViolations":[{"field":"message.token"}]}]}})", false},
      {400, "not json", false},
      {400, R"({"error":{"details":"none"}})", false},
      {500, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDead(c.status, c.body), c.dead) << c.body;
}

TEST(ValidateServiceAccount, FixedTextsNeverQuoteTheKey) {
  const auto& key = testing::TestKey();
  std::string bad =
      "-----BEGIN PRIVATE KEY-----\nU0VDUkVUS0VZTUFURVJJQUw=\n-----END PRIVATE KEY-----\n";
  auto bytes = [](const std::string& s) { return model::Bytes(s.begin(), s.end()); };
  std::string body = key.PKCS8.substr(40, 40);  // some key material
  struct Case {
    std::string name;
    model::Bytes json;
    std::string want;
  } cases[] = {
      {"pkcs8", testing::ServiceAccountJSON("a@x", key.PKCS8), ""},
      {"pkcs1", testing::ServiceAccountJSON("a@x", key.PKCS1), ""},
      {"not json", bytes("{\"private_key\": \"" + key.PKCS8.substr(0, 200)),
       "fcm: service account: the key file is not a JSON object"},
      {"field of the wrong type", bytes(R"({"type":"service_account","private_key":5})"),
       "fcm: service account: a field of the key file is not a string"},
      {"wrong type", testing::ServiceAccountJSON("a@x", key.PKCS8, "authorized_user"),
       "fcm: service account: google: read JWT from JSON credentials: 'type' field is "
       "\"authorized_user\" (expected \"service_account\")"},
      {"no client_email", testing::ServiceAccountJSON("", key.PKCS8),
       "fcm: service account: client_email is missing"},
      {"key not PEM", testing::ServiceAccountJSON("a@x", body),
       "fcm: service account: private_key is not PEM"},
      {"EC key", testing::ServiceAccountJSON("a@x", testing::ECKeyPEM()),
       "fcm: service account: private_key is not an RSA private key"},
      {"garbage in PEM", testing::ServiceAccountJSON("a@x", bad),
       "fcm: service account: private_key is not an RSA private key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateServiceAccount(c.json).Text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zuv::fcm
