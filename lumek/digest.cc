/*
 * Turns a Digest challenge into the credentials header that answers it. parseDigestChallenge
 * checks the scheme, splits the parameters and keeps the ones the computation needs. computeDigest
 * then picks the hash and the quality of protection, derives the response and returns it with the
 * fields to send back, which DigestAnswer::String writes out. No state is kept between calls, so
 * each answer depends only on its arguments and, when no cnonce is given, on fresh random bytes.
 */
#include "lumek/digest.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include "base/fmt.h"
#include "base/hash.h"
#include "base/random.h"
#include "lumek/sip/text.h"

namespace lumek {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The name=value pairs of an auth-param list; quoted values unquoted.
std::vector<std::pair<std::string, std::string>> params(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
    size_t eq = s.find('=', i);
    // With no further '=', parsing stops and the pairs found so far are kept.
    if (eq == std::string_view::npos) break;
    std::string name = sip::ASCIIToLower(trim(s.substr(i, eq - i)));
    i = eq + 1;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        // A backslash makes the next character literal, so a\"b is read as a"b and the quote does
        // not end the value. A backslash at the very end of the input is kept as it is.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value.push_back(s[i++]);
      }
      // If the quote was never closed, i ends one past the size; the outer loop's test still stops
      // there.
      ++i;  // the closing quote
    } else {
      // An unquoted value runs to the next comma, which is left for the skipping loop at the top.
      size_t end = s.find(',', i);
      if (end == std::string_view::npos) end = s.size();
      value = std::string(trim(s.substr(i, end - i)));
      i = end;
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// Matches upper-case names without the "-SESS" suffix, so the caller normalizes first. The result
// points to an object owned by OpenSSL and must not be freed; nullptr means unsupported.
const EVP_MD* digestOf(std::string_view alg) {
  if (alg == "MD5") return EVP_md5();
  if (alg == "SHA-256") return EVP_sha256();
  if (alg == "SHA-512-256") return EVP_sha512_256();
  if (alg == "SHA-512") return EVP_sha512();
  return nullptr;
}

// Escapes what params unescapes, so a realm or nonce holding a quote is returned to the server
// unchanged.
std::string quoted(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

base::Result<DigestChallenge> parseDigestChallenge(std::string_view value) {
  value = trim(value);
  // Seven characters are the scheme plus one separator, which also makes value[6] valid to read. A
  // bare "Digest " is trimmed to six and refused.
  if (value.size() < 7 || !sip::asciiEqualFold(value.substr(0, 6), "digest") ||
      (value[6] != ' ' && value[6] != '\t')) {
    return base::Unexpected(base::Error::New("digest: challenge is not of the Digest scheme"));
  }
  DigestChallenge c;
  // Names arrive in lower case. Unknown ones are ignored, and of a repeated one the last value
  // wins, except that qop items accumulate.
  for (auto& [k, v] : params(value.substr(7))) {
    if (k == "realm") {
      c.realm = v;
    } else if (k == "nonce") {
      c.nonce = v;
    } else if (k == "opaque") {
      c.opaque = v;
      // Records presence separately, so that an opaque that was sent empty is still echoed.
      c.hasOpaque = true;
    } else if (k == "algorithm") {
      c.algorithm = v;
    } else if (k == "qop") {
      std::string_view q = v;
      while (!q.empty()) {
        size_t comma = q.find(',');
        // For "auth, auth-int" the comma is at 4: the first pass takes "auth", the second trims "
        // auth-int". Without a comma, substr takes the whole rest.
        std::string_view one = trim(q.substr(0, comma));
        if (!one.empty()) c.qop.emplace_back(one);
        if (comma == std::string_view::npos) break;
        q.remove_prefix(comma + 1);
      }
    }
  }
  if (c.nonce.empty()) return base::Unexpected(base::Error::New("digest: challenge has no nonce"));
  return c;
}

base::Result<DigestAnswer> computeDigest(const DigestChallenge& c, std::string_view method,
                                         std::string_view uri, std::string_view username,
                                         std::string_view password, std::string_view body,
                                         std::string cnonce) {
  std::string alg = c.algorithm.empty() ? "MD5" : sip::ASCIIToUpper(c.algorithm);
  // "md5-sess" becomes "MD5-SESS": the five-character suffix is cut to find the hash, while the
  // full name goes into the answer.
  bool sess = alg.ends_with("-SESS");
  std::string base = sess ? alg.substr(0, alg.size() - 5) : alg;
  const EVP_MD* md = digestOf(base);
  if (!md) return base::Unexpected(base::Errorf("digest: algorithm %q not supported", alg));

  std::string qop;
  // Takes "auth" wherever it stands in the list and "auth-int" only if "auth" is absent. The match
  // is case-sensitive.
  for (const auto& q : c.qop) {
    if (q == "auth") {
      qop = "auth";
      break;
    }
    if (q == "auth-int") qop = "auth-int";
  }
  // An absent qop selects the older form without one; a list with no known entry is an error
  // instead.
  if (!c.qop.empty() && qop.empty()) {
    return base::Unexpected(base::Error::New("digest: no supported quality of protection"));
  }
  // Must be settled before hashing, since both the session key and the response use it. The 16
  // random bytes give 32 hex digits.
  if (cnonce.empty()) {
    std::array<uint8_t, 16> b{};
    base::RandomBytes(b);
    static constexpr char kHex[] = "0123456789abcdef";
    for (uint8_t x : b) {
      cnonce.push_back(kHex[x >> 4]);
      cnonce.push_back(kHex[x & 15]);
    }
  }
  const std::string nc = "00000001";

  auto join = [](std::initializer_list<std::string_view> parts) {
    std::string s;
    for (auto p : parts) {
      if (!s.empty()) s.push_back(':');
      s.append(p);
    }
    return s;
  };
  std::string ha1 = base::HexHash(md, join({username, c.realm, password}));
  // The session variant hashes the first result again with both nonces.
  if (sess) ha1 = base::HexHash(md, join({ha1, c.nonce, cnonce}));
  // Only "auth-int" covers the body, hashed with the same algorithm; with "auth" or no qop the
  // body has no effect.
  std::string ha2 = qop == "auth-int"
                        ? base::HexHash(md, join({method, uri, base::HexHash(md, body)}))
                        : base::HexHash(md, join({method, uri}));
  std::string response = qop.empty()
                             ? base::HexHash(md, join({ha1, c.nonce, ha2}))
                             : base::HexHash(md, join({ha1, c.nonce, nc, cnonce, qop, ha2}));

  DigestAnswer a;
  a.username = std::string(username);
  a.realm = c.realm;
  a.nonce = c.nonce;
  a.uri = std::string(uri);
  a.response = response;
  a.algorithm = alg;
  a.opaque = c.opaque;
  a.hasOpaque = c.hasOpaque;
  // These three are set together, and String tests qop alone to decide whether to write them.
  if (!qop.empty()) {
    a.qop = qop;
    a.nc = nc;
    a.cnonce = cnonce;
  }
  return a;
}

// algorithm, qop and nc are written without quotes, as the header grammar requires; the other
// values are quoted and escaped.
std::string DigestAnswer::String() const {
  std::string s = "Digest username=" + quoted(username) + ", realm=" + quoted(realm) +
                  ", nonce=" + quoted(nonce) + ", uri=" + quoted(uri) +
                  ", response=" + quoted(response) + ", algorithm=" + algorithm;
  if (!qop.empty()) s += ", cnonce=" + quoted(cnonce) + ", qop=" + qop + ", nc=" + nc;
  if (hasOpaque) s += ", opaque=" + quoted(opaque);
  return s;
}

}  // namespace lumek
