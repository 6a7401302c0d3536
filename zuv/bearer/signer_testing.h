#pragma once

// A P-256 key that signs test access tokens and gives its JWK (header-only: for tests).

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/encoding/base64.h"
#include "base/json/json.h"

namespace zuv::bearer::testing {

// A P-256 signing key of the test issuer.
class Signer {
 public:
  Signer() {
    pkey_ = EVP_EC_gen("P-256");
    if (!pkey_) throw std::runtime_error("EVP_EC_gen failed");
  }
  ~Signer() { EVP_PKEY_free(pkey_); }
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // The JWK of the public key; bend flips a bit of y (a point off the curve).
  nlohmann::json JWK(const std::string& kid, const std::string& use = "sig",
                     bool bend = false) const {
    unsigned char pub[65];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(pkey_, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &len);
    std::string x(reinterpret_cast<char*>(pub + 1), 32), y(reinterpret_cast<char*>(pub + 33), 32);
    if (bend) y[31] ^= 1;
    nlohmann::json k = {{"kty", "EC"},
                        {"crv", "P-256"},
                        {"kid", kid},
                        {"x", base::base64::RawURLEncoding.EncodeToString(x)},
                        {"y", base::base64::RawURLEncoding.EncodeToString(y)}};
    if (!use.empty()) k["use"] = use;
    return k;
  }

  // header.claims.signature with an r || s signature.
  std::string Sign(const std::string& header, const std::string& claims) const {
    std::string text = base::base64::RawURLEncoding.EncodeToString(header) + "." +
                       base::base64::RawURLEncoding.EncodeToString(claims);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t n = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey_);
    EVP_DigestSign(md, nullptr, &n, reinterpret_cast<const unsigned char*>(text.data()),
                   text.size());
    std::vector<unsigned char> der(n);
    EVP_DigestSign(md, der.data(), &n, reinterpret_cast<const unsigned char*>(text.data()),
                   text.size());
    EVP_MD_CTX_free(md);
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
    unsigned char rs[64];
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + 32, 32);
    ECDSA_SIG_free(sig);
    return text + "." +
           base::base64::RawURLEncoding.EncodeToString(
               std::string(reinterpret_cast<char*>(rs), 64));
  }

 private:
  EVP_PKEY* pkey_;
};

}  // namespace zuv::bearer::testing
