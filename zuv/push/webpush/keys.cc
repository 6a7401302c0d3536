// VAPID keys, subjects, Authorization values and subscription URIs.

#include <algorithm>

#include "base/encoding/base64.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/sync.h"
#include "zuv/push/webpush/webpush.h"

namespace zuv::push::webpush {
namespace {

using base::Unexpected;

// Makes a view, not a copy, so the string behind s must outlive the returned span.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Shared by both key formats. The two known es256 errors are replaced by fixed texts, while other
// parse errors stay wrapped, so callers can still find the cause with base::Is.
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

// Changes only A to Z, whatever the locale, and leaves bytes of 0x80 and above as they are.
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
  // The last colon starts a port only if no ']' follows it: "[a::b]" is all host, while
  // "[a::b]:8443" splits after the bracket.
  if (colon != std::string_view::npos && hostPort.find(']', colon) == std::string_view::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string out = asciiLower(host);
  // "Host.:443" thus becomes "host", but "host:8443" keeps its port because it names a different
  // origin.
  if (!port.empty() && port != "443") out += ":" + std::string(port);
  return out;
}

}  // namespace

base::Result<std::string> Key::MarshalPKCS8() const {
  auto der = es256::MarshalPKCS8(Private);
  if (!der) return Unexpected(base::Errorf("webpush: encode key: %w", der.error()));
  return der;
}

// Uses the label that ParsePEM routes to ParsePKCS8, so the output can be read back by this
// package.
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

// The block's label picks the decoder, and both decoders end in checked, so callers see the same
// errors for either format. A block with another label, such as a certificate, is refused with
// that label in the message.
base::Result<Key> ParsePEM(std::span<const uint8_t> pem) {
  auto block = es256::DecodePEM(pem);
  if (!block) return Unexpected(base::Error::New("webpush: the key is not PEM"));
  if (block->Type == "PRIVATE KEY") return ParsePKCS8(bytes(block->Bytes));
  if (block->Type == "EC PRIVATE KEY") return checked(es256::ParseSEC1(bytes(block->Bytes)));
  return Unexpected(base::Errorf("webpush: PEM block %q is not a private key", block->Type));
}

// The 65 bytes of a public point give 87 characters: 84 for the first 63 bytes and 3 for the last
// two.
std::string EncodePublicKey(std::span<const uint8_t> pub) {
  return base::base64::RawURLEncoding.EncodeToString(pub);
}

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Needs a character that passed isHex. Setting bit 0x20 lowers a letter, so 'C' becomes 'c' and
// gives 2 + 10 = 12.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Every '%' starts an escape of two hexadecimal digits.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // An escape cut off by the end fails here: for "%4" i + 2 is 2, equal to the size, while "%41"
    // has size 3 and goes on to the digit checks.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// A port part: empty, or ':' and digits.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  // A bare ":" passes, since all_of is true for an empty range.
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The bytes a host may hold as written: letters, digits, the sub-delimiters and a few marks;
// bytes of other scripts pass; '%' only as an escape of a byte at or above 0x80, or "%25".
bool validHostBytes(std::string_view h) {
  static constexpr std::string_view kAllowed = "-_.~!$&'()*+,;=:[]<>\"";
  for (size_t i = 0; i < h.size(); ++i) {
    char c = h[i];
    if (static_cast<unsigned char>(c) >= 0x80 || isAlnum(c)) continue;
    if (c == '%') {
      if (i + 2 >= h.size() || !isHex(h[i + 1]) || !isHex(h[i + 2])) return false;
      // A first digit below 8 means a byte below 0x80: "%41" is refused, "%C3" passes, and "%25"
      // is the one exception.
      if (hexValue(h[i + 1]) < 8 && h.substr(i, 3) != "%25") return false;
      i += 2;
      continue;
    }
    if (kAllowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// '%' is let through by the character loop only so that validEscapes can then check its two
// digits.
bool validUserinfo(std::string_view u) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  for (char c : u) {
    if (!isAlnum(c) && kAllowed.find(c) == std::string_view::npos) return false;
  }
  return validEscapes(u);
}

// Whether an "https:" text reads as a URL with a non-empty host: "//" and an authority
// (user information, a host, a port), then a path, a query and a fragment whose escapes are
// whole. Three slashes leave the authority out, and so the host.
bool httpsWithHost(std::string_view s) {
  // The caller must have checked the "https:" prefix, because it is cut off here by length alone.
  std::string_view rest = s.substr(std::string_view("https:").size());
  // The fragment goes first, since a '?' or '/' after the '#' belongs to it and must not be taken
  // for a query or path.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    if (!validEscapes(rest.substr(hash + 1))) return false;
    rest = rest.substr(0, hash);
  }
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with("//") || rest.starts_with("///")) return false;
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos && !validEscapes(rest.substr(slash))) return false;
  std::string_view host = authority;
  // The last '@' ends the user information, so an earlier one counts as part of it.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (!validUserinfo(authority.substr(0, at))) return false;
    host = authority.substr(at + 1);
  }
  if (host.empty()) return false;
  std::string_view name = host;
  // Colons inside brackets belong to the host, so a port is looked for only after the closing
  // bracket.
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos || !validOptionalPort(host.substr(close + 1))) {
      return false;
    }
    name = host.substr(0, close + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return false;
    name = host.substr(0, colon);
  }
  return validHostBytes(name);
}

}  // namespace

bool ValidSubject(std::string_view subject) {
  for (std::string_view s = subject; !s.empty();) {
    // Decodes whole characters, because a continuation byte can look like a control code: "À" is
    // C3 80, and its second byte alone would fall in the refused range.
    auto d = base::DecodeRune(s);
    if (d.rune <= 0x1f || (d.rune >= 0x7f && d.rune <= 0x9f)) return false;
    // Advancing by at least one byte guarantees that the loop ends.
    s.remove_prefix(std::max<size_t>(d.width, 1));
  }
  if (subject.starts_with("mailto:")) return subject.size() > 7;
  return subject.starts_with("https:") && httpsWithHost(subject);
}

// Checks the subject and audience before touching the cache. The lock then covers lookup, signing
// and storing, so concurrent calls for the same key, audience and subject sign once and share the
// value.
base::Result<std::string> Signer::Authorization(const Key& key, std::string_view subject,
                                                std::string_view audience) {
  if (!ValidSubject(subject)) {
    return Unexpected(
        base::Error::New("webpush: the VAPID subject must be a mailto: or https: URI"));
  }
  auto u = base::http::ParseURL(std::string(audience));
  // Comparing with the rebuilt origin refuses anything extra, even a trailing slash.
  if (!u || u->Scheme != "https" || u->Host.empty() || audience != "https://" + u->Host) {
    return Unexpected(base::Error::New("webpush: the audience must be an https origin"));
  }
  auto pubBytes = key.PublicKey();
  std::string pub(pubBytes.begin(), pubBytes.end());
  clock::Time now = clock_->Now();
  base::MutexLock lk(mu_);
  // Clears old entries of all keys, which keeps the map from growing with audiences no longer
  // used. What survives is under 6 hours old, so a reused 12-hour token still has about 6 hours
  // left.
  std::erase_if(jwts_, [&](const auto& kv) { return now - kv.second.made >= kTokenReuse; });
  auto k = std::make_pair(pub, std::string(audience));
  auto it = jwts_.find(k);
  // The subject is not in the map key: a changed one misses here, and the new token overwrites the
  // old entry below.
  if (it != jwts_.end() && it->second.subject == subject) return it->second.auth;
  auto exp =
      std::chrono::floor<std::chrono::seconds>((now.Wall() + kTokenValidity).time_since_epoch());
  auto token = es256::Sign(key.Private, {{"typ", "JWT"}, {"alg", "ES256"}},
                           {{"aud", std::string(audience)},
                            {"exp", static_cast<int64_t>(exp.count())},
                            {"sub", std::string(subject)}});
  if (!token) return Unexpected(base::Errorf("webpush: %w", token.error()));
  std::string auth = "vapid t=" + *token + ", k=" + EncodePublicKey(pubBytes);
  jwts_[k] = CachedJWT{auth, std::string(subject), now};
  return auth;
}

base::Result<Subscription> checkSubscription(const pn::WebPushHosts& hosts,
                                             const std::string& uri) {
  if (hosts.Check(uri)) return Unexpected(errHostRefused);
  auto allowed = pn::PushService(uri);
  auto u = base::http::ParseURL(uri);
  if (!u || u->Scheme != "https" || u->Host.empty()) {
    return Unexpected(base::Error::New("webpush: bad subscription URI"));
  }
  // The host libcurl will connect to must be the one the allow-list passed.
  std::string svc = service(u->Host);
  // Both readings must agree after normalising, so a URI that two parsers understand differently
  // is refused instead of sent.
  if (!allowed || svc != *allowed) return Unexpected(errHostRefused);
  // An empty path becomes "/", so a query "x=1" without a path gives "/?x=1" after the host.
  std::string url = "https://" + u->Host + (u->Path.empty() ? "/" : u->Path);
  if (!u->Query.empty()) url += "?" + u->Query;
  return Subscription{url, "https://" + svc};
}

}  // namespace zuv::push::webpush
