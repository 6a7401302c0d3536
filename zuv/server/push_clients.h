#pragma once

// The HTTP clients and senders of the three push providers, as the dispatcher gets them:
// the public services by default, or test doubles named by ZUV_APNS_HOST, ZUV_FCM_ENDPOINT
// and ZUV_PUSH_CA_FILE.

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/http/client.h"
#include "zuv/clock/clock.h"
#include "zuv/push/push.h"
#include "zuv/server/config.h"

namespace zuv::server {

struct PushClientSet {
  // All three absent when no CA file is configured: each sender makes its own.
  std::optional<base::http::Client> apns, fcm, web;
};
// The clients over the system roots plus every certificate of ZUV_PUSH_CA_FILE. Errors:
// "server: ZUV_PUSH_CA_FILE: %w", "server: ZUV_PUSH_CA_FILE holds no PEM certificate".
[[nodiscard]] base::Result<PushClientSet> pushClients(const Config& cfg);

struct PushSenderSet {
  std::shared_ptr<push::Sender> ios, android, web;
};
// The senders: each override given, else the provider's own over pushClients.
[[nodiscard]] base::Result<PushSenderSet> pushSenders(const PushSenderSet& overrides,
                                                      std::shared_ptr<clock::Clock> clk,
                                                      const Config& cfg);

// The FCM token URL of an endpoint: one trailing "/" cut, then "/token"; empty for none.
std::string fcmTokenURL(const std::string& endpoint);

}  // namespace zuv::server
