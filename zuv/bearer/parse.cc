/*
 * Turns key-set JSON into OpenSSL keys, splits a token into its decoded parts, and checks
 * signatures and claims. parseSet, parseToken and checkClaims read JSON through Fields, which
 * remembers a type error so that they can test err() once after reading the members. parseToken
 * hands the claims on unparsed, and checkClaims does not look at the signature, so a caller must
 * have verifySignature succeed before relying on the subject. Nothing is kept between calls.
 */
#include "zuv/bearer/parse.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "base/encoding/base64.h"
#include "base/fmt.h"
#include "base/json/parse.h"

namespace zuv::bearer {

using base::Error;
using base::Result;
using base::Unexpected;
using Ojson = nlohmann::ordered_json;

// Owns one reference to the EVP_PKEY and frees it at the end; copying is deleted because two
// owners would free it twice.
struct PublicKey {
  explicit PublicKey(EVP_PKEY* k) : pkey(k) {}
  ~PublicKey() { EVP_PKEY_free(pkey); }
  PublicKey(const PublicKey&) = delete;
  PublicKey& operator=(const PublicKey&) = delete;
  EVP_PKEY* pkey;
};

Error invalid(std::string_view part) { return base::Errorf("%w: %s", errInvalidToken, part); }

namespace {

constexpr size_t kMaxToken = 8192;
constexpr auto kB64 = base::base64::RawURLEncoding.Strict();

// Parses JSON as the reading rules of the gateway want it: invalid UTF-8 replaced first, and
// members kept in their order. The error tells where, never what: key material and tokens
// must not reach logs.
Result<Ojson> parseJSON(std::string_view text) {
  try {
    return Ojson::parse(base::json::Sanitize(text));
  } catch (const Ojson::parse_error& e) {
    // parse_error derives from exception, so this handler has to stand before the general one.
    return Unexpected(base::Errorf("json: syntax error at byte %d", e.byte));
  } catch (const Ojson::exception&) {
    // Reached by well-formed numbers that do not fit a double, such as 1e999.
    return Unexpected(Error::New("json: number out of range"));
  }
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters: std::tolower is undefined for negative values, which bytes above 127
    // become where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Reads the members of one JSON object into a record's fields: names match ignoring case,
// the last matching member wins, others are ignored, a null leaves the field unset, a value
// of another type is an error (the first one is kept).
class Fields {
 public:
  Fields(const Ojson& obj, const char* record) : obj_(obj), record_(record) {}

  // The pointer leads into obj_ and lives no longer than it. With {"kid":"a","KID":"b"},
  // Find("kid") gives "b". A null document has no members, so its fields simply stay unset.
  const Ojson* Find(std::string_view name) const {
    const Ojson* last = nullptr;
    if (!obj_.is_object()) return nullptr;
    for (const auto& [k, v] : obj_.items()) {
      if (equalFold(k, name)) last = &v;
    }
    return last;
  }
  void String(std::string_view name, std::string& dst) {
    const Ojson* v = Find(name);
    if (!v || v->is_null()) return;
    if (!v->is_string()) return mismatch(name, "string");
    dst = v->get<std::string>();
  }
  // The optional keeps a missing claim apart from one that is 0.
  void Number(std::string_view name, std::optional<double>& dst) {
    const Ojson* v = Find(name);
    if (!v || v->is_null()) return;
    if (!v->is_number()) return mismatch(name, "number");
    dst = v->get<double>();
  }
  const Error& err() const { return err_; }

  // The error for a value that is neither an object nor null where a record is read.
  static Error notObject(const char* record) {
    return base::Errorf("json: cannot read a non-object value into %s", record);
  }

 private:
  void mismatch(std::string_view name, const char* type) {
    if (!err_) {
      err_ = base::Errorf("json: cannot read a non-%s value into field %s.%s", type, record_,
                          std::string(name));
    }
  }
  // A reference, not a copy: the document must outlive the Fields.
  const Ojson& obj_;
  const char* record_;
  Error err_;
};

std::optional<std::string> decode(std::string_view part) {
  auto b = kB64.DecodeString(part);
  if (!b) return std::nullopt;
  return std::string(b->begin(), b->end());
}

// The P-256 key of the uncompressed point 0x04 || x || y, when the point is on the curve.
std::shared_ptr<const PublicKey> makeKey(const std::string& x, const std::string& y) {
  // Callers pass exactly 32 bytes for each coordinate, so the point has 1 + 32 + 32 = 65 bytes.
  // Zero bytes inside are kept, as std::string carries its length.
  std::string point = "\x04" + x + y;
  // The array points into point without copying, so point must stay unchanged until
  // EVP_PKEY_fromdata is done. The size 0 for the group name makes OpenSSL measure the string.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"),
                                       0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  bool ok = ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  // Ownership passes to key before the check, so a point that fails it is freed on return.
  auto key = std::make_shared<const PublicKey>(pkey);
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
  ok = check && EVP_PKEY_public_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  return ok ? key : nullptr;
}

}  // namespace

Result<KeyMap> parseSet(std::string_view text) {
  auto doc = parseJSON(text);
  if (!doc) return Unexpected(doc.error());
  KeyMap keys;
  // A null document, like a missing or null "keys", is an empty set and not an error.
  if (doc->is_null()) return keys;
  if (!doc->is_object()) return Unexpected(Fields::notObject("key set"));
  Fields set(*doc, "keySet");
  const Ojson* list = set.Find("keys");
  if (!list || list->is_null()) return keys;
  if (!list->is_array())
    return Unexpected(base::Errorf("json: cannot read a non-array value into field keySet.keys"));
  for (const Ojson& el : *list) {
    if (el.is_null()) continue;
    if (!el.is_object()) return Unexpected(Fields::notObject("jwk"));
    std::string kty, crv, kid, use, x, y;
    Fields f(el, "jwk");
    f.String("kty", kty);
    f.String("crv", crv);
    f.String("kid", kid);
    f.String("use", use);
    f.String("x", x);
    f.String("y", y);
    // A member of the wrong type fails the whole set, even in an entry that would be skipped:
    // "kid": 7 is an error, while "kty": "RSA" just passes over the entry.
    if (f.err()) return Unexpected(f.err());
    if (kty != "EC" || crv != "P-256" || kid.empty() || (!use.empty() && use != "sig")) continue;
    auto xb = decode(x), yb = decode(y);
    // Coordinates must keep their leading zeros: an x of 31 bytes drops the entry.
    if (!xb || !yb || xb->size() != 32 || yb->size() != 32) continue;
    if (auto key = makeKey(*xb, *yb)) keys[kid] = std::move(key);
  }
  return keys;
}

Result<TokenParts> parseToken(std::string_view token) {
  if (token.size() > kMaxToken) return Unexpected(invalid("size"));
  size_t d1 = token.find('.');
  // Exactly two dots are required. For "aa.bb.cc", d1 is 2 and d2 is 5, which gives the parts
  // "aa", "bb" and "cc" and the signed text "aa.bb".
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return Unexpected(invalid("format"));
  }
  auto head = decode(token.substr(0, d1));
  auto claims = decode(token.substr(d1 + 1, d2 - d1 - 1));
  auto sig = decode(token.substr(d2 + 1));
  if (!head || !claims || !sig) return Unexpected(invalid("format"));
  auto doc = parseJSON(*head);
  // A null header passes here as one without members, and is then refused for its empty alg.
  if (!doc || !(doc->is_object() || doc->is_null())) return Unexpected(invalid("format"));
  TokenParts p;
  Fields f(*doc, "tokenHeader");
  f.String("alg", p.header.alg);
  f.String("typ", p.header.typ);
  f.String("kid", p.header.kid);
  if (f.err()) return Unexpected(invalid("format"));
  // The token does not get to choose the algorithm: verifySignature does ES256 alone. The order of
  // these checks decides which part the error names.
  if (p.header.alg != "ES256") return Unexpected(invalid("alg"));
  if (!equalFold(p.header.typ, "at+jwt") && !equalFold(p.header.typ, "application/at+jwt")) {
    return Unexpected(invalid("typ"));
  }
  if (p.header.kid.empty()) return Unexpected(invalid("kid"));
  p.claims = std::move(*claims);
  p.signature = std::move(*sig);
  // The signature covers the encoded text, not the decoded JSON. This is a view, so the token's
  // storage must outlive the returned parts.
  p.signedText = token.substr(0, d2);
  return p;
}

// The token carries r and s as plain 32-byte numbers, but OpenSSL verifies a DER structure, so
// they are re-encoded first.
bool verifySignature(const PublicKey& key, std::string_view text, std::string_view sig) {
  if (sig.size() != 64) return false;
  auto* u = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* es = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(u, 32, nullptr);
  BIGNUM* s = BN_bin2bn(u + 32, 32, nullptr);
  // On success es owns r and s, and freeing es frees them; on failure they are still separate and
  // need their own calls. The free functions accept null.
  if (!es || !r || !s || ECDSA_SIG_set0(es, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(es);
    return false;
  }
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer, which OPENSSL_free must release below.
  int derLen = i2d_ECDSA_SIG(es, &der);
  ECDSA_SIG_free(es);
  if (derLen <= 0) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Compared with 1 because EVP_DigestVerify can return a negative value on error, which would
  // count as true.
  bool ok = md && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.pkey) == 1 &&
            EVP_DigestVerify(md, der, static_cast<size_t>(derLen),
                             reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  return ok;
}

Result<std::string> checkClaims(std::string_view claims, std::string_view issuer,
                                std::string_view audience, double now) {
  auto doc = parseJSON(claims);
  if (!doc || !(doc->is_object() || doc->is_null())) return Unexpected(invalid("format"));
  std::string iss, sub;
  std::optional<double> exp, iat, nbf;
  Fields f(*doc, "tokenClaims");
  f.String("iss", iss);
  f.String("sub", sub);
  f.Number("exp", exp);
  f.Number("iat", iat);
  f.Number("nbf", nbf);
  if (f.err()) return Unexpected(invalid("format"));
  if (iss != issuer) return Unexpected(invalid("iss"));
  // Read directly because it may be a string or an array; another type is refused as "aud", not
  // "format".
  const Ojson* aud = f.Find("aud");
  bool audOK = false;
  if (aud && aud->is_string()) {
    audOK = aud->get<std::string>() == audience;
  } else if (aud && aud->is_array()) {
    // Every member must be a string for the array to read as a list of strings.
    bool strings = true;
    // The loop goes on after a match, since a later member can still spoil the list: for audience
    // "api", ["api", 7] is refused.
    for (const auto& a : *aud) {
      if (a.is_null()) continue;  // reads as an empty string
      if (!a.is_string()) {
        strings = false;
      } else if (a.get<std::string>() == audience) {
        audOK = true;
      }
    }
    audOK = audOK && strings;
  }
  if (!audOK) return Unexpected(invalid("aud"));
  // Allows for clocks that differ by a little. At now = 1000, exp must be above 970, and iat, like
  // nbf when present, below 1030. The bounds themselves are refused.
  constexpr double kLeeway = 30;
  if (!exp || !(*exp > now - kLeeway)) return Unexpected(invalid("exp"));
  if (!iat || !(*iat < now + kLeeway)) return Unexpected(invalid("iat"));
  if (nbf && !(*nbf < now + kLeeway)) return Unexpected(invalid("nbf"));
  // The subject is the result of the verification, so a missing or empty one cannot pass.
  if (sub.empty()) return Unexpected(invalid("sub"));
  return sub;
}

}  // namespace zuv::bearer
