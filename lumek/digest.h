#pragma once

// Digest access authentication (RFC 7616) for the client's digest retry: reading a challenge
// (WWW-Authenticate or Proxy-Authenticate) and computing the answer (Authorization or
// Proxy-Authorization). Algorithms MD5, SHA-256, SHA-512-256 and SHA-512, each also with
// "-sess"; quality of protection "auth", "auth-int" or none (RFC 2069 form).

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lumek {

struct DigestChallenge {
  std::string realm;
  std::string nonce;
  std::string opaque;
  std::string algorithm;  // as given; empty means MD5
  std::vector<std::string> qop;
  bool hasOpaque = false;
};

// Parses `Digest realm="...", nonce="...", ...`.
base::Result<DigestChallenge> parseDigestChallenge(std::string_view value);

struct DigestAnswer {
  std::string username, realm, nonce, uri, response, algorithm, cnonce, opaque, qop, nc;
  bool hasOpaque = false;
  // The header value: `Digest username="...", realm="...", ...`.
  std::string String() const;
};

// The answer to c for method and uri with the credentials; body is hashed for "auth-int".
// cnonce empty: a fresh random one.
base::Result<DigestAnswer> computeDigest(const DigestChallenge& c, std::string_view method,
                                         std::string_view uri, std::string_view username,
                                         std::string_view password, std::string_view body,
                                         std::string cnonce = "");

}  // namespace lumek
