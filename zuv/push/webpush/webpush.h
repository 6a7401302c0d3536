#pragma once

// The Web Push sender (RFC 8030) with VAPID (RFC 8292): an empty message that wakes a browser
// app, authorised by a short-lived ES256 token signed with the app's VAPID key. Nothing else
// is sent, so no message encryption is needed: the woken app registers again. The package
// also owns the VAPID keys.
//
//   auto web = webpush::New(client, pn::WebPushHosts{cfg.WebPushHosts}, clk);
//   push::Result r = co_await web->Send(ctx, creds, {.CallToken = subscriptionURI}, event);

#include <array>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/fmt.h"
#include "base/http/client.h"
#include "base/sync.h"
#include "zuv/clock/clock.h"
#include "zuv/pn/pn.h"
#include "zuv/push/es256/es256.h"
#include "zuv/push/push.h"

namespace zuv::push::webpush {

// The push service of a subscription is not on the allow-list.
inline const base::Error errHostRefused =
    base::Errorf("webpush: push service host not allowed: %w", ErrRefused);

// How long a VAPID token is reused, and how long it is valid.
inline constexpr std::chrono::hours kTokenReuse{6};
inline constexpr std::chrono::hours kTokenValidity{12};

// A VAPID key: always a P-256 ECDSA private key.
struct Key {
  es256::PrivateKey Private;

  // DER PKCS #8; "webpush: encode key: %w".
  [[nodiscard]] base::Result<std::string> MarshalPKCS8() const;
  // One "PRIVATE KEY" PEM block holding MarshalPKCS8.
  [[nodiscard]] base::Result<std::string> PEM() const;
  // The uncompressed public point, the browser's applicationServerKey.
  std::array<uint8_t, 65> PublicKey() const;
};

[[nodiscard]] base::Result<Key> GenerateKey();
[[nodiscard]] base::Result<Key> ParsePKCS8(std::span<const uint8_t> der);
// The first PEM block: "PRIVATE KEY" (PKCS #8) or "EC PRIVATE KEY" (SEC 1).
[[nodiscard]] base::Result<Key> ParsePEM(std::span<const uint8_t> pem);
// Unpadded base64url of the public key bytes.
std::string EncodePublicKey(std::span<const uint8_t> pub);
// No control character, and "mailto:" with more after it, or an https URL with a host.
bool ValidSubject(std::string_view subject);

// The VAPID Authorization values, each reused for up to 6 hours per (key, audience).
class Signer {
 public:
  explicit Signer(std::shared_ptr<clock::Clock> clk) : clock_(std::move(clk)) {}
  // "vapid t=<token>, k=<public key>".
  [[nodiscard]] base::Result<std::string> Authorization(const Key& key, std::string_view subject,
                                                        std::string_view audience);

 private:
  struct CachedJWT {
    std::string auth;
    std::string subject;
    clock::Time made;
  };
  std::shared_ptr<clock::Clock> clock_;
  base::Mutex mu_;  // held while a token is signed (signing awaits nothing)
  std::map<std::pair<std::string, std::string>, CachedJWT> jwts_ GUARDED_BY(mu_);
};

// A subscription URI as it is sent: the URL rebuilt from the parts libcurl reads (the reader
// that connects), and the VAPID audience, its origin without the default port.
struct Subscription {
  std::string url;
  std::string audience;
};
// Refuses (errHostRefused) a URI that the allow-list refuses or that libcurl reads with
// another host than the allow-list did; "webpush: bad subscription URI" when libcurl cannot
// read it.
[[nodiscard]] base::Result<Subscription> checkSubscription(const pn::WebPushHosts& hosts,
                                                           const std::string& uri);

class Sender final : public push::Sender {
 public:
  Sender(base::http::Client client, pn::WebPushHosts hosts, std::shared_ptr<clock::Clock> clk);
  // The target's CallToken is the subscription URI.
  boost::asio::awaitable<Result> Send(base::Context ctx, const Credentials& creds,
                                      const Target& target, const Event& e) override;

 private:
  base::http::Client client_;  // never follows redirects
  pn::WebPushHosts hosts_;
  Signer signer_;
  std::shared_ptr<clock::Clock> clock_;
};

// No client: one of its own with a 10 s time-out over push::NewTransport().
std::shared_ptr<Sender> New(std::optional<base::http::Client> client, pn::WebPushHosts hosts,
                            std::shared_ptr<clock::Clock> clk);

}  // namespace zuv::push::webpush
