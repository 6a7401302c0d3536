// The APNs requests of each event type and their JSON payloads.

#include <algorithm>

#include "base/fmt.h"
#include "base/json/json.h"
#include "zuv/push/apns/apns.h"

namespace zuv::push::apns {
namespace {

const Request kVoIP{.pushType = "voip", .priority = "10", .sizeLimit = 5120};
const Request kAlert{.pushType = "alert", .priority = "10", .sizeLimit = 4096};
const Request kBackground{.pushType = "background", .priority = "5", .sizeLimit = 4096};

// Needs an object already open in the writer and leaves it open, so a caller can put other members
// before these.
void callMembers(base::json::Writer& w, const Event& e) {
  w.Key("zuv_event").String(model::String(e.Type));
  w.Key("call_id").String(e.CallID);
  w.Key("from_uri").String(e.FromURI);
  w.Key("from_display").String(e.FromDisplay);
  w.Key("to_aor").String(e.ToAOR);
  w.Key("call_str").String(e.CallStr);
}

void aps(base::json::Writer& w, std::string_view title, std::string_view body) {
  w.Key("aps").BeginObject();
  w.Key("alert").BeginObject().Key("title").String(title).Key("body").String(body).EndObject();
  w.Key("sound").String("default");
  w.EndObject();
}

std::string callPayload(const Event& e) {
  base::json::Writer w;
  w.BeginObject();
  callMembers(w, e);
  w.EndObject();
  return w.str();
}

// The display name is written twice, as the alert's body and as from_display, so it counts double
// towards the 4096 bytes.
std::string callAlertPayload(const Event& e) {
  base::json::Writer w;
  w.BeginObject();
  aps(w, "Incoming call", e.FromDisplay);
  callMembers(w, e);
  w.EndObject();
  return w.str();
}

std::string missedPayload(const Event& e) {
  base::json::Writer w;
  w.BeginObject();
  aps(w, "Missed call", e.FromDisplay);
  w.Key("zuv_event").String("missed");
  w.Key("call_id").String(e.CallID);
  w.Key("from_uri").String(e.FromURI);
  w.Key("from_display").String(e.FromDisplay);
  w.EndObject();
  return w.str();
}

// Serves test and refresh alike; zuv_event is the only difference between the two payloads.
std::string refreshPayload(const Event& e) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("aps").BeginObject().Key("content-available").Int(1).EndObject();
  w.Key("zuv_event").String(model::String(e.Type));
  w.EndObject();
  return w.str();
}

// Given a bare template, this keeps the push type in the result while token and payload stay
// empty.
Encoded fail(Request req, base::Error err) { return {std::move(req), std::move(err)}; }

// The template, token and payload of the event; the push type is set also on error.
Encoded newRequest(std::string_view bundleID, std::string_view callToken,
                   std::string_view remoteToken, const Event& e) {
  using model::EventType;
  Request req;
  switch (e.Type) {
    case EventType::kCall:
      // The call token wins when both are present; the remote token is the fallback.
      if (!callToken.empty()) {
        req = kVoIP;
        req.topic = std::string(bundleID) + ".voip";
        req.deviceToken = callToken;
        req.payload = callPayload(e);
      } else if (!remoteToken.empty()) {
        req = kAlert;
        req.topic = bundleID;
        req.deviceToken = remoteToken;
        req.payload = callAlertPayload(e);
      } else {
        return fail(kVoIP, base::Error::New("apns: call push needs a token"));
      }
      return {req, {}};
    case EventType::kMissed:
      // The call token is not considered here: its topic and template are used for calls alone.
      if (remoteToken.empty()) return fail(kAlert, ErrSkipped);
      req = kAlert;
      req.topic = bundleID;
      req.deviceToken = remoteToken;
      req.payload = missedPayload(e);
      return {req, {}};
    case EventType::kTest:
    case EventType::kRefresh:
      if (remoteToken.empty()) return fail(kBackground, ErrSkipped);
      req = kBackground;
      req.topic = bundleID;
      req.deviceToken = remoteToken;
      req.payload = refreshPayload(e);
      return {req, {}};
    default:
      return fail({}, base::Errorf("apns: unknown event %q", model::String(e.Type)));
  }
}

}  // namespace

Encoded encodeRequest(std::string_view bundleID, std::string_view callToken,
                      std::string_view remoteToken, const Event& e) {
  Encoded r = newRequest(bundleID, callToken, remoteToken, e);
  // A failed request has no payload to measure, and its own error must reach the caller unchanged.
  if (r.err) return r;
  // The limit itself is allowed: 4096 bytes pass for an alert and 4097 do not. %w wraps
  // errOverLimit, so callers can test for it with base::Is, and the request is returned along with
  // the error.
  if (r.req.payload.size() > r.req.sizeLimit) {
    r.err = base::Errorf("apns: payload is %d bytes, %w of %d bytes", r.req.payload.size(),
                         errOverLimit, r.req.sizeLimit);
  }
  return r;
}

std::string expiration(const Event& e, model::Time now) {
  // A default-constructed time means that no expiry was set.
  if (e.Expires == model::Time{}) return "0";
  // An expiry that has passed is moved to just ahead of now. Rounding down keeps it there: with
  // now at 100.2 s the bound is 101.2 s and the result "101".
  auto at = std::max(e.Expires, now + std::chrono::seconds(1));
  auto secs = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
  return std::to_string(secs);
}

}  // namespace zuv::push::apns
