// VAPID keys, subjects, Authorization values and subscription URIs.

#include <algorithm>

#include "base/encoding/base64.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "zuv/push/webpush/webpush.h"

namespace zuv::push::webpush {
namespace {

using base::Unexpected;

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

base::Result<Key> checked(base::Result<es256::PrivateKey> k) {
  if (k) return Key{*k};
  const base::Error& e = k.error();
  if (e == es256::ErrNotECDSA) {
    return Unexpected(base::Error::New("webpush: the key is not an ECDSA key"));
  }
  if (e == es256::ErrNotP256) {
    return Unexpected(base::Error::New("webpush: the key is not on the P-256 curve"));
  }
  return Unexpected(base::Errorf("webpush: parse key: %w", e));
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  return out;
}

// A URL host (with ":port" when named) in the form pn::PushService gives: lower case, one
// trailing dot of a name removed, no ":443".
std::string service(std::string_view hostPort) {
  std::string_view host = hostPort, port;
  size_t colon = hostPort.rfind(':');
  if (colon != std::string_view::npos && hostPort.find(']', colon) == std::string_view::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string out = asciiLower(host);
  if (!port.empty() && port != "443") out += ":" + std::string(port);
  return out;
}

}  // namespace

base::Result<std::string> Key::MarshalPKCS8() const {
  auto der = es256::MarshalPKCS8(Private);
  if (!der) return Unexpected(base::Errorf("webpush: encode key: %w", der.error()));
  return der;
}

base::Result<std::string> Key::PEM() const {
  auto der = MarshalPKCS8();
  if (!der) return der;
  return es256::EncodePEM("PRIVATE KEY", bytes(*der));
}

std::array<uint8_t, 65> Key::PublicKey() const { return es256::PublicKey(Private); }

base::Result<Key> GenerateKey() {
  auto k = es256::GenerateKey();
  if (!k) return Unexpected(base::Errorf("webpush: generate key: %w", k.error()));
  return Key{*k};
}

base::Result<Key> ParsePKCS8(std::span<const uint8_t> der) {
  return checked(es256::ParsePKCS8(der));
}

base::Result<Key> ParsePEM(std::span<const uint8_t> pem) {
  auto block = es256::DecodePEM(pem);
  if (!block) return Unexpected(base::Error::New("webpush: the key is not PEM"));
  if (block->Type == "PRIVATE KEY") return ParsePKCS8(bytes(block->Bytes));
  if (block->Type == "EC PRIVATE KEY") return checked(es256::ParseSEC1(bytes(block->Bytes)));
  return Unexpected(base::Errorf("webpush: PEM block %q is not a private key", block->Type));
}

std::string EncodePublicKey(std::span<const uint8_t> pub) {
  return base::base64::RawURLEncoding.EncodeToString(pub);
}

bool ValidSubject(std::string_view subject) {
  for (std::string_view s = subject; !s.empty();) {
    auto d = base::DecodeRune(s);
    if (d.rune <= 0x1f || (d.rune >= 0x7f && d.rune <= 0x9f)) return false;
    s.remove_prefix(std::max<size_t>(d.width, 1));
  }
  if (subject.starts_with("mailto:")) return subject.size() > 7;
  if (!subject.starts_with("https:")) return false;
  auto u = base::http::ParseURL(std::string(subject));
  return u && !u->Host.empty();
}

base::Result<std::string> Signer::Authorization(const Key& key, std::string_view subject,
                                                std::string_view audience) {
  if (!ValidSubject(subject)) {
    return Unexpected(
        base::Error::New("webpush: the VAPID subject must be a mailto: or https: URI"));
  }
  auto u = base::http::ParseURL(std::string(audience));
  if (!u || u->Scheme != "https" || u->Host.empty() || audience != "https://" + u->Host) {
    return Unexpected(base::Error::New("webpush: the audience must be an https origin"));
  }
  auto pubBytes = key.PublicKey();
  std::string pub(pubBytes.begin(), pubBytes.end());
  clock::Time now = clock_->Now();
  std::lock_guard lk(mu_);
  std::erase_if(jwts_, [&](const auto& kv) { return now - kv.second.made >= kTokenReuse; });
  auto k = std::make_pair(pub, std::string(audience));
  auto it = jwts_.find(k);
  if (it != jwts_.end() && it->second.subject == subject) return it->second.auth;
  auto exp =
      std::chrono::floor<std::chrono::seconds>((now.Wall() + kTokenValidity).time_since_epoch());
  auto token = es256::Sign(key.Private, {{"typ", "JWT"}, {"alg", "ES256"}},
                           {{"aud", std::string(audience)},
                            {"exp", static_cast<int64_t>(exp.count())},
                            {"sub", std::string(subject)}});
  if (!token) return Unexpected(base::Errorf("webpush: %w", token.error()));
  std::string auth = "vapid t=" + *token + ", k=" + EncodePublicKey(pubBytes);
  jwts_[k] = cachedJWT{auth, std::string(subject), now};
  return auth;
}

base::Result<subscription> checkSubscription(const pn::WebPushHosts& hosts,
                                             const std::string& uri) {
  if (hosts.Check(uri)) return Unexpected(errHostRefused);
  auto allowed = pn::PushService(uri);
  auto u = base::http::ParseURL(uri);
  if (!u || u->Scheme != "https" || u->Host.empty()) {
    return Unexpected(base::Error::New("webpush: bad subscription URI"));
  }
  // The host libcurl will connect to must be the one the allow-list passed.
  std::string svc = service(u->Host);
  if (!allowed || svc != *allowed) return Unexpected(errHostRefused);
  std::string url = "https://" + u->Host + (u->Path.empty() ? "/" : u->Path);
  if (!u->Query.empty()) url += "?" + u->Query;
  return subscription{url, "https://" + svc};
}

}  // namespace zuv::push::webpush
