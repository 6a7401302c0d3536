#pragma once

// The APNs sender: one push to an iOS device through the Apple Push Notification service over
// HTTP/2, authenticated by an ES256 provider token signed with the app's APNs auth key. The
// provider token of each signing identity is reused for 40 minutes.
//
//   auto apns = apns::New(client, "", "", clk);   // the real endpoints
//   push::Result r = co_await apns->Send(ctx, creds, target, event);

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/http/client.h"
#include "base/sync.h"
#include "zuv/clock/clock.h"
#include "zuv/push/push.h"

namespace zuv::push::apns {

inline constexpr std::string_view kProductionHost = "api.push.apple.com";
inline constexpr std::string_view kSandboxHost = "api.sandbox.push.apple.com";

// How long a provider token is used, and how young a rejected one may be and still be kept.
inline constexpr std::chrono::minutes kTokenAge{40};
inline constexpr std::chrono::seconds kRejectGrace{60};

// The payload is over the push type's limit.
inline const base::Error errOverLimit = base::Error::New("over the limit");

// The request of one push (newRequest), before it gets its expiration.
struct Request {
  std::string pushType{};
  std::string topic{};
  std::string priority{};
  size_t sizeLimit = 0;
  std::string deviceToken{};
  std::string payload{};  // the encoded JSON
  std::string expiration{};
};

// The request for one event (newRequest, then encoded): its push type is set also on error.
struct Encoded {
  Request req;
  base::Error err;
};
Encoded encodeRequest(std::string_view bundleID, std::string_view callToken,
                      std::string_view remoteToken, const Event& e);

// "0" without expiry; else the Unix seconds of the later of the expiry and now + 1 s.
std::string expiration(const Event& e, model::Time now);

// Empty when the PEM holds a usable APNs key (a PKCS #8 P-256 ECDSA key).
[[nodiscard]] base::Error ValidateKey(std::span<const uint8_t> pem);

class Sender final : public push::Sender {
 public:
  Sender(base::http::Client client, std::string production, std::string sandbox,
         std::shared_ptr<clock::Clock> clk);

  boost::asio::awaitable<Result> Send(base::Context ctx, const Credentials& creds,
                                      const Target& target, const Event& e) override;

 private:
  struct CachedJWT {
    std::string token;
    clock::Time minted;
  };
  struct Attempt {
    Result res;
    bool renewToken = false;
  };

  base::Result<std::string> jwt(const std::string& cacheKey, const Credentials& creds);
  bool dropRejectedJWT(const std::string& cacheKey, const std::string& token);
  Attempt result(const Request& req, const base::http::Response& resp, TokenKind tokenKind,
                 const std::string& cacheKey, const std::string& token);

  base::http::Client client_;
  std::shared_ptr<clock::Clock> clock_;
  std::string production_;
  std::string sandbox_;
  base::Mutex mu_;  // held while a token is minted (minting awaits nothing)
  std::map<std::string, CachedJWT> jwts_ GUARDED_BY(mu_);
};

// The HTTP client settings of an APNs client: push::NewTransport's, HTTP/2 only (APNs speaks
// nothing else, and a server that offers HTTP/1.1 instead is not APNs).
base::http::Options Transport(std::optional<std::string> caFile = std::nullopt);

// The sender. No client: one of its own over Transport(). An empty host: the real endpoint
// of that environment.
std::shared_ptr<Sender> New(std::optional<base::http::Client> client, std::string production,
                            std::string sandbox, std::shared_ptr<clock::Clock> clk);

}  // namespace zuv::push::apns
