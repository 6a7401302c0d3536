#pragma once

// Compact ES256 JSON Web Signatures (RFC 7515 with RFC 7518's ES256), the form of the APNs
// provider tokens and the VAPID tokens, and the P-256 keys that sign them.
//
//   auto key = es256::ParsePKCS8(der);            // refuses other curves and key types
//   auto token = es256::Sign(*key, {{"alg", "ES256"}, {"kid", keyID}},
//                            {{"iss", teamID}, {"iat", now}});

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"

namespace zuv::push::es256 {

// A P-256 ECDSA private key.
using PrivateKey = std::shared_ptr<EVP_PKEY>;

// A string-keyed map: its members are written sorted by key.
using Map = std::map<std::string, base::json::Value>;

// The texts of a key that cannot be used. They are fixed: no parser's own message (which may
// quote the input) reaches them.
inline const base::Error ErrMalformedKey = base::Error::New("malformed PKCS #8 private key");
inline const base::Error ErrMalformedSEC1 = base::Error::New("malformed SEC 1 private key");
inline const base::Error ErrNotECDSA = base::Error::New("not an ECDSA key");
inline const base::Error ErrNotP256 = base::Error::New("not on the P-256 curve");

// The PEM blocks' type and bytes, as the first block of the text holds them.
struct PEMBlock {
  std::string Type;
  std::string Bytes;
};
// The first PEM block of data, or nothing.
std::optional<PEMBlock> DecodePEM(std::span<const uint8_t> data);
// One PEM block of the given type.
std::string EncodePEM(const std::string& type, std::span<const uint8_t> der);

// Parses DER PKCS #8: ErrMalformedKey, ErrNotECDSA or ErrNotP256.
[[nodiscard]] base::Result<PrivateKey> ParsePKCS8(std::span<const uint8_t> der);
// Parses DER SEC 1 ("EC PRIVATE KEY"): ErrMalformedSEC1, or ErrNotP256 for another curve.
[[nodiscard]] base::Result<PrivateKey> ParseSEC1(std::span<const uint8_t> der);
// A new key from the secure random source.
[[nodiscard]] base::Result<PrivateKey> GenerateKey();
// The DER PKCS #8 form of key.
[[nodiscard]] base::Result<std::string> MarshalPKCS8(const PrivateKey& key);
// The uncompressed public point: 0x04, X, Y (32 bytes each).
std::array<uint8_t, 65> PublicKey(const PrivateKey& key);

// base64url(header JSON) "." base64url(claims JSON) "." base64url(r || s), unpadded, with r
// and s 32 bytes each. Errors: "es256: encode header: %w", "es256: encode claims: %w",
// "es256: sign: %w".
[[nodiscard]] base::Result<std::string> Sign(const PrivateKey& key, const Map& header,
                                             const Map& claims);

// Whether token is a compact ES256 JWS that verifies under the uncompressed public point pub;
// on success the decoded header and claims JSON texts. For tests and checks.
struct Verified {
  std::string Header;
  std::string Claims;
};
std::optional<Verified> Verify(std::string_view token, std::span<const uint8_t> pub);

}  // namespace zuv::push::es256
