// The parts of the FCM sender that do no I/O: the message body, the Android settings, the
// reading of refusals and the check of uploaded service accounts.

#include <algorithm>
#include <chrono>

#include "base/fmt.h"
#include "base/json/json.h"
#include "base/json/parse.h"
#include "zuv/push/fcm/fcm.h"
#include "zuv/push/fcm/service_account.h"

namespace zuv::fcm {

namespace {

constexpr size_t kMaxDataBytes = 4096;
constexpr int64_t kMaxTTLSeconds = 28 * 24 * 3600;

}  // namespace

base::Result<AndroidConfig> androidConfig(const push::Event& e, model::Time now) {
  AndroidConfig c;
  switch (e.Type) {
    case model::EventType::kCall:
      c = {"HIGH", "60s"};
      break;
    case model::EventType::kTest:
      c = {"NORMAL", "60s"};
      break;
    case model::EventType::kMissed:
      c = {"HIGH", "3600s"};
      break;
    case model::EventType::kRefresh:
      c = {"NORMAL", "0s"};
      break;
    default:
      return base::Unexpected(
          base::Errorf("fcm: unknown event %q", std::string(model::String(e.Type))));
  }
  if (auto life = e.Lifetime(now)) {
    c.TTL = base::Sprintf("%ds", std::min<int64_t>(life->count(), kMaxTTLSeconds));
  }
  return c;
}

base::Result<std::string> encodeMessage(std::string_view token, const push::Event& e,
                                        const AndroidConfig& cfg) {
  // A string map: members sorted by key.
  base::json::Writer d;
  d.BeginObject();
  d.Key("call_id").String(e.CallID);
  d.Key("call_str").String(e.CallStr);
  d.Key("from_display").String(e.FromDisplay);
  d.Key("from_uri").String(e.FromURI);
  d.Key("to_aor").String(e.ToAOR);
  d.Key("zuv_event").String(model::String(e.Type));
  d.EndObject();
  auto data = d.Take();
  if (!data) return base::Unexpected(base::Errorf("fcm: encode data: %w", data.error()));
  if (data->size() > kMaxDataBytes) {
    return base::Unexpected(base::Errorf("fcm: data is %d bytes, %w of %d bytes", data->size(),
                                         errOverLimit, kMaxDataBytes));
  }
  base::json::Writer m;
  m.BeginObject().Key("message").BeginObject();
  m.Key("token").String(token);
  m.Key("android").BeginObject();
  m.Key("priority").String(cfg.Priority).Key("ttl").String(cfg.TTL);
  m.EndObject();
  m.Key("data").Raw(*data);
  m.EndObject().EndObject();
  auto body = m.Take();
  if (!body) return base::Unexpected(base::Errorf("fcm: encode message: %w", body.error()));
  return body;
}

bool isDead(int status, std::string_view body) {
  if (body.find("UNREGISTERED") != std::string_view::npos) return true;
  if (status != 400) return false;
  auto j = base::json::Parse(body);
  if (!j || !j->is_object()) return false;
  auto err = j->find("error");
  if (err == j->end() || !err->is_object()) return false;
  auto details = err->find("details");
  if (details == err->end() || !details->is_array()) return false;
  for (const auto& d : *details) {
    if (!d.is_object()) continue;
    auto fv = d.find("fieldViolations");
    if (fv == d.end() || !fv->is_array()) continue;
    for (const auto& v : *fv) {
      if (!v.is_object()) continue;
      auto f = v.find("field");
      if (f != v.end() && f->is_string() && f->get_ref<const std::string&>() == "message.token") {
        return true;
      }
    }
  }
  return false;
}

base::Error ValidateServiceAccount(std::span<const uint8_t> json) {
  auto sa = readServiceAccount(json);
  if (!sa) return base::Errorf("fcm: service account: %w", sa.error());
  if (sa->ClientEmail.empty()) {
    return base::Error::New("fcm: service account: client_email is missing");
  }
  switch (parseRSAKey(sa->PrivateKey, /*requirePEM=*/true).Err) {
    case KeyError::kNone:
      return {};
    case KeyError::kNotPEM:
      return base::Error::New("fcm: service account: private_key is not PEM");
    case KeyError::kNotRSA:
      break;
  }
  return base::Error::New("fcm: service account: private_key is not an RSA private key");
}

}  // namespace zuv::fcm
