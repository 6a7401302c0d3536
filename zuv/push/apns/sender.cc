// The APNs sender: provider tokens, the HTTP/2 request and the mapping of the answer.

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "base/async/panic.h"
#include "base/encoding/url.h"
#include "base/fmt.h"
#include "base/hash.h"
#include "base/json/parse.h"
#include "base/strings.h"
#include "base/sync.h"
#include "zuv/push/apns/apns.h"
#include "zuv/push/es256/es256.h"

namespace zuv::push::apns {
namespace {

using namespace std::chrono_literals;

// Send gives this limit to the client and result cuts the body to it again. An object cut short
// here no longer parses, so the error then carries the status without a reason.
constexpr size_t kMaxErrorBody = 4096;
constexpr size_t kMaxReason = 64;

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Takes the key in two steps. The PEM label must be exactly "PRIVATE KEY", so an "EC PRIVATE KEY"
// block is refused before its bytes are parsed. A malformed key keeps its cause in the error; any
// other parse failure is reported as the wrong kind of key.
base::Result<es256::PrivateKey> parseKey(std::span<const uint8_t> pem) {
  auto block = es256::DecodePEM(pem);
  if (!block || block->Type != "PRIVATE KEY") {
    return base::Unexpected(base::Error::New("apns: key is not a PEM private key"));
  }
  auto key = es256::ParsePKCS8(bytes(block->Bytes));
  if (!key) {
    if (key.error() == es256::ErrMalformedKey) {
      return base::Unexpected(base::Errorf("apns: parse key: %w", key.error()));
    }
    return base::Unexpected(base::Error::New("apns: key is not a p-256 ecdsa key"));
  }
  return key;
}

// The hash of the PEM is part of the key, so a new key under the same team and key ID gets its own
// token instead of one signed with the old key. Hashing also keeps the private key out of the
// map's keys.
std::string jwtCacheKey(const Credentials& c) {
  std::string_view pem(reinterpret_cast<const char*>(c.APNsKeyPEM.data()), c.APNsKeyPEM.size());
  return c.APNsTeamID + "/" + c.APNsKeyID + "/" + base::HexHash(EVP_sha256(), pem);
}

// The first 64 bytes of the body's "reason", without the invalid UTF-8 that the cut or the
// provider left.
std::string reasonOf(const std::string& body) {
  auto j = base::json::Parse(body);
  if (!j || !j->is_object()) return {};
  auto it = j->find("reason");
  if (it == j->end() || !it->is_string()) return {};
  std::string_view r = it->get_ref<const std::string&>();
  r = r.substr(0, std::min(r.size(), kMaxReason));
  std::string out;
  // A broken byte decodes as U+FFFD with width 1 and is dropped, while a real U+FFFD in the text
  // is three bytes wide and stays. If the cut leaves two bytes of a three-byte character, both go,
  // one per round.
  while (!r.empty()) {
    auto d = base::DecodeRune(r);
    if (!(d.rune == U'\uFFFD' && d.width == 1)) out.append(r.substr(0, d.width));
    r.remove_prefix(d.width);
  }
  return out;
}

}  // namespace

// Runs the same parse as jwt, so a key accepted here does not fail to parse at the first push. An
// empty error means the key is usable.
base::Error ValidateKey(std::span<const uint8_t> pem) {
  auto k = parseKey(pem);
  return k ? base::Error{} : k.error();
}

Sender::Sender(base::http::Client client, std::string production, std::string sandbox,
               std::shared_ptr<clock::Clock> clk)
    : client_(std::move(client)),
      clock_(std::move(clk)),
      production_(production.empty() ? std::string(kProductionHost) : std::move(production)),
      sandbox_(sandbox.empty() ? std::string(kSandboxHost) : std::move(sandbox)) {}

base::http::Options Transport(std::optional<std::string> caFile) {
  base::http::Options o = NewTransport(std::move(caFile));
  // APNs speaks HTTP/2 alone, so a connection that settled on HTTP/1.1 would be of no use.
  o.HTTP2Only = true;
  return o;
}

std::shared_ptr<Sender> New(std::optional<base::http::Client> client, std::string production,
                            std::string sandbox, std::shared_ptr<clock::Clock> clk) {
  if (!client) {
    auto c = base::http::NewClient(Transport());
    // The signature has no way to return an error, so a default client that cannot be built ends
    // in a panic.
    if (!c) base::Panic("apns: http client: " + c.error().Text());
    client = std::move(*c);
  }
  return std::make_shared<Sender>(std::move(*client), std::move(production), std::move(sandbox),
                                  std::move(clk));
}

// Returns the cached token while it is younger than kTokenAge, else signs a new one. The lock is
// held through the signing, so concurrent pushes with the same key share one token instead of each
// minting their own.
base::Result<std::string> Sender::jwt(const std::string& cacheKey, const Credentials& creds) {
  base::MutexLock lk(mu_);
  clock::Time now = clock_->Now();
  auto it = jwts_.find(cacheKey);
  if (it != jwts_.end() && now - it->second.minted < kTokenAge) return it->second.token;
  auto key = parseKey(creds.APNsKeyPEM);
  if (!key) return base::Unexpected(key.error());
  // The claim is in whole Unix seconds, rounded down: 1000.9 becomes 1000, so the token is not
  // dated ahead of this clock.
  auto iat = std::chrono::floor<std::chrono::seconds>(now.Wall().time_since_epoch()).count();
  auto token = es256::Sign(*key, {{"alg", "ES256"}, {"kid", creds.APNsKeyID}},
                           {{"iss", creds.APNsTeamID}, {"iat", iat}});
  if (!token) return base::Unexpected(base::Errorf("apns: %w", token.error()));
  // Each mint also clears out the expired tokens of other keys, so keys no longer in use do not
  // pile up.
  std::erase_if(jwts_, [&](const auto& kv) { return now - kv.second.minted >= kTokenAge; });
  jwts_[cacheKey] = CachedJWT{*token, now};
  return *token;
}

// Tells whether a following jwt call can give a token other than the rejected one. Say two pushes
// were both refused with token T: the first drops T and mints U, and the second finds U in the
// cache, leaves it there and returns true.
bool Sender::dropRejectedJWT(const std::string& cacheKey, const std::string& token) {
  base::MutexLock lk(mu_);
  auto it = jwts_.find(cacheKey);
  if (it == jwts_.end() || it->second.token != token) return true;
  // A token this fresh is kept and the push is not retried: APNs also refuses providers that renew
  // their tokens too often.
  if (clock_->Now() - it->second.minted < kRejectGrace) return false;
  jwts_.erase(it);
  return true;
}

Sender::Attempt Sender::result(const Request& req, const base::http::Response& resp,
                               TokenKind tokenKind, const std::string& cacheKey,
                               const std::string& token) {
  Attempt a;
  a.res.StatusCode = resp.StatusCode;
  a.res.PushType = req.pushType;
  if (resp.StatusCode == 200) return a;
  if (resp.StatusCode == 429) {
    a.res.RetryAfter = ParseRetryAfter(resp.Header("Retry-After"), clock_->Now());
  }
  std::string reason = reasonOf(resp.Body.substr(0, kMaxErrorBody));
  // Status 410 is enough even when the body has no readable reason; the two reasons cover the
  // other statuses. tokenKind tells the caller which of the binding's tokens to give up.
  if (resp.StatusCode == 410 || reason == "Unregistered" || reason == "ExpiredToken") {
    a.res.DeadToken = tokenKind;
  }
  // This reason concerns one device token. Other 429 answers leave the flag unset, and the
  // dispatcher then throttles the whole app instead of the device.
  if (resp.StatusCode == 429 && reason == "TooManyRequests") a.res.DeviceThrottled = true;
  if (reason == "ExpiredProviderToken" || reason == "InvalidProviderToken") {
    // The drop comes first in the condition, so the rejected token leaves the cache whatever the
    // status, while the resend needs a 403 as well.
    if (dropRejectedJWT(cacheKey, token) && resp.StatusCode == 403) a.renewToken = true;
  }
  a.res.Err = reason.empty() ? base::Errorf("apns: %d", resp.StatusCode)
                             : base::Errorf("apns: %d %s", resp.StatusCode, reason);
  return a;
}

boost::asio::awaitable<Result> Sender::Send(base::Context ctx, const Credentials& creds,
                                            const Target& target, const Event& event) {
  Event e = TrimCallerFields(event);
  Encoded enc = encodeRequest(target.BundleID, target.CallToken, target.RemoteToken, e);
  // A payload over the limit gets a second try without the caller fields, provided there are some
  // to remove. Other encoding errors are returned as they are.
  if (base::Is(enc.err, errOverLimit) && HasCallerFields(e)) {
    enc = encodeRequest(target.BundleID, target.CallToken, target.RemoteToken,
                        WithoutCallerFields(e));
  }
  if (enc.err) co_return Result{.PushType = enc.req.pushType, .Err = enc.err};
  Request& req = enc.req;

  std::string cacheKey = jwtCacheKey(creds);
  auto token = jwt(cacheKey, creds);
  if (!token) co_return Result{.PushType = req.pushType, .Err = token.error()};

  const std::string& host = target.Sandbox ? sandbox_ : production_;
  req.expiration = expiration(e, clock_->Now());
  // The encoder chose the device token, so its kind is found by comparison. If both tokens are
  // equal, it counts as the call token.
  TokenKind kind =
      req.deviceToken == target.CallToken ? TokenKind::TokenCall : TokenKind::TokenRemote;
  std::string url = "https://" + host + "/3/device/" + base::PathEscape(req.deviceToken);
  if (!base::http::ParseURL(url)) {
    co_return Result{.PushType = req.pushType,
                     .Err = base::Error::New("apns: invalid request url")};
  }

  // At most two rounds. A 403 with ExpiredProviderToken in round 0 can lead to a new token and one
  // resend; the answer of round 1 is returned even if it asks for another renewal.
  for (int round = 0;; ++round) {
    // Built anew in each round, because Do takes the request by move and the token may have
    // changed.
    base::http::Request hr{
        .Method = "POST",
        .URL = url,
        .Headers = {{"authorization", "bearer " + *token},
                    {"content-type", "application/json"},
                    {"apns-push-type", req.pushType},
                    {"apns-topic", req.topic},
                    {"apns-priority", req.priority},
                    {"apns-expiration", req.expiration}},
        .Body = req.payload,
        .MaxBodyBytes = kMaxErrorBody,
    };
    auto resp = co_await client_.Do(ctx, std::move(hr));
    if (!resp) {
      co_return Result{.PushType = req.pushType, .Err = NewTransportError("apns", resp.error())};
    }
    Attempt a = result(req, *resp, kind, cacheKey, *token);
    if (!a.renewToken || round > 0) co_return a.res;
    token = jwt(cacheKey, creds);
    if (!token) co_return Result{.PushType = req.pushType, .Err = token.error()};
  }
}

}  // namespace zuv::push::apns
