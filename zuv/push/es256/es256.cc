/*
 * Turns P-256 private keys into compact signed tokens and checks such tokens against a public
 * point. Keys come from PKCS #8 or SEC 1 DER, which DecodePEM can pull out of PEM text, or are
 * generated here; the parsers let through only P-256 keys, and the 32-byte sizes in PublicKey and
 * Sign rest on that. Sign and Verify convert in opposite directions between OpenSSL's DER
 * signatures and the token's fixed 64 bytes. No state is kept between calls apart from OpenSSL's
 * per-thread error queue.
 */
#include "zuv/push/es256/es256.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include "base/encoding/base64.h"
#include "base/fmt.h"

namespace zuv::push::es256 {
namespace {

using base::Unexpected;

// The deleter travels with the shared pointer, so the key is freed when its last copy goes.
PrivateKey own(EVP_PKEY* k) { return PrivateKey(k, EVP_PKEY_free); }

// A key that has no group name fails the first test and counts as not P-256.
bool isP256(EVP_PKEY* k) {
  char name[64] = {};
  size_t len = 0;
  return EVP_PKEY_get_group_name(k, name, sizeof name, &len) == 1 &&
         std::strcmp(name, SN_X9_62_prime256v1) == 0;
}

// A fresh error queue after a failed OpenSSL call: its texts never reach an error.
void clearErrors() { ERR_clear_error(); }

// Map iterates in key order, so equal maps give members in the same order: "kid" and "alg" come
// out as alg, kid, whichever was inserted first.
base::Result<std::string> encode(const Map& m) {
  base::json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    base::json::Write(w, v);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

std::optional<PEMBlock> DecodePEM(std::span<const uint8_t> data) {
  BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* bytes = nullptr;
  long len = 0;
  std::optional<PEMBlock> out;
  // Text ahead of the first BEGIN line is skipped. On failure the three pointers stay null, which
  // OPENSSL_free accepts, so the cleanup below serves both outcomes.
  if (PEM_read_bio(bio, &name, &header, &bytes, &len) == 1) {
    out = PEMBlock{name, std::string(reinterpret_cast<char*>(bytes), static_cast<size_t>(len))};
  }
  clearErrors();
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(bytes);
  BIO_free(bio);
  return out;
}

std::string EncodePEM(const std::string& type, std::span<const uint8_t> der) {
  std::string b64 = base::base64::StdEncoding.EncodeToString(der);
  std::string out = "-----BEGIN " + type + "-----\n";
  // Wraps at 64 characters: 100 DER bytes give 136 base64 characters, so lines of 64, 64 and 8.
  // Empty input gives no body lines.
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + type + "-----\n";
}

base::Result<PrivateKey> ParsePKCS8(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  EVP_PKEY* k = nullptr;
  // Decoding moves p past what it consumed, so this comparison refuses input with bytes after the
  // structure.
  if (info && p == der.data() + der.size()) k = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  clearErrors();
  if (!k) return Unexpected(ErrMalformedKey);
  // Ownership is taken before the checks so that the early returns below free the key.
  PrivateKey key = own(k);
  // Tested before the curve, so that an RSA key is reported as the wrong type and not as the wrong
  // curve.
  if (!EVP_PKEY_is_a(k, "EC")) return Unexpected(ErrNotECDSA);
  if (!isP256(k)) return Unexpected(ErrNotP256);
  return key;
}

base::Result<PrivateKey> ParseSEC1(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size()));
  clearErrors();
  if (!k) return Unexpected(ErrMalformedSEC1);
  PrivateKey key = own(k);
  if (!isP256(k)) return Unexpected(ErrNotP256);
  return key;
}

base::Result<PrivateKey> GenerateKey() {
  EVP_PKEY* k = EVP_EC_gen(SN_X9_62_prime256v1);
  clearErrors();
  if (!k) return Unexpected(base::Error::New("key generation failed"));
  return own(k);
}

base::Result<std::string> MarshalPKCS8(const PrivateKey& key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself; it is copied into out and then released.
  int n = info ? i2d_PKCS8_PRIV_KEY_INFO(info, &der) : -1;
  PKCS8_PRIV_KEY_INFO_free(info);
  clearErrors();
  if (n <= 0) return Unexpected(base::Error::New("PKCS #8 encoding failed"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::array<uint8_t, 65> PublicKey(const PrivateKey& key) {
  std::array<uint8_t, 65> out{};
  out[0] = 0x04;
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
      EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1) {
    // Padding on the left keeps each coordinate at 32 bytes. A value with a leading zero byte
    // would otherwise be written as 31 bytes and be misaligned.
    BN_bn2binpad(x, out.data() + 1, 32);
    BN_bn2binpad(y, out.data() + 33, 32);
  }
  BN_free(x);
  BN_free(y);
  clearErrors();
  return out;
}

base::Result<std::string> Sign(const PrivateKey& key, const Map& header, const Map& claims) {
  auto h = encode(header);
  if (!h) return Unexpected(base::Errorf("es256: encode header: %w", h.error()));
  auto c = encode(claims);
  if (!c) return Unexpected(base::Errorf("es256: encode claims: %w", c.error()));
  const auto& b64 = base::base64::RawURLEncoding;
  // The signature covers this encoded text, not the raw JSON.
  std::string input = b64.EncodeToString(*h) + "." + b64.EncodeToString(*c);

  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t derLen = 0;
  std::string der;
  // The call with a null output only asks for the largest possible signature size.
  bool ok = md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestSign(md, nullptr, &derLen,
                           reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (ok) {
    der.resize(derLen);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &derLen,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    // DER signatures vary in length, and the second call stores the real one: a 72-byte buffer may
    // end up holding 70.
    der.resize(derLen);
  }
  EVP_MD_CTX_free(md);
  uint8_t rs[64];
  if (ok) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    // r and s still belong to sig, so they are copied out before it is freed. A result other than
    // 32 means the number could not be written.
    ok = sig && BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, 32) == 32 &&
         BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + 32, 32) == 32;
    ECDSA_SIG_free(sig);
  }
  clearErrors();
  if (!ok) {
    return Unexpected(base::Errorf("es256: sign: %w", base::Error::New("ECDSA signing failed")));
  }
  return input + "." + b64.EncodeToString(std::span<const uint8_t>(rs, 64));
}

std::optional<Verified> Verify(std::string_view token, std::span<const uint8_t> pub) {
  size_t d1 = token.find('.');
  // Without a first dot the second search is skipped, since npos + 1 would wrap to 0. For
  // "aaa.bb.c", d1 is 3 and d2 is 6, so the claims are the 2 characters from index 4.
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  const auto& b64 = base::base64::RawURLEncoding;
  auto h = b64.DecodeString(token.substr(0, d1));
  auto c = b64.DecodeString(token.substr(d1 + 1, d2 - d1 - 1));
  auto s = b64.DecodeString(token.substr(d2 + 1));
  // The exact size also guards the two 32-byte reads from s below.
  if (!h || !c || !s || s->size() != 64) return std::nullopt;

  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pk = nullptr;
  bool ok = params && pctx && EVP_PKEY_fromdata_init(pctx) == 1 &&
            EVP_PKEY_fromdata(pctx, &pk, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);

  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(s->data(), 32, nullptr);
  BIGNUM* sv = BN_bin2bn(s->data() + 32, 32, nullptr);
  unsigned char* der = nullptr;
  int derLen = -1;
  if (sig && r && sv && ECDSA_SIG_set0(sig, r, sv) == 1) {
    // A successful set0 hands both numbers to sig; clearing the pointers keeps the BN_free calls
    // below from freeing them twice.
    r = sv = nullptr;
    derLen = i2d_ECDSA_SIG(sig, &der);
  }
  BN_free(r);
  BN_free(sv);
  ECDSA_SIG_free(sig);
  std::string_view input = token.substr(0, d2);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The earlier result is tested first, so pk is used only if it was built. EVP_DigestVerify can
  // return 0 or a negative value on failure, hence the comparison with 1. ECDSA with SHA-256 is
  // fixed here, whatever the header says.
  ok = ok && derLen > 0 && md &&
       EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pk) == 1 &&
       EVP_DigestVerify(md, der, static_cast<size_t>(derLen),
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  EVP_PKEY_free(pk);
  clearErrors();
  if (!ok) return std::nullopt;
  return Verified{std::string(h->begin(), h->end()), std::string(c->begin(), c->end())};
}

}  // namespace zuv::push::es256
