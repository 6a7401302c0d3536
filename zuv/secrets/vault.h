#pragma once

// Envelope encryption of tenant secrets. Each tenant has a 32-byte data key, kept only
// sealed under the 32-byte master key; every credential field is sealed with the tenant's
// data key. A sealed value is nonce (12 bytes) || AES-256-GCM ciphertext || tag (16 bytes),
// and is bound by its additional data to the tenant (and, for a field, to its record and
// field), so a value copied elsewhere fails to open.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zuv::secrets {

using Bytes = std::vector<uint8_t>;

// What a sealed field is bound to. All three members must be non-empty.
struct Label {
  std::string TenantID;
  std::string RecordID;  // the app, upstream or user ID
  std::string Field;     // one of the field labels below
};

// Field labels and the AOR-key purpose. These texts are part of every stored sealed value:
// never change them.
inline constexpr std::string_view kFieldAPNsKey = "apns_key_pem";
inline constexpr std::string_view kFieldFCMServiceAccount = "fcm_service_account_json";
inline constexpr std::string_view kFieldVAPIDPrivateKey = "vapid_private_key";
inline constexpr std::string_view kFieldKamailioPassword = "kamailio_password";
inline constexpr std::string_view kFieldSIPPassword = "sip_password";
inline constexpr std::string_view kPurposeAORKey = "aor-key";

// The error of a label with an empty member, or of an empty tenant ID.
inline const base::Error ErrLabel =
    base::Error::New("secrets: label needs a tenant, a record, and a field");

// A byte buffer that is overwritten with zeros when destroyed or cleared. Copying is
// refused so that key material never lands in a buffer nobody wipes.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(size_t n);
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  SecretBuffer(SecretBuffer&& o) noexcept;
  SecretBuffer& operator=(SecretBuffer&& o) noexcept;
  ~SecretBuffer();

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  std::span<const uint8_t> span() const { return {data_.get(), size_}; }
  // Shortens the buffer to n bytes, wiping the rest.
  void Truncate(size_t n);
  // Wipes and empties the buffer.
  void Clear();

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

// The 32-byte master key; wiped when destroyed.
class MasterKey {
 public:
  MasterKey() : buf_(32) {}
  std::span<const uint8_t, 32> Bytes() const {
    return std::span<const uint8_t, 32>(buf_.data(), 32);
  }
  uint8_t* data() { return buf_.data(); }

 private:
  SecretBuffer buf_;
};

// Parses the master key from standard padded base64, or else unpadded URL-safe base64;
// line feeds and carriage returns are skipped. The decoded buffer is wiped.
base::Result<MasterKey> ParseMasterKey(std::string_view text);

// Refuses a key file mode with any permission bit for group or others.
[[nodiscard]] base::Error CheckKeyFileMode(std::string_view path, uint32_t mode);

// An HMAC-SHA256 keyed once with a tenant's opened data key, for one tenant and purpose: Sum
// gives what MAC of the Vault gives for the same sealed key, tenant, purpose and message, at a
// fraction of the cost (the data key is not opened again, and the keyed state with the encoded
// parts is copied instead of being built for every message). For a caller that derives many
// MACs at once (the AOR keys of a start); the key material lives only in the digest states,
// which are wiped when the KeyedMAC goes. One caller at a time.
class KeyedMAC {
 public:
  KeyedMAC(KeyedMAC&& o) noexcept;
  KeyedMAC& operator=(KeyedMAC&& o) noexcept;
  ~KeyedMAC();

  base::Result<std::array<uint8_t, 32>> Sum(std::span<const uint8_t> message);

 private:
  friend class Vault;
  struct State;
  explicit KeyedMAC(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

class Vault;
// Builds the vault over the master key. A cipher that refuses the key stops the program.
Vault NewVault(std::span<const uint8_t, 32> master);

// Immutable and safe for concurrent use; copies share the master cipher.
class Vault {
 public:
  // A fresh data key for the tenant, sealed under the master key (60 bytes).
  base::Result<Bytes> NewDataKey(std::string_view tenantID) const;
  // Seals plaintext under the tenant's data key, bound to the label (28 bytes longer).
  base::Result<Bytes> Encrypt(std::span<const uint8_t> sealedDataKey,
                              std::span<const uint8_t> plaintext, const Label& label) const;
  base::Result<Bytes> Encrypt(std::span<const uint8_t> sealedDataKey, std::string_view plaintext,
                              const Label& label) const;
  // Opens a value sealed by Encrypt with the same label.
  base::Result<Bytes> Decrypt(std::span<const uint8_t> sealedDataKey,
                              std::span<const uint8_t> sealed, const Label& label) const;
  // HMAC-SHA256 keyed with the tenant's data key over the encoded parts [version, MAC word,
  // tenant, purpose] followed by the message.
  base::Result<std::array<uint8_t, 32>> MAC(std::span<const uint8_t> sealedDataKey,
                                            std::string_view tenantID, std::string_view purpose,
                                            std::span<const uint8_t> message) const;
  // The MAC above keyed once for many messages (the same errors as MAC for the key and the
  // tenant).
  base::Result<KeyedMAC> KeyMAC(std::span<const uint8_t> sealedDataKey, std::string_view tenantID,
                                std::string_view purpose) const;

 private:
  struct Master;
  friend Vault NewVault(std::span<const uint8_t, 32> master);
  explicit Vault(std::shared_ptr<const Master> m) : master_(std::move(m)) {}

  base::Result<SecretBuffer> unwrap(std::span<const uint8_t> sealedDataKey,
                                    std::string_view tenantID) const;

  std::shared_ptr<const Master> master_;
};

}  // namespace zuv::secrets
