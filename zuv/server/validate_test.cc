/*
 * Checks the exact error text of configuration validation and the warnings that do not stop a
 * start. A table of small changes is applied one at a time to a configuration that passes, and the
 * resulting message is compared in full, so wording, order of checks and limits are all pinned.
 * The warnings test instead changes one configuration step by step, so each of its stages builds
 * on the last. Many expected values come from defaults(), and changing a default can therefore
 * break rows that do not mention it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zuv/server/config.h"

namespace zuv::server {
namespace {

using namespace std::chrono_literals;

// The base for the cases here. The first table row changes nothing and expects no error, which
// proves that this configuration passes by itself.
Config valid() {
  Config c = defaults();
  c.Hostname = "gw.example.com";
  return c;
}

TEST(Validate, Messages) {
  struct Case {
    // Gets a fresh configuration and edits it in place.
    std::function<void(Config&)> change;
    std::string err;  // empty: passes
  } cases[] = {
      {[](Config&) {}, ""},
      // The first group that fails decides, whatever is wrong further down.
      {[](Config& c) {
         // Ranges are checked before the log level, so only the first of these two faults is
         // reported.
         c.HoldSeconds = 0;
         c.LogLevel = "x";
       },
       "hold_seconds must be from 1 to 600, got 0"},
      {[](Config& c) {
         // The listener group, which holds the hostname check, comes before the ranges.
         c.Hostname = "";
         c.HoldSeconds = 0;
       },
       "hostname is required"},
      {[](Config& c) { c.AppListen = "0.0.0.0"; },
       "app_listen: address 0.0.0.0: missing port in address"},
      {[](Config& c) { c.AppListen = "0.0.0.0:0"; },
       "app_listen: port must be a number from 1 to 65535, got \"0\""},
      {[](Config& c) { c.AdminListen = "[::1]:http"; },
       "admin_listen: port must be a number from 1 to 65535, got \"http\""},
      {[](Config& c) { c.UpstreamPort = 70000; },
       "upstream_port must be 0 or from 1 to 65535, got 70000"},
      {[](Config& c) { c.AppWSSListen = "0.0.0.0:5061"; },
       "app_wss_listen: port 5061 is already used by app_listen or upstream_listen"},
      {[](Config& c) { c.AppWSSListen = "127.0.0.1:5060"; },
       "app_wss_listen: port 5060 is already used by app_listen or upstream_listen"},
      {[](Config& c) { c.AppWSSListen = "0.0.0.0:8080"; },
       "app_wss_listen: 0.0.0.0:8080 overlaps admin_listen 127.0.0.1:8080"},
      {[](Config& c) { c.AppWSSListen = "127.0.0.1:8080"; },
       "app_wss_listen: 127.0.0.1:8080 overlaps admin_listen 127.0.0.1:8080"},
      {[](Config& c) { c.AppWSSListen = ":8080"; },
       "app_wss_listen: :8080 overlaps admin_listen 127.0.0.1:8080"},
      {[](Config& c) { c.AppWSSListen = "10.0.0.1:8080"; }, ""},
      {[](Config& c) { c.TLSCertFile = "c.pem"; }, "tls_key_file is required with tls_cert_file"},
      {[](Config& c) { c.TLSKeyFile = "k.pem"; }, "tls_cert_file is required with tls_key_file"},
      {[](Config& c) { c.RegisterRate = 2.5; }, ""},
      {[](Config& c) { c.RegisterRate = -1; },
       "register_rate_per_ip must be from 0 to 1000, got -1"},
      {[](Config& c) { c.RegisterRate = std::numeric_limits<double>::quiet_NaN(); },
       "register_rate_per_ip must be from 0 to 1000, got NaN"},
      {[](Config& c) { c.RegisterBan = 0s; }, "register_ban must be from 1s to 24h0m0s, got 0s"},
      {[](Config& c) { c.CredentialSilencePurge = 30min; },
       "credential_silence_purge must be from 1h0m0s to 8760h0m0s, got 30m0s"},
      {[](Config& c) { c.AppHandshakeTimeout = 2min; },
       "app_handshake_timeout must be from 1s to 1m0s, got 2m0s"},
      {[](Config& c) { c.PushQueueSize = 8; }, "push_queue_size must be from 16 to 1000000, got 8"},
      {[](Config& c) { c.LogLevel = "INFO"; },
       "log_level must be debug, info, warn, or error, got \"INFO\""},
      {[](Config& c) {
         // The format is refused even though the SIP log is off.
         c.SIPLog = false;
         c.SIPLogFormat = "xml";
       },
       "sip_log_format must be text or json, got \"xml\""},
      {[](Config& c) { c.DeliveryMode = ""; },
       "delivery_mode must be \"provisional\" or \"always_push\", got \"\""},
      {[](Config& c) { c.ManagedRegistration = "per_app"; },
       "managed_registration must be \"per_user\" or \"per_device\", got \"per_app\""},
      {[](Config& c) { c.ProvisionalTimeout = 50ms; },
       "provisional_timeout must be at least 100ms, got 50ms"},
      {[](Config& c) { c.BootstrapToken = std::string(31, 'x'); },
       "ZUV_BOOTSTRAP_TOKEN must have at least 32 characters, it has 31"},
      {[](Config& c) { c.BootstrapToken = std::string(32, 'x'); }, ""},
      {[](Config& c) { c.APNsHost = "apns.test:0"; },
       "ZUV_APNS_HOST has a bad port, got \"apns.test:0\""},
      {[](Config& c) { c.APNsHost = "apns.test/path"; },
       "ZUV_APNS_HOST must be a host or host:port, got \"apns.test/path\""},
      {[](Config& c) { c.APNsHost = "[::1]:443"; },
       "ZUV_APNS_HOST must be a host or host:port, got \"[::1]:443\""},
      {[](Config& c) { c.APNsHost = "127.0.0.1:8443"; }, ""},
      {[](Config& c) { c.FCMEndpoint = "http://fcm.test"; },
       "ZUV_FCM_ENDPOINT must be an https URL, got \"http://fcm.test\""},
      {[](Config& c) { c.FCMEndpoint = "https:fcm.test"; },
       "ZUV_FCM_ENDPOINT must be an https URL, got \"https:fcm.test\""},
      {[](Config& c) { c.FCMEndpoint = "https://user@/v1"; },
       "ZUV_FCM_ENDPOINT must be an https URL, got \"https://user@/v1\""},
      {[](Config& c) { c.FCMEndpoint = "HTTPS://127.0.0.1:8443/v1"; }, ""},
      {[](Config& c) { c.PushCAFile = "/nonexistent/ca.pem"; },
       "ZUV_PUSH_CA_FILE: stat /nonexistent/ca.pem: no such file or directory"},
      {[](Config& c) {
         // The first entry is valid, so the message must name the second one.
         c.WebPushHosts.Hosts = {"ok.example", "bad host"};
       },
       "webpush_hosts entry \"bad host\" must be a host name, a host name after \"*.\", or an "
       "IP address, with an optional :port"},
      {[](Config& c) { c.WebPushHosts.Hosts = {}; }, ""},
      {[](Config& c) { c.AppIdleTimeout = 10s; },
       "app_idle_timeout must be 0, or from 30s to 24h0m0s, got 10s"},
      {[](Config& c) { c.AppIdleTimeout = -1s; },
       "app_idle_timeout must be 0, or from 30s to 24h0m0s, got -1s"},
      {[](Config& c) { c.ProvisionalTimeout = 30s; },
       "provisional_timeout (30s) must be less than hold_seconds (30s): the hold would end "
       "before the push"},
      {[](Config& c) {
         // The provisional timeout is lowered to 1s so that it stays under the 5s hold; otherwise
         // its relation would fail first and hide the handshake one.
         c.HoldSeconds = 5;
         c.ProvisionalTimeout = 1s;
       },
       "app_handshake_timeout (10s) must be less than hold_seconds (5s): a woken app must "
       "connect within the hold"},
      {[](Config& c) { c.PushQueueSize = 32; },
       "push_workers (64) must be at most push_queue_size (32)"},
      {[](Config& c) {
         // Both values lie within their own ranges, so only the comparison between them can fail.
         c.MaxHeldPerBinding = 20;
         c.MaxHeldInvites = 10;
       },
       "max_held_per_binding (20) must be at most max_held_invites (10)"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Built anew for each row, so no change leaks into the next.
    Config cfg = valid();
    c.change(cfg);
    base::Error err = cfg.validate();
    // Passing rows expect the empty text. The case number counts rows from 0.
    EXPECT_EQ(err.Text(), c.err) << "case " << i;
    ++i;
  }
}

TEST(Validate, WarningsForHostsAndAPlainAdminAPI) {
  Config c = valid();
  EXPECT_TRUE(c.Warnings().empty());
  // The brackets are removed by the split, and ::1 is a loopback address.
  c.AdminListen = "[::1]:8080";
  EXPECT_TRUE(c.Warnings().empty());
  // Accepted by name, without being resolved.
  c.AdminListen = "localhost:8080";
  EXPECT_TRUE(c.Warnings().empty());
  // The space makes this host name invalid.
  c.Hostname = "gw example";
  // An inner hyphen and a single trailing dot are both allowed, so this name must add no warning:
  // two are expected below, not three.
  c.UpstreamHostname = "pbx-side.example.";
  c.AdminListen = "0.0.0.0:8080";
  auto w = c.Warnings();
  // ASSERT stops the test here on a wrong count, before w[0] and w[1] are read.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0],
            "hostname \"gw example\" is not a valid host name or IP address; SIP URIs and the "
            "certificate carry it");
  EXPECT_EQ(w[1],
            "admin_listen 0.0.0.0:8080 is not a loopback address: the admin API is plain HTTP, "
            "so API keys and the bootstrap token would cross the network unencrypted");
  // A bare IPv6 literal counts as a valid host, without brackets.
  c.Hostname = "2001:db8::1";
  // A label may not begin with a hyphen; this is now the only doubtful setting.
  c.UpstreamHostname = "-bad";
  c.AdminListen = "127.0.0.1:8080";
  w = c.Warnings();
  ASSERT_EQ(w.size(), 1u);
  // Only the start is compared; the rest of the text is not pinned here.
  EXPECT_TRUE(w[0].starts_with("upstream_hostname \"-bad\"")) << w[0];
}

}  // namespace
}  // namespace zuv::server
