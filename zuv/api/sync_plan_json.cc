/*
 * Writes changes and snapshots as JSON objects, straight into the caller's Writer. The two
 * WriteJSON functions put down the outer object, and one helper per nested record fills in its
 * settings through small functions that write a key together with its value or write neither. A
 * setting that was not given therefore has no key, while the names that identify a record are
 * written even when empty. Both functions leave the writer just after one complete value, so calls
 * can follow one another inside an array that the caller opened.
 */
#include "base/json/json.h"
#include "zuv/api/sync_plan.h"

namespace zuv::api {

namespace {

using base::json::Writer;

// A plain text cannot tell empty from not given, so an empty one loses its key.
void text(Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}
// A given empty text is still written, as "", unlike with the plain overload.
void text(Writer& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) w.Key(key).String(*v);
}
void integer(Writer& w, std::string_view key, int64_t v) {
  if (v != 0) w.Key(key).Int(v);
}
// A given 0 is written here: keepalive_seconds 0 stays in the output, while a plain port of 0 is
// left out by the overload above.
void integer(Writer& w, std::string_view key, const std::optional<int64_t>& v) {
  if (v) w.Key(key).Int(*v);
}
void boolean(Writer& w, std::string_view key, const std::optional<bool>& v) {
  if (v) w.Key(key).Bool(*v);
}

void writeApp(Writer& w, const CreateAppRequest& a) {
  w.BeginObject();
  w.Key("platform").String(a.Platform);
  w.Key("bundle_id").String(a.BundleID);
  text(w, "apns_team_id", a.APNsTeamID);
  text(w, "apns_key_id", a.APNsKeyID);
  text(w, "apns_key_pem", a.APNsKeyPEM);
  text(w, "apns_environment", a.APNsEnvironment);
  text(w, "fcm_project_id", a.FCMProjectID);
  text(w, "fcm_project_number", a.FCMProjectNumber);
  text(w, "fcm_service_account_json", a.FCMServiceAccountJSON);
  text(w, "vapid_subject", a.VAPIDSubject);
  text(w, "vapid_private_key_pem", a.VAPIDPrivateKeyPEM);
  text(w, "delivery_mode", a.DeliveryMode);
  text(w, "managed_refresh_push", a.ManagedRefreshPush);
  w.EndObject();
}

void writeKamailio(Writer& w, const KamailioRequest& k) {
  w.BeginObject();
  text(w, "driver", k.Driver);
  text(w, "host", k.Host);
  integer(w, "port", k.Port);
  text(w, "user", k.User);
  text(w, "password", k.Password);
  text(w, "database", k.Database);
  text(w, "tls", k.TLS);
  boolean(w, "use_domain", k.UseDomain);
  text(w, "subscriber_table", k.SubscriberTable);
  text(w, "username_column", k.UsernameColumn);
  text(w, "domain_column", k.DomainColumn);
  text(w, "password_column", k.PasswordColumn);
  text(w, "ha1_column", k.HA1Column);
  text(w, "domain_table", k.DomainTable);
  text(w, "domain_table_column", k.DomainTableColumn);
  w.EndObject();
}

void writeUpstream(Writer& w, const SnapshotUpstream& u) {
  w.BeginObject();
  w.Key("name").String(u.Name);
  w.Key("host").String(u.Host);
  integer(w, "port", u.Port);
  text(w, "transport", u.Transport);
  integer(w, "max_expires", u.MaxExpires);
  // A present but empty list comes out as [], so a missing key still means that no list was given.
  if (u.InviteSourceCIDRs) {
    w.Key("invite_source_cidrs").BeginArray();
    for (const auto& c : *u.InviteSourceCIDRs) w.String(c);
    w.EndArray();
  }
  boolean(w, "strict_path", u.StrictPath);
  text(w, "contact_strategy", u.ContactStrategy);
  integer(w, "keepalive_seconds", u.KeepaliveSeconds);
  text(w, "realm", u.Realm);
  text(w, "mode", u.Mode);
  text(w, "managed_registration", u.ManagedRegistration);
  text(w, "user_source", u.UserSource);
  if (u.Kamailio) {
    // The key goes first because writeKamailio writes just the value.
    w.Key("kamailio");
    writeKamailio(w, *u.Kamailio);
  }
  text(w, "app_auth", u.AppAuth);
  if (u.Bearer) {
    w.Key("bearer").BeginObject();
    text(w, "issuer", u.Bearer->Issuer);
    text(w, "audience", u.Bearer->Audience);
    text(w, "jwks_url", u.Bearer->JWKSURL);
    w.EndObject();
  }
  // An empty list has to stay visible as [], because a present list names the upstream's users for
  // pruning and an absent one does not.
  if (u.Users) {
    w.Key("users").BeginArray();
    for (const auto& user : *u.Users) {
      w.BeginObject();
      w.Key("username").String(user.Username);
      text(w, "auth_username", user.AuthUsername);
      text(w, "password", user.Password);
      boolean(w, "enabled", user.Enabled);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace

void WriteJSON(Writer& w, const Change& c) {
  w.BeginObject();
  w.Key("op").String(c.Op);
  w.Key("kind").String(c.Kind);
  w.Key("key").String(c.Key);
  if (!c.Fields.empty()) {
    w.Key("fields").BeginArray();
    for (const auto& f : c.Fields) w.String(f);
    w.EndArray();
  }
  // A count of 0 drops the key, so changes without bindings show no devices.
  integer(w, "devices", c.Devices);
  w.EndObject();
}

void WriteJSON(Writer& w, const Snapshot& s) {
  w.BeginObject();
  w.Key("apps");
  if (s.Apps) {
    w.BeginArray();
    for (const auto& a : *s.Apps) writeApp(w, a);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("upstreams");
  if (s.Upstreams) {
    w.BeginArray();
    for (const auto& u : *s.Upstreams) writeUpstream(w, u);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
}

}  // namespace zuv::api
