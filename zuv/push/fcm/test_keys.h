#pragma once

// Keys and service-account files for the FCM tests (header-only: only tests include it).

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <stdexcept>
#include <string>

#include "base/json/json.h"
#include "zuv/model/model.h"

namespace zuv::fcm::testing {

struct RSAKey {
  std::string PKCS8;   // "PRIVATE KEY"
  std::string PKCS1;   // "RSA PRIVATE KEY"
  std::string Public;  // "PUBLIC KEY"
};

inline std::string bioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// One 2048-bit key for the whole test binary.
inline const RSAKey& TestKey() {
  static const RSAKey k = [] {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (!key) throw std::runtime_error("EVP_RSA_gen failed");
    RSAKey r;
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    r.PKCS8 = bioText(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    r.PKCS1 = bioText(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, key);
    r.Public = bioText(b);
    EVP_PKEY_free(key);
    return r;
  }();
  return k;
}

// A P-256 key in PKCS #8 PEM: a private key that is not RSA.
inline std::string ECKeyPEM() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  EVP_PKEY_free(key);
  return bioText(b);
}

// A service-account key file. Its token_uri points nowhere useful: the sender must use its
// own token URL.
inline model::Bytes ServiceAccountJSON(const std::string& email, const std::string& keyPEM,
                                       const std::string& type = "service_account") {
  base::json::Writer w;
  w.BeginObject();
  w.Key("type").String(type);
  w.Key("project_id").String("proj");
  w.Key("private_key_id").String("kid1");
  w.Key("private_key").String(keyPEM);
  w.Key("client_email").String(email);
  w.Key("token_uri").String("https://127.0.0.1:9/not-this-one");
  w.EndObject();
  const std::string& s = w.str();
  return model::Bytes(s.begin(), s.end());
}

}  // namespace zuv::fcm::testing
