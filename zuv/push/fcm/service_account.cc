#include "zuv/push/fcm/service_account.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/encoding/base64.h"
#include "base/fmt.h"
#include "base/json/json.h"
#include "base/json/parse.h"

namespace zuv::fcm {

void PkeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

namespace {

// Fixed texts: never the reader's own, which quotes the input.
const base::Error errNotJSON = base::Error::New("the key file is not a JSON object");
const base::Error errFieldType = base::Error::New("a field of the key file is not a string");

bool stringField(const nlohmann::json& j, const char* name, std::string* out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

PkeyPtr fromDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  long n = static_cast<long>(der.size());
  PkeyPtr key;
  if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, n)) {
    key = PkeyPtr(EVP_PKCS82PKEY(info), PkeyFree{});
    PKCS8_PRIV_KEY_INFO_free(info);
  } else {
    p = reinterpret_cast<const unsigned char*>(der.data());
    key = PkeyPtr(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, n), PkeyFree{});
  }
  ERR_clear_error();
  return key;
}

}  // namespace

base::Result<ServiceAccount> readServiceAccount(std::span<const uint8_t> json) {
  auto j =
      base::json::Parse(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
  if (!j || !j->is_object()) return base::Unexpected(errNotJSON);
  ServiceAccount sa;
  std::string type;
  if (!stringField(*j, "type", &type) || !stringField(*j, "client_email", &sa.ClientEmail) ||
      !stringField(*j, "private_key_id", &sa.PrivateKeyID) ||
      !stringField(*j, "private_key", &sa.PrivateKey)) {
    return base::Unexpected(errFieldType);
  }
  if (type != "service_account") {
    return base::Unexpected(
        base::Errorf("google: read JWT from JSON credentials: 'type' field is %q (expected %q)",
                     type, std::string("service_account")));
  }
  return sa;
}

ParsedKey parseRSAKey(std::string_view text, bool requirePEM) {
  std::string der;
  {
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (bio && PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
      der.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    } else if (requirePEM) {
      BIO_free(bio);
      ERR_clear_error();
      return {.Err = KeyError::kNotPEM};
    } else {
      der = text;
    }
    BIO_free(bio);
    ERR_clear_error();
  }
  PkeyPtr key = fromDER(der);
  OPENSSL_cleanse(der.data(), der.size());
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return {.Err = KeyError::kNotRSA};
  return {.Key = std::move(key)};
}

base::Result<std::string> signAssertion(const ServiceAccount& sa, EVP_PKEY* key,
                                        std::string_view aud, int64_t nowUnix) {
  base::json::Writer h;
  h.BeginObject().Key("alg").String("RS256").Key("typ").String("JWT");
  if (!sa.PrivateKeyID.empty()) h.Key("kid").String(sa.PrivateKeyID);
  h.EndObject();
  int64_t iat = nowUnix - 10;
  base::json::Writer c;
  c.BeginObject().Key("iss").String(sa.ClientEmail).Key("scope").String(kScope);
  c.Key("aud").String(aud).Key("exp").Int(iat + 3600).Key("iat").Int(iat).EndObject();
  const auto& enc = base::base64::RawURLEncoding;
  std::string input = enc.EncodeToString(h.str()) + "." + enc.EncodeToString(c.str());

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t n = 0;
  std::string sig;
  bool ok = md && EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(md.get(), nullptr, &n,
                           reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (ok) {
    sig.resize(n);
    ok = EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    sig.resize(n);
  }
  ERR_clear_error();
  if (!ok) return base::Unexpected(base::Error::New("jws: cannot sign the assertion"));
  return input + "." + enc.EncodeToString(sig);
}

}  // namespace zuv::fcm
