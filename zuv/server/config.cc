/*
 * Builds one configuration record from three layers, each overriding the one before: built-in
 * defaults, an optional YAML file and environment variables. Load drives the steps. decodeFile
 * binds the file through a schema of member pointers, and overrides supplies rows whose setters
 * write straight into the same record. Validation comes last, on the merged result, so a caller
 * gets either a complete record or the first error.
 */
#include "zuv/server/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/duration.h"
#include "base/file.h"
#include "base/fmt.h"
#include "base/oserror.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/yaml/bind.h"
#include "base/yaml/yaml.h"

namespace zuv::pn {
// Only the configuration compares host lists.
static bool operator==(const WebPushHosts& a, const WebPushHosts& b) { return a.Hosts == b.Hosts; }
}  // namespace zuv::pn

namespace zuv::server {

using namespace std::chrono_literals;

// Defaulted here and not in the class, because comparing the WebPushHosts member needs the
// operator above, which is local to this file.
bool Config::operator==(const Config&) const = default;

std::vector<std::string> defaultWebPushHosts() {
  return {"fcm.googleapis.com", "updates.push.services.mozilla.com", "web.push.apple.com",
          "*.notify.windows.com"};
}

// Fields not named here keep the empty, zero or false value from the class. Hostname is one of
// them, so the defaults alone do not pass validation.
Config defaults() {
  Config c;
  c.AppListen = "0.0.0.0:5061";
  c.UpstreamListen = "0.0.0.0:5060";
  c.AdminListen = "127.0.0.1:8080";
  c.DataDir = "./data";
  c.HoldSeconds = 30;
  c.RegisterRate = 5;
  c.LogLevel = "info";
  c.SIPLogFormat = "text";
  c.RegisterAuthFailures = 10;
  c.RegisterAuthFailureWindow = 10min;
  c.RegisterBan = 15min;
  c.CredentialSilencePurge = 168h;
  c.DeliveryMode = "provisional";
  c.ManagedRefreshPush = true;
  c.ManagedRegistration = "per_user";
  c.ProvisionalTimeout = 3s;
  c.PushEventRetentionDays = 7;
  c.AppRequestRate = 5;
  c.AppRequestBurst = 20;
  c.MaxHeldPerBinding = 8;
  c.MaxHeldInvites = 10000;
  c.CallPushRate = 10;
  c.CallPushBurst = 5;
  c.PushQueueSize = 1024;
  c.PushWorkers = 64;
  c.RefreshWorkers = 64;
  c.ManagedRenewalsPerSecond = 20;
  c.MaxBindingsPerAOR = 10;
  c.AppMaxConnections = 250000;
  c.AppHandshakeTimeout = 10s;
  c.AppIdleTimeout = 0s;
  c.WebPushHosts.Hosts = defaultWebPushHosts();
  return c;
}

// Any text other than the three compared here, the empty one included, gives Info.
base::log::Level Config::Level() const {
  if (LogLevel == "debug") return base::log::Level::Debug;
  if (LogLevel == "warn") return base::log::Level::Warn;
  if (LogLevel == "error") return base::log::Level::Error;
  return base::log::Level::Info;
}

namespace {

namespace yaml = base::yaml;

// The 39 keys of the file; the four environment-only fields have none.
const yaml::Schema<Config>& fileSchema() {
  using yaml::Key;
  // Built on the first call and shared from then on; it can be, since member pointers name fields
  // without being tied to a record. The web push list sits one level down, inside WebPushHosts, so
  // it needs an accessor where the others use a plain member pointer.
  static const yaml::Schema<Config> s{{
      Key("hostname", &Config::Hostname),
      Key("app_listen", &Config::AppListen),
      Key("app_wss_listen", &Config::AppWSSListen),
      Key("upstream_listen", &Config::UpstreamListen),
      Key("upstream_hostname", &Config::UpstreamHostname),
      Key("upstream_port", &Config::UpstreamPort),
      Key("admin_listen", &Config::AdminListen),
      Key("data_dir", &Config::DataDir),
      Key("tls_cert_file", &Config::TLSCertFile),
      Key("tls_key_file", &Config::TLSKeyFile),
      Key("hold_seconds", &Config::HoldSeconds),
      Key("register_rate_per_ip", &Config::RegisterRate),
      Key("log_level", &Config::LogLevel),
      Key("sip_log", &Config::SIPLog),
      Key("sip_log_format", &Config::SIPLogFormat),
      Key("register_auth_failures", &Config::RegisterAuthFailures),
      Key("register_auth_failure_window", &Config::RegisterAuthFailureWindow),
      Key("register_ban", &Config::RegisterBan),
      Key("credential_silence_purge", &Config::CredentialSilencePurge),
      Key("delivery_mode", &Config::DeliveryMode),
      Key("managed_refresh_push", &Config::ManagedRefreshPush),
      Key("managed_registration", &Config::ManagedRegistration),
      Key("provisional_timeout", &Config::ProvisionalTimeout),
      Key("push_event_retention_days", &Config::PushEventRetentionDays),
      Key("app_request_rate_per_binding", &Config::AppRequestRate),
      Key("app_request_burst_per_binding", &Config::AppRequestBurst),
      Key("max_held_per_binding", &Config::MaxHeldPerBinding),
      Key("max_held_invites", &Config::MaxHeldInvites),
      Key("call_push_rate_per_binding", &Config::CallPushRate),
      Key("call_push_burst_per_binding", &Config::CallPushBurst),
      Key("push_queue_size", &Config::PushQueueSize),
      Key("push_workers", &Config::PushWorkers),
      Key("refresh_workers", &Config::RefreshWorkers),
      Key("managed_renewals_per_second", &Config::ManagedRenewalsPerSecond),
      Key("max_bindings_per_aor", &Config::MaxBindingsPerAOR),
      Key("app_max_connections", &Config::AppMaxConnections),
      Key("app_handshake_timeout", &Config::AppHandshakeTimeout),
      Key("app_idle_timeout", &Config::AppIdleTimeout),
      yaml::KeyAt<Config>(
          "webpush_hosts", [](auto& c) -> auto& { return c.WebPushHosts.Hosts; }),
  }};
  return s;
}

// The text is stored as it is, without trimming, so " gw " keeps both spaces. The setter holds a
// reference to the field and reports no error itself.
Override setString(std::string env, std::string& field) {
  return {std::move(env), [&field](std::string_view v) {
            field = v;
            return base::Error();
          }};
}

// Splits at commas and trims each piece. Empty pieces are kept, so "a.example,,b.example" gives
// three entries with an empty one in the middle, and validation then refuses that entry instead of
// it vanishing unnoticed.
Override setList(std::string env, std::vector<std::string>& field) {
  return {std::move(env), [&field](std::string_view v) {
            std::vector<std::string> out;
            for (;;) {
              size_t comma = v.find(',');
              out.emplace_back(base::TrimSpace(v.substr(0, comma)));
              // The last piece has no comma after it, and the loop must end before remove_prefix:
              // npos + 1 wraps to 0, which would remove nothing and repeat the same piece forever.
              if (comma == std::string_view::npos) break;
              v.remove_prefix(comma + 1);
            }
            // The list replaces the one from the defaults or the file; it does not add to it.
            field = std::move(out);
            return base::Error();
          }};
}

// Parses the text as the field's type: a decimal integer with an optional sign, a float, a
// boolean of strconv's forms, or a duration.
template <class T>
base::Result<T> parseAs(std::string_view v) {
  if constexpr (std::is_same_v<T, int64_t>) {
    // The base is fixed at 10, so "0x10" is a syntax error and not 16.
    return base::ParseInt(v, 10, 64);
  } else if constexpr (std::is_same_v<T, double>) {
    return base::ParseFloat(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return base::ParseBool(v);
  } else {
    // Durations need a unit, so "15" is refused and "15s" is taken; a bare "0" is accepted.
    return base::ParseDuration(v);
  }
}

// T is deduced from the field, so the declared type in Config decides which texts a variable
// accepts; changing that type changes the parser with it. A text that does not parse leaves the
// field as it was.
template <class T>
Override parsed(std::string env, T& field) {
  return {std::move(env), [&field](std::string_view v) -> base::Error {
            auto r = parseAs<T>(v);
            if (!r) return r.error();
            field = *r;
            return {};
          }};
}

}  // namespace

// The order matters beyond neatness: Load applies the rows from the top and stops at the first one
// that fails, so it decides which of several bad variables is reported.
std::vector<Override> overrides(Config& c) {
  return {
      setString("ZUV_HOSTNAME", c.Hostname),
      setString("ZUV_APP_LISTEN", c.AppListen),
      setString("ZUV_APP_WSS_LISTEN", c.AppWSSListen),
      setString("ZUV_UPSTREAM_LISTEN", c.UpstreamListen),
      setString("ZUV_UPSTREAM_HOSTNAME", c.UpstreamHostname),
      parsed("ZUV_UPSTREAM_PORT", c.UpstreamPort),
      setString("ZUV_ADMIN_LISTEN", c.AdminListen),
      setString("ZUV_DATA_DIR", c.DataDir),
      setString("ZUV_TLS_CERT_FILE", c.TLSCertFile),
      setString("ZUV_TLS_KEY_FILE", c.TLSKeyFile),
      parsed("ZUV_HOLD_SECONDS", c.HoldSeconds),
      parsed("ZUV_REGISTER_RATE_PER_IP", c.RegisterRate),
      setString("ZUV_LOG_LEVEL", c.LogLevel),
      parsed("ZUV_SIP_LOG", c.SIPLog),
      setString("ZUV_SIP_LOG_FORMAT", c.SIPLogFormat),
      parsed("ZUV_REGISTER_AUTH_FAILURES", c.RegisterAuthFailures),
      parsed("ZUV_REGISTER_AUTH_FAILURE_WINDOW", c.RegisterAuthFailureWindow),
      parsed("ZUV_REGISTER_BAN", c.RegisterBan),
      parsed("ZUV_CREDENTIAL_SILENCE_PURGE", c.CredentialSilencePurge),
      setString("ZUV_DELIVERY_MODE", c.DeliveryMode),
      parsed("ZUV_MANAGED_REFRESH_PUSH", c.ManagedRefreshPush),
      setString("ZUV_MANAGED_REGISTRATION", c.ManagedRegistration),
      parsed("ZUV_PROVISIONAL_TIMEOUT", c.ProvisionalTimeout),
      parsed("ZUV_PUSH_EVENT_RETENTION_DAYS", c.PushEventRetentionDays),
      parsed("ZUV_APP_REQUEST_RATE_PER_BINDING", c.AppRequestRate),
      parsed("ZUV_APP_REQUEST_BURST_PER_BINDING", c.AppRequestBurst),
      parsed("ZUV_MAX_HELD_PER_BINDING", c.MaxHeldPerBinding),
      parsed("ZUV_MAX_HELD_INVITES", c.MaxHeldInvites),
      parsed("ZUV_CALL_PUSH_RATE_PER_BINDING", c.CallPushRate),
      parsed("ZUV_CALL_PUSH_BURST_PER_BINDING", c.CallPushBurst),
      parsed("ZUV_PUSH_QUEUE_SIZE", c.PushQueueSize),
      parsed("ZUV_PUSH_WORKERS", c.PushWorkers),
      parsed("ZUV_REFRESH_WORKERS", c.RefreshWorkers),
      parsed("ZUV_MANAGED_RENEWALS_PER_SECOND", c.ManagedRenewalsPerSecond),
      parsed("ZUV_MAX_BINDINGS_PER_AOR", c.MaxBindingsPerAOR),
      parsed("ZUV_APP_MAX_CONNECTIONS", c.AppMaxConnections),
      parsed("ZUV_APP_HANDSHAKE_TIMEOUT", c.AppHandshakeTimeout),
      parsed("ZUV_APP_IDLE_TIMEOUT", c.AppIdleTimeout),
      setList("ZUV_WEBPUSH_HOSTS", c.WebPushHosts.Hosts),
      setString("ZUV_BOOTSTRAP_TOKEN", c.BootstrapToken),
      setString("ZUV_APNS_HOST", c.APNsHost),
      setString("ZUV_FCM_ENDPOINT", c.FCMEndpoint),
      setString("ZUV_PUSH_CA_FILE", c.PushCAFile),
  };
}

// cfg is assigned only at the end, after the whole file has been accepted. An empty error means
// success, also for a file that changed nothing.
base::Error decodeFile(std::string_view path, Config& cfg) {
  auto bytes = base::ReadFile(path);
  if (!bytes) return base::Errorf("config: %w", bytes.error());
  yaml::Reader reader(*bytes);
  auto doc = reader.Next();
  if (!doc) return base::Errorf("config: %s: %w", path, doc.error());
  if (!*doc) return {};  // no document at all: nothing changes
  // Bind into a copy, so a refused file leaves the defaults untouched.
  Config next = cfg;
  if (base::Error err = fileSchema().Decode(**doc, next)) {
    return base::Errorf("config: %s: %w", path, err);
  }
  // A second document and a syntax error after the first one both end here with the same message.
  // A trailing "---" with nothing behind it already counts as a second document.
  auto more = reader.Next();
  if (!more || *more) return base::Errorf("config: %s: the file must hold one YAML document", path);
  cfg = std::move(next);
  return {};
}

// With hold_seconds: 45 in the file and ZUV_HOLD_SECONDS=60 in the environment, the field goes
// from 30 to 45 to 60.
base::Result<Config> Load(std::string_view path, const Getenv& getenv) {
  Config cfg = defaults();
  if (!path.empty()) {
    // A bad file ends the load at once, even when a variable would have replaced the offending
    // value.
    if (base::Error err = decodeFile(path, cfg)) return base::Unexpected(err);
  }
  // The setters write into the local cfg, which outlives the rows: they are gone when the loop
  // ends, before cfg is returned.
  for (const auto& row : overrides(cfg)) {
    std::string v = getenv(row.env);
    // Since an empty variable counts as unset, the environment can replace a value from the file
    // but cannot blank it.
    if (v.empty()) continue;
    if (base::Error err = row.set(v)) {
      return base::Unexpected(base::Errorf("config: %s: %w", row.env, err));
    }
  }
  // Validation waits until all layers are in, so a file value that is out of range does no harm
  // when a variable replaces it with a good one.
  if (base::Error err = cfg.validate()) return base::Unexpected(base::Errorf("config: %w", err));
  return cfg;
}

}  // namespace zuv::server
