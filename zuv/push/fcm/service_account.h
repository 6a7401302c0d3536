#pragma once

// Google service-account key files and the signed assertion of the JWT-bearer grant
// (RFC 7523) that trades one for an OAuth2 access token. Plain functions: no I/O.
//
// No error of this file quotes its input: a key file is a secret, and JSON and PEM readers
// tend to cite the text they stopped at, so every failure has a fixed text.

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace zuv::fcm {

// The OAuth scope of Firebase Cloud Messaging.
inline constexpr std::string_view kScope = "https://www.googleapis.com/auth/firebase.messaging";

struct PkeyFree {
  void operator()(EVP_PKEY* k) const;
};
using PkeyPtr = std::shared_ptr<EVP_PKEY>;

// What the token source needs of a key file (its token_uri is never used: the sender has
// its own token URL).
struct ServiceAccount {
  std::string ClientEmail{};
  std::string PrivateKeyID{};
  std::string PrivateKey{};  // as written: PEM, or raw DER
};

// Reads a key file; "type" must be "service_account".
base::Result<ServiceAccount> readServiceAccount(std::span<const uint8_t> json);

// How a private key was found.
enum class KeyError { kNone, kNotPEM, kNotRSA };
struct ParsedKey {
  PkeyPtr Key{};
  KeyError Err = KeyError::kNone;
};
// The RSA key of a PEM block's bytes (or of the text itself when requirePEM is false and it
// holds no PEM block), as PKCS #8 or PKCS #1.
ParsedKey parseRSAKey(std::string_view text, bool requirePEM);

// The signed assertion: header {"alg":"RS256","typ":"JWT"[,"kid"]}, claims iss, scope, aud,
// exp (iat + 1 h), iat (now less 10 s, for clocks a little ahead of the issuer's).
base::Result<std::string> signAssertion(const ServiceAccount& sa, EVP_PKEY* key,
                                        std::string_view aud, int64_t nowUnix);

}  // namespace zuv::fcm
