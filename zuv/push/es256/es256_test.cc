/*
 * Checks ES256 signing and the key and PEM codecs by round trips: a fresh key signs a token that
 * its public half verifies, and a marshalled key or an encoded block is read back. The refusals
 * start from a valid value changed in one place, or from a key of another kind, and mostly compare
 * the error with a fixed value or text. The tests share no state, so they can run in any order.
 */
#include "zuv/push/es256/es256.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "base/encoding/base64.h"

namespace zuv::push::es256 {
namespace {

// The span does not own the bytes: it holds only while s lives, so a temporary may be passed only
// within one full expression.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Takes ownership of k. A failed marshalling marks the test as failed and gives an empty string.
std::string pkcs8Of(EVP_PKEY* k) {
  auto der = MarshalPKCS8(PrivateKey(k, EVP_PKEY_free));
  EXPECT_TRUE(der.has_value());
  return der.value_or("");
}

TEST(Sign, CompactTokenVerifiesWithSortedMembersAndRawSignature) {
  auto key = GenerateKey();
  ASSERT_TRUE(key);
  auto pub = PublicKey(*key);
  // Many signatures, so that r or s with leading zero bytes (1 in 128) are met and padded.
  for (int i = 0; i < 300; ++i) {
    auto tok = Sign(*key, {{"kid", "K<1>"}, {"alg", "ES256"}}, {{"iss", "T"}, {"iat", 1700000000}});
    ASSERT_TRUE(tok) << tok.error().Text();
    size_t last = tok->rfind('.');
    auto sig = base::base64::RawURLEncoding.DecodeString(tok->substr(last + 1));
    ASSERT_TRUE(sig);
    // r and s at 32 bytes each; a DER signature would vary in length.
    ASSERT_EQ(sig->size(), 64u);
    auto v = Verify(*tok, pub);
    ASSERT_TRUE(v) << *tok;
    EXPECT_EQ(v->Header, R"({"alg":"ES256","kid":"K\u003c1\u003e"})");
    EXPECT_EQ(v->Claims, R"({"iat":1700000000,"iss":"T"})");
    EXPECT_EQ(tok->find('='), std::string::npos);
  }
  auto other = GenerateKey();
  auto tok = Sign(*key, {{"alg", "ES256"}}, {});
  EXPECT_FALSE(Verify(*tok, PublicKey(*other)));
  std::string bad = *tok;
  // Picks another letter whichever is there, so the header really changes.
  bad[2] = bad[2] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(Verify(bad, PublicKey(*key)));
}

TEST(Sign, UnencodableClaimsFail) {
  auto key = GenerateKey();
  // JSON has no form for infinity.
  auto tok = Sign(*key, {{"alg", "ES256"}}, {{"x", std::numeric_limits<double>::infinity()}});
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().Text().rfind("es256: encode claims: ", 0), 0u) << tok.error().Text();
}

TEST(ParsePKCS8, RefusesOtherKeysWithFixedTexts) {
  auto key = GenerateKey();
  auto der = MarshalPKCS8(*key);
  ASSERT_TRUE(der);
  auto back = ParsePKCS8(bytes(*der));
  ASSERT_TRUE(back);
  EXPECT_EQ(PublicKey(*back), PublicKey(*key));

  // Still an EC key, so its refusal must differ from that of the RSA key below.
  std::string p384 = pkcs8Of(EVP_EC_gen("secp384r1"));
  EXPECT_EQ(ParsePKCS8(bytes(p384)).error(), ErrNotP256);
  std::string rsa = pkcs8Of(EVP_RSA_gen(2048));
  EXPECT_EQ(ParsePKCS8(bytes(rsa)).error(), ErrNotECDSA);
  // A damaged key: the text names no byte of it.
  std::string cut = der->substr(0, der->size() - 5);
  auto err = ParsePKCS8(bytes(cut)).error();
  EXPECT_EQ(err, ErrMalformedKey);
  // A whole key with one byte after it is refused too.
  std::string trailing = *der + "x";
  EXPECT_EQ(ParsePKCS8(bytes(trailing)).error(), ErrMalformedKey);
}

TEST(DecodePEM, FirstBlockRoundTrip) {
  std::string der = "\x01\x02\x03";
  std::string pem =
      "junk\n" + EncodePEM("PRIVATE KEY", bytes(der)) + EncodePEM("OTHER", bytes(der));
  // Both blocks hold the same bytes: the type shows that the first was taken.
  auto b = DecodePEM(bytes(pem));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Type, "PRIVATE KEY");
  EXPECT_EQ(b->Bytes, der);
  EXPECT_FALSE(DecodePEM(bytes(std::string("no pem here"))));
}

}  // namespace
}  // namespace zuv::push::es256
