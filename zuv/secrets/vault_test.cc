#include "zuv/secrets/vault.h"

#include <gtest/gtest.h>

#include "base/encoding/base64.h"
#include "base/encoding/hex.h"
#include "zuv/secrets/encode_parts.h"

namespace zuv::secrets {
namespace {

MasterKey testKey(uint8_t fill) {
  std::string text(32, static_cast<char>(fill));
  auto k = ParseMasterKey(base::base64::StdEncoding.EncodeToString(text));
  EXPECT_TRUE(k.has_value());
  return std::move(*k);
}

std::vector<uint8_t> fromHex(std::string_view h) { return *base::hex::DecodeString(h); }

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(ParseMasterKey, Forms) {
  // A key with "+" and "/" in its standard form.
  std::vector<uint8_t> raw(32);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(0xf8 + i * 7);
  std::string std64 = base::base64::StdEncoding.EncodeToString(raw);
  std::string url64 = base::base64::RawURLEncoding.EncodeToString(raw);
  std::string rawStd = base::base64::RawStdEncoding.EncodeToString(raw);
  ASSERT_EQ(std64.size(), 44u);
  ASSERT_EQ(url64.size(), 43u);
  ASSERT_NE(rawStd.find_first_of("+/"), std::string::npos);

  for (const std::string& in : {std64, url64, std64.substr(0, 20) + "\r\n" + std64.substr(20)}) {
    auto k = ParseMasterKey(in);
    ASSERT_TRUE(k.has_value()) << in << ": " << k.error().Text();
    EXPECT_EQ(std::vector<uint8_t>(k->Bytes().begin(), k->Bytes().end()), raw);
  }

  auto bad = ParseMasterKey(rawStd);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("secrets: master key is not base64: illegal base64"))
      << bad.error().Text();
  EXPECT_FALSE(ParseMasterKey(" " + std64).has_value());

  struct {
    size_t n;
    std::string want;
  } lengths[] = {{31, "secrets: master key must be 32 bytes, got 31"},
                 {33, "secrets: master key must be 32 bytes, got 33"}};
  for (const auto& c : lengths) {
    auto r = ParseMasterKey(base::base64::StdEncoding.EncodeToString(std::string(c.n, 'k')));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(CheckKeyFileMode, Table) {
  struct {
    uint32_t mode;
    const char* want;  // empty: passes
  } cases[] = {
      {0600, ""},
      {0400, ""},
      {0100600, ""},  // a regular file's full mode
      {0640,
       "secrets: master key file /k/.env has mode 640; make it readable by its owner only, "
       "for example with chmod 600"},
      {0604,
       "secrets: master key file /k/.env has mode 604; make it readable by its owner only, "
       "for example with chmod 600"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckKeyFileMode("/k/.env", c.mode).Text(), c.want) << std::oct << c.mode;
  }
}

TEST(EncodeParts, Netstrings) {
  EXPECT_EQ(internal::encodeParts({"ab", "c"}), "2:ab,1:c,");
  EXPECT_EQ(internal::encodeParts({"", "x"}), "0:,1:x,");
  EXPECT_NE(internal::encodeParts({"a", "bc"}), internal::encodeParts({"ab", "c"}));
}

class VaultTest : public ::testing::Test {
 protected:
  MasterKey master_ = testKey(7);
  Vault vault_ = NewVault(master_.Bytes());
  Bytes keyA_ = *vault_.NewDataKey("tenantA");
  Bytes keyB_ = *vault_.NewDataKey("tenantB");
  Label label_{"tenantA", "app1", std::string(kFieldAPNsKey)};
};

TEST_F(VaultTest, SealAndOpen) {
  EXPECT_EQ(keyA_.size(), 60u);
  auto sealed = vault_.Encrypt(keyA_, "-----BEGIN PRIVATE KEY-----", label_);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), 27u + 28u);
  auto opened = vault_.Decrypt(keyA_, *sealed, label_);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_EQ(text(*opened), "-----BEGIN PRIVATE KEY-----");

  // Fresh nonces: equal inputs seal differently.
  auto again = vault_.Encrypt(keyA_, "-----BEGIN PRIVATE KEY-----", label_);
  EXPECT_NE(*sealed, *again);

  auto empty = vault_.Encrypt(keyA_, "", label_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 28u);
  auto emptyOpened = vault_.Decrypt(keyA_, *empty, label_);
  ASSERT_TRUE(emptyOpened.has_value()) << emptyOpened.error().Text();
  EXPECT_TRUE(emptyOpened->empty());
}

TEST_F(VaultTest, MovedValuesFail) {
  Bytes sealed = *vault_.Encrypt(keyA_, "secret", label_);
  Bytes damaged = sealed;
  damaged[20] ^= 1;
  Bytes otherMasterKey = *NewVault(testKey(8).Bytes()).NewDataKey("tenantA");
  const std::string decryptErr = "secrets: decrypt: cipher: message authentication failed";
  const std::string unwrapErr = "secrets: unwrap data key: cipher: message authentication failed";
  struct {
    const char* name;
    const Bytes& dataKey;
    const Bytes& value;
    Label label;
    std::string want;
  } cases[] = {
      {"another record", keyA_, sealed, {"tenantA", "app2", label_.Field}, decryptErr},
      {"another field",
       keyA_,
       sealed,
       {"tenantA", "app1", std::string(kFieldVAPIDPrivateKey)},
       decryptErr},
      {"label of another tenant", keyA_, sealed, {"tenantB", "app1", label_.Field}, unwrapErr},
      {"another tenant's key", keyB_, sealed, {"tenantB", "app1", label_.Field}, decryptErr},
      {"damaged value", keyA_, damaged, label_, decryptErr},
      {"data key of another master key", otherMasterKey, sealed, label_, unwrapErr},
      {"short value", keyA_, Bytes(11), label_, "secrets: ciphertext too short"},
      {"value without a tag", keyA_, Bytes(20), label_, decryptErr},
      {"empty field", Bytes(5), sealed, {"tenantA", "app1", ""}, ErrLabel.Text()},
      {"empty record", keyA_, sealed, {"tenantA", "", "f"}, ErrLabel.Text()},
  };
  for (const auto& c : cases) {
    auto r = vault_.Decrypt(c.dataKey, c.value, c.label);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
  // The label is checked before the (damaged) data key is touched.
  EXPECT_EQ(vault_.Encrypt(Bytes(3), "x", {"t", "r", ""}).error(), ErrLabel);
  EXPECT_EQ(vault_.Decrypt(Bytes(3), sealed, {"", "r", "f"}).error(), ErrLabel);
  EXPECT_EQ(vault_.NewDataKey("").error(), ErrLabel);
  EXPECT_EQ(vault_.Encrypt(Bytes(60), "x", label_).error().Text(), unwrapErr);
}

TEST_F(VaultTest, MAC) {
  std::vector<uint8_t> msg = {'u', 'p', 0, 's', 'i', 'p'};
  auto mac = [&](const Bytes& dk, std::string_view tenant, std::string_view purpose,
                 std::vector<uint8_t> m) {
    auto r = vault_.MAC(dk, tenant, purpose, m);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(std::array<uint8_t, 32>{});
  };
  auto base = mac(keyA_, "tenantA", kPurposeAORKey, msg);
  EXPECT_EQ(base, mac(keyA_, "tenantA", kPurposeAORKey, msg));
  EXPECT_NE(base, mac(keyA_, "tenantA", "other", msg));
  EXPECT_NE(base, mac(keyA_, "tenantA", kPurposeAORKey, {'u', 'p', 0, 's', 'i', 'q'}));
  // An empty purpose is allowed.
  mac(keyA_, "tenantA", "", msg);

  EXPECT_EQ(vault_.MAC(keyA_, "", "p", msg).error(), ErrLabel);
  EXPECT_EQ(vault_.MAC(keyA_, "tenantB", "p", msg).error().Text(),
            "secrets: unwrap data key: cipher: message authentication failed");
}

TEST_F(VaultTest, KeyedMACGivesWhatMACGives) {
  // Messages around SHA-256's block size and longer than one, purposes empty and long.
  std::vector<std::vector<uint8_t>> msgs = {{}, {'u', 'p', 0, 's', 'i', 'p'}};
  for (size_t n : {55, 56, 63, 64, 65, 200}) msgs.emplace_back(n, static_cast<uint8_t>(n));
  const std::string longPurpose(70, 'p');  // longer than a block
  for (std::string_view purpose :
       {kPurposeAORKey, std::string_view(), std::string_view(longPurpose)}) {
    auto keyed = vault_.KeyMAC(keyA_, "tenantA", purpose);
    ASSERT_TRUE(keyed.has_value()) << keyed.error().Text();
    for (const auto& m : msgs) {
      auto want = vault_.MAC(keyA_, "tenantA", purpose, m);
      auto got = keyed->Sum(m);  // again and again from the same keyed state
      ASSERT_TRUE(want.has_value() && got.has_value());
      EXPECT_EQ(*got, *want) << purpose << " " << m.size();
    }
  }
  EXPECT_EQ(vault_.KeyMAC(keyA_, "", "p").error(), ErrLabel);
  EXPECT_EQ(vault_.KeyMAC(keyA_, "tenantB", "p").error().Text(),
            "secrets: unwrap data key: cipher: message authentication failed");
}

// Values sealed once with the constants of this package. They must keep opening: a change
// of any integrity constant or of the layout would strand every stored secret.
constexpr std::string_view kFixtureMasterKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view kFixtureDataKey =
    "b08b8d53d503ef0bdacb275ee86aa646b7f959ea8cdf5a65cea209cd485ca282c6ea7d0fea6d88a6e73d729cc5b2b6"
    "7bc63008d890b34456485bdb92";
constexpr std::string_view kFixtureSealed =
    "5a6cb4fd54979a076a2cb33cc00c4a5de350941b2b87fc0ee0a95fe7da7d235fe03a1a4584";
constexpr std::string_view kFixtureMAC =
    "906828fafd2f25b929c55e094dae69a27e16ba5fadeb5395097bd33a218a1520";

TEST(VaultFixture, StillOpens) {
  auto master = ParseMasterKey(kFixtureMasterKey);
  ASSERT_TRUE(master.has_value());
  Vault v = NewVault(master->Bytes());
  Label label{"t1", "u1", std::string(kFieldSIPPassword)};
  auto dk = fromHex(kFixtureDataKey);
  auto opened = v.Decrypt(dk, fromHex(kFixtureSealed), label);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_EQ(text(*opened), "s3cret-pw");
  std::string msg = "up1";
  msg += '\0';
  msg += "sip:alice@pbx.example";
  auto mac =
      v.MAC(dk, "t1", kPurposeAORKey,
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  ASSERT_TRUE(mac.has_value());
  EXPECT_EQ(base::hex::EncodeToString(*mac), kFixtureMAC);
  auto keyed = v.KeyMAC(dk, "t1", kPurposeAORKey);
  ASSERT_TRUE(keyed.has_value());
  auto again = keyed->Sum(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(base::hex::EncodeToString(*again), kFixtureMAC);
}

}  // namespace
}  // namespace zuv::secrets
