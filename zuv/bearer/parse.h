#pragma once

// The pure half of bearer: reading key sets and tokens, and checking claims. No network, no
// clock: the fuzz target and the tests drive it directly.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zuv::bearer {

// An issuer's P-256 public key (OpenSSL's key, kept out of this header).
struct PublicKey;
using KeyMap = std::map<std::string, std::shared_ptr<const PublicKey>>;

// The refusal of a token: "bearer: invalid token", wrapped with the failing part ("%w: %s").
inline const base::Error errInvalidToken = base::Error::New("bearer: invalid token");
base::Error invalid(std::string_view part);

// Reads a JSON Web Key Set: keeps each usable ES256 signing key ("kty" "EC", "crv" "P-256",
// a "kid", "use" empty or "sig", 32-byte "x" and "y" of a point on the curve) by its kid, a
// later one replacing an earlier one; skips every other entry. Fails only when the text is no
// key-set JSON object; the error never quotes the text.
base::Result<KeyMap> parseSet(std::string_view text);

struct TokenHeader {
  std::string alg, typ, kid;
};

struct TokenParts {
  TokenHeader header;
  std::string claims;           // the decoded claims JSON
  std::string signature;        // the decoded signature
  std::string_view signedText;  // the token before its last "."
};

// Steps 1 to 3 of a verification: size, format, alg, typ, kid.
base::Result<TokenParts> parseToken(std::string_view token);

// Whether sig (r and s, 32 bytes each) is key's ES256 signature of text.
bool verifySignature(const PublicKey& key, std::string_view text, std::string_view sig);

// Steps 6 to 9: the claims against the issuer, the audience and the time (Unix seconds with
// fractions); gives the subject.
base::Result<std::string> checkClaims(std::string_view claims, std::string_view issuer,
                                      std::string_view audience, double now);

}  // namespace zuv::bearer
