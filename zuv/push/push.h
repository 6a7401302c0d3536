#pragma once

// What every push passes through: the request (Event), where it goes (Target), the opened
// provider credentials, the outcome (Result), the provider-neutral Sender, the package's
// error values, and the small services the senders and the dispatcher share.
//
//   push::Result r = co_await dispatcher->Send(ctx, binding, {.Type = EventType::kCall});
//   if (r.TokenDead()) ...;                   // mark the binding dead with r.DeadReason()
//   else if (r.Err && r.Retryable()) ...;     // try again later

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/async/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "zuv/clock/clock.h"
#include "zuv/model/model.h"

namespace zuv::push {

// The push is not sent for this platform and event type, or the binding lacks the token.
inline const base::Error ErrSkipped = base::Error::New("push: skipped");
// The Web Push service of a subscription is not allowed, or there is no subscription URI.
inline const base::Error ErrRefused = base::Error::New("push: refused");
// The app's circuit breaker is open, or its web push service has no free slot.
inline const base::Error errAppBackoff = base::Error::New("push: app in backoff");
// The device is throttled; base::Is(deviceBackoff, errAppBackoff) holds.
inline const base::Error deviceBackoff =
    base::Error::Wrap("push: device in backoff", {errAppBackoff});
// The call lane is full, or the dispatcher is stopping or has stopped.
inline const base::Error errQueueFull = base::Error::New("push: queue full");
// The call ended before a worker took the push.
inline const base::Error ErrCallEnded = base::Error::New("push: call ended");
// A worker caught an exception while handling the push.
inline const base::Error errInternal = base::Error::New("push: internal error");

// One push request. FromURI, FromDisplay, ToAOR and CallStr are the caller fields.
struct Event {
  model::EventType Type = model::EventType::kNone;
  std::string CallID{};
  std::string FromURI{};
  std::string FromDisplay{};
  std::string ToAOR{};
  std::string CallStr{};  // the binding's pn-call-str, handed back with call pushes
  model::Time Expires{};  // when the push stops being useful; zero: no limit

  // Expires minus now in whole seconds (cut toward zero), at least 1 s; nullopt for the zero
  // Expires.
  std::optional<std::chrono::seconds> Lifetime(model::Time now) const;
};

// Where a sender pushes.
struct Target {
  bool Sandbox = false;
  std::string BundleID{};
  std::string CallToken{};
  std::string RemoteToken{};
};

// An app's opened provider credentials; held only in memory.
struct Credentials {
  std::string APNsTeamID{};
  std::string APNsKeyID{};
  model::Bytes APNsKeyPEM{};
  std::string FCMProject{};
  model::Bytes FCMServiceAccountJSON{};
  model::Bytes VAPIDPrivateKeyDER{};
  std::string VAPIDSubject{};
};

// Which of a binding's tokens a provider declared dead.
enum class TokenKind : int { TokenNone = 0, TokenCall = 1, TokenRemote = 2 };
// "none", "call", "remote"; any other value "none".
std::string_view String(TokenKind k);

// The outcome of one push. A failed push is still a Result, so the status, the dead token
// and the back-off hints travel with the error.
struct Result {
  int StatusCode = 0;  // the provider's final HTTP status; 0 when no answer was read
  std::string PushType{};
  TokenKind DeadToken = TokenKind::TokenNone;
  std::chrono::nanoseconds RetryAfter{0};
  bool DeviceThrottled = false;
  base::Error Err{};

  bool TokenDead() const { return DeadToken != TokenKind::TokenNone; }
  // "provider <status>": what the registrar stores as a dead binding's reason.
  std::string DeadReason() const;
  // Whether a later attempt may succeed.
  bool Retryable() const;
};

// The provider-neutral send of the APNs, FCM and Web Push senders. Every problem is reported
// in the result's Err, with the other fields filled as far as the provider answered.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual boost::asio::awaitable<Result> Send(base::Context ctx, const Credentials& creds,
                                              const Target& target, const Event& e) = 0;
};

// A failure to get an HTTP answer from a provider; found with base::As<TransportError>. The
// error's text is Err's, and it wraps Err.
struct TransportError {
  base::Error Err;
};
// A TransportError whose Err is "<provider>: <cause>". The HTTP client never puts the URL
// in its errors, so no push token travels in a path into the text.
base::Error NewTransportError(std::string_view provider, const base::Error& cause);

// A Retry-After value as a duration: decimal seconds limited to [0, 86400] (a number past
// the 64-bit range saturates the same way), or an HTTP date (IMF-fixdate, RFC 850 or
// asctime) minus now, or 0 for a past date and anything else.
std::chrono::nanoseconds ParseRetryAfter(std::string_view value, model::Time now);

// The HTTP client settings of provider clients: a 10 s time-out, and health checks that
// close a connection from which no frame has arrived for 30 s and 15 s more (see
// base::http::Options), beside TCP keep-alive on the same intervals. With caFile, TLS trusts
// exactly the roots in it; TLS 1.2 is always the lowest version the client accepts.
base::http::Options NewTransport(std::optional<std::string> caFile = std::nullopt);

// Each caller field longer than its limit in characters (FromDisplay 128, FromURI 256, ToAOR
// 256, CallStr 64) cut to limit-1 characters plus "…".
Event TrimCallerFields(Event e);
bool HasCallerFields(const Event& e);
Event WithoutCallerFields(Event e);

// text with every non-empty CallToken and RemoteToken of the bindings replaced by
// "<redacted>", the longest tokens first.
std::string RedactTokens(std::string_view text, std::span<const model::Binding> bindings);

}  // namespace zuv::push
