#include "base/tls/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/tls/test_util.h"

namespace base::tls {
namespace {

using ::testing::HasSubstr;
using testing::MakeCert;

// The subject alternative names of a PEM certificate as "DNS:x" / "IP:n bytes" texts.
std::vector<std::string> SANs(X509* x) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_DNS) {
      out.push_back("DNS:" +
                    std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                                ASN1_STRING_length(gn->d.dNSName)));
    } else if (gn->type == GEN_IPADD) {
      out.push_back("IP:" + std::to_string(ASN1_STRING_length(gn->d.iPAddress)) + " bytes");
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

X509* ParsePEM(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return x;
}

TEST(GenerateSelfSigned, CertificateFields) {
  auto now = std::chrono::system_clock::now();
  auto nb = std::chrono::floor<std::chrono::seconds>(now - std::chrono::hours(1));
  auto na = std::chrono::floor<std::chrono::seconds>(now + std::chrono::hours(24 * 365));
  auto pem = GenerateSelfSigned({.CommonName = "zuv",
                                 .Hosts = {"10.1.2.3", "gw.example.com", "2001:db8::1"},
                                 .NotBefore = nb,
                                 .NotAfter = na});
  ASSERT_TRUE(pem) << pem.error().Text();
  EXPECT_THAT(pem->CertPEM, HasSubstr("-----BEGIN CERTIFICATE-----"));
  EXPECT_THAT(pem->KeyPEM, HasSubstr("-----BEGIN PRIVATE KEY-----"));

  X509* x = ParsePEM(pem->CertPEM);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(SANs(x), (std::vector<std::string>{"IP:4 bytes", "DNS:gw.example.com", "IP:16 bytes"}));
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1) << "self-signed";
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(x), 0);
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(x)), EVP_PKEY_EC);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(serial);
  X509_free(x);

  auto cert = LoadX509KeyPair(pem->CertPEM, pem->KeyPEM);
  ASSERT_TRUE(cert) << cert.error().Text();
  EXPECT_EQ((*cert)->NotBefore(), nb);
  EXPECT_EQ((*cert)->NotAfter(), na);
}

TEST(Certificate, VerifyHostname) {
  auto c = MakeCert({"10.1.2.3", "gw.example.com", "*.wild.example.com", "2001:db8::1"});
  ASSERT_TRUE(c.cert);
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {
      {"gw.example.com", true},        {"GW.Example.COM", true},
      {"gw.example.com.", true},       {"a.wild.example.com", true},
      {"a.b.wild.example.com", false}, {"wild.example.com", false},
      {"other.example.com", false},    {"10.1.2.3", true},
      {"::ffff:10.1.2.3", true},       {"10.1.2.4", false},
      {"2001:db8::1", true},           {"2001:db8:0::1", true},
      {"2001:db8::2", false},          {"zuv", false},  // the common name does not count
  };
  for (const auto& tc : cases) {
    Error err = c.cert->VerifyHostname(tc.host);
    EXPECT_EQ(!err, tc.ok) << tc.host << ": " << err.Text();
  }
  EXPECT_EQ(c.cert->VerifyHostname("other.example.com").Text(),
            "x509: certificate is not valid for other.example.com");
}

std::string TraditionalKeyPEM(const std::string& pkcs8) {
  BIO* in = BIO_new_mem_buf(pkcs8.data(), static_cast<int>(pkcs8.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(out, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(out);
  EVP_PKEY_free(k);
  return s;
}

std::string RSAKeyPEM() {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(out, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(out);
  EVP_PKEY_free(k);
  return s;
}

TEST(LoadX509KeyPair, AcceptsChainsAndKeyForms) {
  auto a = MakeCert({"a.test"});
  auto b = MakeCert({"b.test"});
  std::string sec1 = TraditionalKeyPEM(a.pem.KeyPEM);
  ASSERT_THAT(sec1, HasSubstr("BEGIN EC PRIVATE KEY"));

  auto pair = LoadX509KeyPair("junk before\n" + a.pem.CertPEM + b.pem.CertPEM, sec1);
  ASSERT_TRUE(pair) << pair.error().Text();
  EXPECT_EQ((*pair)->LeafDER(), a.cert->LeafDER());
  ASSERT_NE((*pair)->chain(), nullptr);
  EXPECT_EQ(sk_X509_num((*pair)->chain()), 1);
  EXPECT_EQ((*pair)->VerifyHostname("a.test"), Error());
}

TEST(LoadX509KeyPair, Errors) {
  auto a = MakeCert({"a.test"});
  auto b = MakeCert({"b.test"});
  const std::string badDER = "-----BEGIN CERTIFICATE-----\nAAECAwQ=\n-----END CERTIFICATE-----\n";
  const std::string badKey = "-----BEGIN PRIVATE KEY-----\nAAECAwQ=\n-----END PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    std::string cert, key;
    std::string want;  // a prefix of the error text
  } cases[] = {
      {"no cert PEM", "not pem", a.pem.KeyPEM,
       "tls: failed to find any PEM data in certificate input"},
      {"inputs switched", a.pem.KeyPEM, a.pem.CertPEM,
       "tls: failed to find certificate PEM data in certificate input, but did find a private key; "
       "PEM inputs may have been switched"},
      {"no key PEM", a.pem.CertPEM, "", "tls: failed to find any PEM data in key input"},
      {"cert as key", a.pem.CertPEM, b.pem.CertPEM,
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"other key", a.pem.CertPEM, b.pem.KeyPEM, "tls: private key does not match public key"},
      {"key type", a.pem.CertPEM, RSAKeyPEM(),
       "tls: private key type does not match public key type"},
      {"bad key DER", a.pem.CertPEM, badKey, "tls: failed to parse private key"},
      {"bad cert DER", badDER, a.pem.KeyPEM, "tls: failed to parse certificate: "},
      {"bad intermediate", a.pem.CertPEM + badDER, a.pem.KeyPEM,
       "tls: failed to parse certificate: "},
  };
  for (const auto& tc : cases) {
    auto got = LoadX509KeyPair(tc.cert, tc.key);
    ASSERT_FALSE(got) << tc.name;
    EXPECT_EQ(got.error().Text().substr(0, tc.want.size()), tc.want)
        << tc.name << ": " << got.error().Text();
  }
}

TEST(LoadX509KeyPairFiles, ReadsFilesAndNamesMissingOnes) {
  auto a = MakeCert({"a.test"});
  auto dir = std::filesystem::path(::testing::TempDir()) / "tls_files_test";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "a.crt") << a.pem.CertPEM;
  std::ofstream(dir / "a.key") << a.pem.KeyPEM;

  auto got = LoadX509KeyPairFiles(dir / "a.crt", dir / "a.key");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)->LeafDER(), a.cert->LeafDER());

  std::string missing = (dir / "missing.key").string();
  got = LoadX509KeyPairFiles(dir / "a.crt", missing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "open " + missing + ": no such file or directory");
  std::filesystem::remove_all(dir);
}

TEST(CertStore, GetterSeesTheCurrentCertificate) {
  auto a = MakeCert({"a.test"});
  auto b = MakeCert({"b.test"});
  auto store = std::make_shared<CertStore>(a.cert);
  auto get = store->Getter();
  EXPECT_EQ(get(), a.cert);
  store->Set(b.cert);
  EXPECT_EQ(get(), b.cert);
}

TEST(Contexts, RefuseIncompleteSettings) {
  auto s = NewServerContext({});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "tls: server config without GetCertificate");
  auto c = NewClientContext({.RootCAsPEM = "no certificates here"});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "tls: no PEM certificate in RootCAsPEM");
}

}  // namespace
}  // namespace base::tls
