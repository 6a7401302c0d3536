// Validation of the assembled configuration: eleven groups of checks in a fixed order, the
// first failure reported.

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <functional>

#include "base/fmt.h"
#include "base/netip/hostport.h"
#include "base/netip/netip.h"
#include "base/oserror.h"
#include "base/strconv.h"
#include "zuv/server/config.h"

namespace zuv::server {

namespace {

using namespace std::chrono_literals;
using Check = std::function<base::Error()>;

// Runs the checks in list order and stops at the first one that returns a set error; those after
// it are not run.
base::Error firstError(const std::vector<Check>& checks) {
  for (const auto& c : checks) {
    if (base::Error err = c()) return err;
  }
  return {};
}

// A decimal port from 1 to 65535, digits only.
std::optional<int> decimalPort(std::string_view s) {
  // Five characters at most keep v at or below 99999, so it cannot overflow before the range
  // check. Leading zeros count towards the length: "00080" gives 80, but "000080" is refused.
  if (s.empty() || s.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return v;
}

// Both kinds of failure carry the setting's name: an address that does not split keeps the
// splitter's error wrapped behind it, and a port that is not a number in range is quoted as
// written.
base::Result<int> listenPort(std::string_view name, std::string_view address) {
  auto hp = base::SplitHostPort(address);
  if (!hp) return base::Unexpected(base::Errorf("%s: %w", name, hp.error()));
  auto port = decimalPort(hp->port);
  if (!port) {
    return base::Unexpected(
        base::Errorf("%s: port must be a number from 1 to 65535, got %q", name, hp->port));
  }
  return *port;
}

// Empty, or an unspecified IP address: every interface.
bool wildcard(std::string_view host) {
  // An address such as ":8080" splits into an empty host.
  if (host.empty()) return true;
  auto a = base::netip::ParseAddr(host);
  return a && a->IsUnspecified();
}

// Tells whether two listen addresses can claim the same interface. Only hosts are compared, as
// text, so the caller must already know that the ports are equal. A wildcard on either side
// overlaps with whatever the other names.
bool sameAddress(std::string_view a, std::string_view b) {
  auto ha = base::SplitHostPort(a);
  auto hb = base::SplitHostPort(b);
  std::string x = ha ? ha->host : std::string(a);
  std::string y = hb ? hb->host : std::string(b);
  return x == y || wildcard(x) || wildcard(y);
}

// V is named at each call, so the field and both bounds convert to one type before they are
// compared. The check captures copies, but name is only a view, so its text must outlive the
// check; the callers pass literals.
template <class V>
Check inRange(std::string_view name, V value, V lo, V hi) {
  return [=]() -> base::Error {
    if (value >= lo && value <= hi) return {};  // false for NaN
    return base::Errorf("%s must be from %v to %v, got %v", name, lo, hi, value);
  };
}

base::Error validateListeners(const Config& c) {
  if (c.Hostname.empty()) return base::Error::New("hostname is required");
  auto app = listenPort("app_listen", c.AppListen);
  if (!app) return app.error();
  auto upstream = listenPort("upstream_listen", c.UpstreamListen);
  if (!upstream) return upstream.error();
  auto admin = listenPort("admin_listen", c.AdminListen);
  if (!admin) return admin.error();
  // Stays 0 when there is no WSS listener; the port comparisons below are skipped under the same
  // condition.
  int wss = 0;
  if (!c.AppWSSListen.empty()) {
    auto p = listenPort("app_wss_listen", c.AppWSSListen);
    if (!p) return p.error();
    wss = *p;
  }
  if (c.UpstreamPort != 0 && (c.UpstreamPort < 1 || c.UpstreamPort > 65535)) {
    return base::Errorf("upstream_port must be 0 or from 1 to 65535, got %d", c.UpstreamPort);
  }
  if (!c.AppWSSListen.empty()) {
    if (wss == *app || wss == *upstream) {
      return base::Errorf(
          "app_wss_listen: port %d is already used by app_listen or upstream_listen", wss);
    }
    if (wss == *admin && sameAddress(c.AppWSSListen, c.AdminListen)) {
      return base::Errorf("app_wss_listen: %s overlaps admin_listen %s", c.AppWSSListen,
                          c.AdminListen);
    }
  }
  return {};
}

// The two files are accepted together or not at all; with both empty the check passes. Only the
// settings are looked at, not the files themselves.
base::Error validateTLS(const Config& c) {
  if (!c.TLSCertFile.empty() && c.TLSKeyFile.empty()) {
    return base::Error::New("tls_key_file is required with tls_cert_file");
  }
  if (!c.TLSKeyFile.empty() && c.TLSCertFile.empty()) {
    return base::Error::New("tls_cert_file is required with tls_key_file");
  }
  return {};
}

base::Error validateRanges(const Config& c) {
  using I = int64_t;
  using D = std::chrono::nanoseconds;
  // Both bounds are inclusive, and the order of the list decides which setting is reported when
  // several are out of range. Durations are compared as nanoseconds, whatever unit the bound is
  // written in.
  return firstError({
      inRange<I>("hold_seconds", c.HoldSeconds, 1, 600),
      inRange<double>("register_rate_per_ip", c.RegisterRate, 0, 1000),
      inRange<I>("register_auth_failures", c.RegisterAuthFailures, 0, 1000),
      inRange<D>("register_auth_failure_window", c.RegisterAuthFailureWindow, 1s, 24h),
      inRange<D>("register_ban", c.RegisterBan, 1s, 24h),
      inRange<D>("credential_silence_purge", c.CredentialSilencePurge, 1h, 8760h),
      inRange<double>("app_request_rate_per_binding", c.AppRequestRate, 0, 1000),
      inRange<I>("app_request_burst_per_binding", c.AppRequestBurst, 1, 10000),
      inRange<I>("max_held_per_binding", c.MaxHeldPerBinding, 1, 1000),
      inRange<I>("max_held_invites", c.MaxHeldInvites, 1, 1000000),
      inRange<I>("call_push_rate_per_binding", c.CallPushRate, 0, 600),
      inRange<I>("call_push_burst_per_binding", c.CallPushBurst, 1, 100),
      inRange<I>("push_queue_size", c.PushQueueSize, 16, 1000000),
      inRange<I>("push_workers", c.PushWorkers, 1, 4096),
      inRange<I>("refresh_workers", c.RefreshWorkers, 1, 4096),
      inRange<I>("managed_renewals_per_second", c.ManagedRenewalsPerSecond, 1, 10000),
      inRange<I>("max_bindings_per_aor", c.MaxBindingsPerAOR, 1, 1000),
      inRange<I>("push_event_retention_days", c.PushEventRetentionDays, 0, 36500),
      inRange<I>("app_max_connections", c.AppMaxConnections, 1, 10000000),
      inRange<D>("app_handshake_timeout", c.AppHandshakeTimeout, 1s, 1min),
  });
}

base::Error validateLogLevel(const Config& c) {
  const auto& l = c.LogLevel;
  // The comparison is exact, so "INFO" is refused.
  if (l == "debug" || l == "info" || l == "warn" || l == "error") return {};
  return base::Errorf("log_level must be debug, info, warn, or error, got %q", l);
}

base::Error validateSIPLogFormat(const Config& c) {
  // Checked even when SIPLog is off, so a bad format does not stay hidden until the log is turned
  // on.
  if (c.SIPLogFormat == "text" || c.SIPLogFormat == "json") return {};
  return base::Errorf("sip_log_format must be text or json, got %q", c.SIPLogFormat);
}

base::Error validateDelivery(const Config& c) {
  if (c.DeliveryMode != "provisional" && c.DeliveryMode != "always_push") {
    return base::Errorf("delivery_mode must be %q or %q, got %q", "provisional", "always_push",
                        c.DeliveryMode);
  }
  if (c.ManagedRegistration != "per_user" && c.ManagedRegistration != "per_device") {
    return base::Errorf("managed_registration must be %q or %q, got %q", "per_user", "per_device",
                        c.ManagedRegistration);
  }
  // Only the lower bound is set here; the upper one depends on hold_seconds and is checked in
  // validateRelations.
  if (c.ProvisionalTimeout < 100ms) {
    return base::Errorf("provisional_timeout must be at least %v, got %v",
                        std::chrono::nanoseconds(100ms), c.ProvisionalTimeout);
  }
  return {};
}

base::Error validateBootstrapToken(const Config& c) {
  // An empty token passes. Otherwise 31 bytes fail and 32 pass; the message reports the length,
  // not the token.
  if (c.BootstrapToken.empty() || c.BootstrapToken.size() >= 32) return {};
  return base::Errorf("ZUV_BOOTSTRAP_TOKEN must have at least %d characters, it has %d", 32,
                      c.BootstrapToken.size());
}

// An https URL with a host, read as a URL reader splits it: scheme "://" authority.
bool httpsURL(std::string_view u) {
  for (char ch : u) {
    // The unsigned cast keeps bytes from 0x80 up out of the control range; as negative chars they
    // would compare below 0x20.
    if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f) return false;
  }
  size_t colon = u.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(u.substr(0, colon));
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme != "https") return false;
  std::string_view rest = u.substr(colon + 1);
  // Refuses forms without an authority, such as "https:fcm.test".
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  // Without a path, query or fragment the search gives npos, and substr then takes all of the
  // rest.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  // Colons inside brackets belong to the address, so a port is looked for only after the ']'.
  // "[::1]:8443" gives the host "::1" and the port "8443"; a lone ':' after the bracket is
  // accepted as no port.
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() &&
        !(after[0] == ':' && (after.size() == 1 || decimalPort(after.substr(1))))) {
      return false;
    }
    host = authority.substr(1, close - 1);
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    // "fcm.test:8443" is split at its last colon. An empty port, as in "fcm.test:", is accepted.
    std::string_view port = authority.substr(c + 1);
    if (!port.empty() && !decimalPort(port)) return false;
    host = authority.substr(0, c);
  }
  return !host.empty();
}

base::Error validatePushOverrides(const Config& c) {
  if (!c.APNsHost.empty()) {
    std::string host = c.APNsHost;
    std::optional<std::string> port;
    // A value that does not split, such as a bare "apns.test", is kept whole as the host and no
    // port is checked.
    if (auto hp = base::SplitHostPort(c.APNsHost)) {
      host = hp->host;
      port = hp->port;
    }
    // Since ':' is in the set, a host that is an IPv6 literal is refused even when the split
    // succeeds: "[::1]:443" gives "::1". It also stops values that failed to split because they
    // hold stray colons.
    if (host.empty() || host.find_first_of("/:@?#") != std::string::npos) {
      return base::Errorf("ZUV_APNS_HOST must be a host or host:port, got %q", c.APNsHost);
    }
    if (port && !decimalPort(*port)) {
      return base::Errorf("ZUV_APNS_HOST has a bad port, got %q", c.APNsHost);
    }
  }
  if (!c.FCMEndpoint.empty() && !httpsURL(c.FCMEndpoint)) {
    return base::Errorf("ZUV_FCM_ENDPOINT must be an https URL, got %q", c.FCMEndpoint);
  }
  if (!c.PushCAFile.empty()) {
    struct stat st {};
    // Checks that the path can be examined; the contents are not read here.
    if (::stat(c.PushCAFile.c_str(), &st) != 0) {
      return base::Errorf("ZUV_PUSH_CA_FILE: %w", base::NewPathError("stat", c.PushCAFile, errno));
    }
  }
  return {};
}

base::Error validateWebPushHosts(const Config& c) {
  for (const auto& h : c.WebPushHosts.Hosts) {
    if (!pn::ValidWebPushHost(h)) {
      return base::Errorf(
          "webpush_hosts entry %q must be a host name, a host name after \"*.\", or an IP "
          "address, with an optional :port",
          h);
    }
  }
  return {};
}

base::Error validateAppIdle(const Config& c) {
  auto d = c.AppIdleTimeout;
  // Zero is accepted apart from the range. A negative value matches neither side and is refused.
  if (d == 0s || (d >= 30s && d <= 24h)) return {};
  return base::Errorf("app_idle_timeout must be 0, or from %v to %v, got %v",
                      std::chrono::nanoseconds(30s), std::chrono::nanoseconds(24h), d);
}

// Compares settings with each other, and runs last so that each of them has already passed its own
// check. Hold_seconds, for one, is known to lie between 1 and 600 when it is turned into
// nanoseconds.
base::Error validateRelations(const Config& c) {
  std::chrono::nanoseconds hold = std::chrono::seconds(c.HoldSeconds);
  // Equality is refused: a 30s timeout with a 30s hold leaves no time between the two.
  if (c.ProvisionalTimeout >= hold) {
    return base::Errorf(
        "provisional_timeout (%v) must be less than hold_seconds (%v): the hold would end "
        "before the push",
        c.ProvisionalTimeout, hold);
  }
  if (c.AppHandshakeTimeout >= hold) {
    return base::Errorf(
        "app_handshake_timeout (%v) must be less than hold_seconds (%v): a woken app must "
        "connect within the hold",
        c.AppHandshakeTimeout, hold);
  }
  // Unlike the timeouts above, equal values pass here and in the next check.
  if (c.PushWorkers > c.PushQueueSize) {
    return base::Errorf("push_workers (%d) must be at most push_queue_size (%d)", c.PushWorkers,
                        c.PushQueueSize);
  }
  if (c.MaxHeldPerBinding > c.MaxHeldInvites) {
    return base::Errorf("max_held_per_binding (%d) must be at most max_held_invites (%d)",
                        c.MaxHeldPerBinding, c.MaxHeldInvites);
  }
  return {};
}

// A host name of letters, digits and inner hyphens in dot-separated labels (one trailing
// dot allowed), or an IP literal.
bool validHost(std::string_view h) {
  // Tried first because an IPv6 literal holds colons, which the label check below refuses.
  if (base::netip::ParseAddr(h)) return true;
  // Only one dot is dropped: "a.." becomes "a.", whose last label is empty and fails.
  if (h.ends_with('.')) h.remove_suffix(1);
  if (h.empty() || h.size() > 253) return false;
  for (;;) {
    size_t dot = h.find('.');
    // For the last label dot is npos and substr takes what remains, so that label is checked too
    // before the loop returns.
    std::string_view label = h.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char ch : label) {
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    h.remove_prefix(dot + 1);
  }
}

}  // namespace

// The order of the groups is visible to users, as only the first failure comes back: an empty
// hostname hides a bad hold_seconds. Keep validateRelations last, since it compares values that
// the earlier groups have checked.
base::Error Config::validate() const {
  for (auto group :
       {validateListeners, validateTLS, validateRanges, validateLogLevel, validateSIPLogFormat,
        validateDelivery, validateBootstrapToken, validatePushOverrides, validateWebPushHosts,
        validateAppIdle, validateRelations}) {
    if (base::Error err = group(*this)) return err;
  }
  return {};
}

// Collects what looks doubtful without refusing it; validate() does not call it. Unlike
// validate(), it does not stop at the first finding.
std::vector<std::string> Config::Warnings() const {
  std::vector<std::string> out;
  if (!validHost(Hostname)) {
    out.push_back(base::Sprintf(
        "hostname %q is not a valid host name or IP address; SIP URIs and the certificate "
        "carry it",
        Hostname));
  }
  if (!UpstreamHostname.empty() && !validHost(UpstreamHostname)) {
    out.push_back(base::Sprintf(
        "upstream_hostname %q is not a valid host name or IP address; SIP URIs toward PBXs "
        "carry it",
        UpstreamHostname));
  }
  // An address that does not split gives no warning here, as validate() already refuses it.
  // "localhost" is let through by name because ParseAddr reads only literals; an empty host, as in
  // ":8080", does not parse and is warned about.
  if (auto hp = base::SplitHostPort(AdminListen); hp && hp->host != "localhost") {
    auto a = base::netip::ParseAddr(hp->host);
    if (!a || !a->IsLoopback()) {
      out.push_back(base::Sprintf(
          "admin_listen %s is not a loopback address: the admin API is plain HTTP, so API keys "
          "and the bootstrap token would cross the network unencrypted",
          AdminListen));
    }
  }
  return out;
}

}  // namespace zuv::server
