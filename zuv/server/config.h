#pragma once

// The gateway's configuration: built-in defaults, then an optional YAML file, then the ZUV_*
// environment variables, validated as a whole into one record that the assembly copies into
// every component. Nothing reads the file or the environment afterwards.
//
//   auto cfg = server::Load("config.yaml", getenv);   // "" for no file
//   if (!cfg) ...   // "config: hostname is required", "config: ZUV_HOLD_SECONDS: ...", ...

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log/log.h"
#include "zuv/pn/pn.h"

namespace zuv::server {

// Looks up an environment variable; "" means unset.
using Getenv = std::function<std::string(std::string_view)>;

struct Config {
  std::string Hostname;
  std::string AppListen;
  std::string AppWSSListen;
  std::string UpstreamListen;
  std::string UpstreamHostname;
  int64_t UpstreamPort = 0;
  std::string AdminListen;
  std::string DataDir;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  int64_t HoldSeconds = 0;
  double RegisterRate = 0;
  std::string LogLevel;
  bool SIPLog = false;
  std::string SIPLogFormat;
  int64_t RegisterAuthFailures = 0;
  std::chrono::nanoseconds RegisterAuthFailureWindow{0};
  std::chrono::nanoseconds RegisterBan{0};
  std::chrono::nanoseconds CredentialSilencePurge{0};
  std::string DeliveryMode;
  bool ManagedRefreshPush = false;
  std::string ManagedRegistration;
  std::chrono::nanoseconds ProvisionalTimeout{0};
  int64_t PushEventRetentionDays = 0;
  double AppRequestRate = 0;
  int64_t AppRequestBurst = 0;
  int64_t MaxHeldPerBinding = 0;
  int64_t MaxHeldInvites = 0;
  int64_t CallPushRate = 0;
  int64_t CallPushBurst = 0;
  int64_t PushQueueSize = 0;
  int64_t PushWorkers = 0;
  int64_t RefreshWorkers = 0;
  int64_t ManagedRenewalsPerSecond = 0;
  int64_t MaxBindingsPerAOR = 0;
  int64_t AppMaxConnections = 0;
  std::chrono::nanoseconds AppHandshakeTimeout{0};
  std::chrono::nanoseconds AppIdleTimeout{0};
  pn::WebPushHosts WebPushHosts;
  // Only from the environment.
  std::string BootstrapToken;
  std::string APNsHost;
  std::string FCMEndpoint;
  std::string PushCAFile;

  // log_level as the logger's level; meaningful after validation.
  base::log::Level Level() const;

  // The checks run by Load, in their fixed order; the first failure, unwrapped.
  [[nodiscard]] base::Error validate() const;

  // Settings that pass validation but deserve a word at start, one sentence each: a
  // hostname or upstream_hostname that is no valid host (it goes into SIP URIs, Warning
  // headers and the certificate), and an admin_listen that is not a loopback address (the
  // admin API is plain HTTP).
  std::vector<std::string> Warnings() const;

  bool operator==(const Config&) const;
};

// Defaults, then the file at path (none when empty), then the environment, then validation.
// Errors: "config: %w" (reading the file), "config: %s: %w" (its YAML, with the path),
// "config: %s: the file must hold one YAML document", "config: %s: %w" (a variable that does
// not parse, with its name), "config: %w" (validation).
[[nodiscard]] base::Result<Config> Load(std::string_view path, const Getenv& getenv);

// The record of defaults, and the default web push hosts within it.
Config defaults();
std::vector<std::string> defaultWebPushHosts();

// Reads the YAML file into cfg, which holds the defaults; absent keys keep them.
[[nodiscard]] base::Error decodeFile(std::string_view path, Config& cfg);

// One row of the environment table: the variable and the parser that sets its field.
struct Override {
  std::string env;
  std::function<base::Error(std::string_view)> set;
};
// The 43 rows bound to cfg (which must outlive them), in field order.
std::vector<Override> overrides(Config& cfg);

}  // namespace zuv::server
