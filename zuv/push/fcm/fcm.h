#pragma once

// The FCM sender: one data-only message per push through the Firebase Cloud Messaging
// HTTP v1 API, authorised by an OAuth2 access token that the sender obtains from the app's
// service-account key by the JWT-bearer grant and reuses until it is about to expire.
//
//   auto fcm = fcm::New(client, endpoint, tokenURL, nullptr, clk);   // one per gateway
//   push::Result r = co_await (*fcm)->Send(ctx, creds, target, event);
//
// Token fetches of one service account are shared by the pushes that wait for them, and a
// failed fetch answers for 2 s, so a burst of pushes with a broken key makes at most one
// token request every 2 s. No lock is held across a fetch.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/async/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "zuv/clock/clock.h"
#include "zuv/push/push.h"

namespace zuv::fcm {

inline constexpr std::string_view kDefaultEndpoint = "https://fcm.googleapis.com";
inline constexpr std::string_view kDefaultTokenURL = "https://oauth2.googleapis.com/token";

// The data of a message is over the provider's limit (4096 bytes of JSON).
inline const base::Error errOverLimit = base::Error::New("over the limit");

// How a sender gets an access token for an app's credentials.
using TokenSource = std::function<boost::asio::awaitable<base::Result<std::string>>(
    base::Context, const push::Credentials&)>;

// The "android" member of a message.
struct AndroidConfig {
  std::string Priority{};
  std::string TTL{};
};
// The Android settings of an event at now; "fcm: unknown event %q" for an unknown type.
base::Result<AndroidConfig> androidConfig(const push::Event& e, model::Time now);
// The request body for one registration token.
base::Result<std::string> encodeMessage(std::string_view token, const push::Event& e,
                                        const AndroidConfig& cfg);
// Whether an answer declares the registration token dead.
bool isDead(int status, std::string_view body);

class Sender final : public push::Sender {
 public:
  boost::asio::awaitable<push::Result> Send(base::Context ctx, const push::Credentials& creds,
                                            const push::Target& target,
                                            const push::Event& e) override;

  // The state the token fetches share with the sender (they may outlive a call).
  struct State;

 private:
  friend base::Result<std::shared_ptr<Sender>> New(std::optional<base::http::Client>, std::string,
                                                   std::string, TokenSource,
                                                   std::shared_ptr<clock::Clock>);
  Sender(base::http::Client client, std::string endpoint, TokenSource source,
         std::shared_ptr<clock::Clock> clk, std::shared_ptr<State> st);

  base::http::Client client_;
  std::string endpoint_;
  TokenSource tokenSource_;
  std::shared_ptr<clock::Clock> clock_;
  std::shared_ptr<State> st_;
};

// A sender. No client: its own, with a 10 s time-out and connection health checks (HTTP/2
// or 1.1). The token endpoint is reached through a copy of the client, with a 10 s time-out
// when the client has none. An empty endpoint or token URL: FCM's and Google's; one
// trailing "/" of the endpoint is cut. No source: the sender's own service-account source.
// Fails only when its own client cannot start; clk is required.
base::Result<std::shared_ptr<Sender>> New(std::optional<base::http::Client> client,
                                          std::string endpoint, std::string tokenURL,
                                          TokenSource source, std::shared_ptr<clock::Clock> clk);

// Empty when the service-account key file is usable.
base::Error ValidateServiceAccount(std::span<const uint8_t> json);

}  // namespace zuv::fcm
