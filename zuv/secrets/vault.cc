/*
 * Seals tenant secrets in two layers and derives keyed MACs from the same data keys. The master
 * key opens a tenant's sealed data key, and that data key then seals, opens or authenticates the
 * caller's bytes. Encrypt, Decrypt, MAC and KeyMAC first go through unwrap, which puts the opened
 * key in a wiped buffer for the length of the call. Copies of a vault share one master key that
 * stays unchanged after NewVault, while a KeyedMAC carries mutable scratch state of its own.
 */
#include "zuv/secrets/vault.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fmt.h"
#include "base/panic.h"
#include "zuv/secrets/encode_parts.h"

namespace zuv::secrets {

namespace {

// Integrity constants: every stored sealed value depends on them. Never change them.
constexpr std::string_view kVersion = "zuv/v1";        // 6 bytes
// The second encoded part separates the uses: a data key, a field and a MAC input begin with
// different bytes even when tenant and other parts agree.
constexpr std::string_view kDataKeyWord = "data-key";  // 8 bytes
constexpr std::string_view kFieldWord = "column";      // 6 bytes
constexpr std::string_view kMACWord = "mac";           // 3 bytes

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// The fixed growth of a sealed value, 12 + 16 = 28 bytes; anything shorter cannot hold a nonce and
// a tag.
constexpr size_t kOverhead = kNonceSize + kTagSize;

// The text of the cipher's refusal to open a value.
constexpr std::string_view kOpenFailed = "cipher: message authentication failed";

// Reports the oldest queued error, usually the root cause, and drops the rest so that a later
// failure on this thread does not report a stale one.
std::string opensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Fetched once, on first use, and kept for the life of the process. It is null if no provider
// offers the cipher, which NewVault checks before a vault exists.
const EVP_CIPHER* gcmCipher() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

const uint8_t* bytesOf(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// AES-256-GCM with a fresh random nonce ahead of the ciphertext (newAEAD of the design):
// the key bytes are held by the caller in a wiped buffer.
Bytes seal(const uint8_t* key, std::span<const uint8_t> plaintext, std::string_view ad) {
  // A 32-byte data key gives 60 bytes: nonce at 0 to 11, ciphertext at 12 to 43, tag at 44 to 59.
  Bytes out(kNonceSize + plaintext.size() + kTagSize);
  // GCM breaks down when a nonce repeats under one key, so without random bytes the program stops
  // rather than seal with a predictable nonce.
  if (RAND_bytes(out.data(), kNonceSize) != 1) {
    base::Panic(base::Sprintf("secrets: random source failed: %s", opensslError()));
  }
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order is fixed by GCM: key and nonce, then the additional data (null output, so it is
  // authenticated but not written), then the plaintext, and the tag only after the final call. A
  // null context ends the chain at once.
  bool ok =
      ctx && EVP_EncryptInit_ex2(ctx.get(), gcmCipher(), key, out.data(), nullptr) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytesOf(ad), static_cast<int>(ad.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len, plaintext.data(),
                        static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out.data() + kNonceSize + plaintext.size()) == 1;
  if (!ok) {
    // Sealing with a valid 32-byte key cannot fail; treat it as a broken library.
    base::Panic(base::Sprintf("secrets: AES-256-GCM seal failed: %s", opensslError()));
  }
  return out;
}

// Opens nonce || ciphertext || tag into out (resized to the plaintext length).
bool open(const uint8_t* key, std::span<const uint8_t> sealed, std::string_view ad, uint8_t* out) {
  // Returns before out is touched, so callers may pass the null pointer of an empty buffer here.
  if (sealed.size() < kOverhead) return false;
  size_t n = sealed.size() - kOverhead;
  Ctx ctx(EVP_CIPHER_CTX_new());
  uint8_t tag[kTagSize];
  // Copied because the control call that sets the tag takes a non-const pointer. For 60 sealed
  // bytes n is 32 and the tag starts at 44.
  std::memcpy(tag, sealed.data() + kNonceSize + n, kTagSize);
  int len = 0;
  // Decryption writes plaintext before the final call has compared the tag, so out means nothing
  // until the whole chain has succeeded.
  bool ok =
      ctx && EVP_DecryptInit_ex2(ctx.get(), gcmCipher(), key, sealed.data(), nullptr) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytesOf(ad), static_cast<int>(ad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &len, sealed.data() + kNonceSize, static_cast<int>(n)) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
  // Callers report a fixed text for a refusal, so the queued errors are dropped here instead of
  // surfacing in a later, unrelated message.
  ERR_clear_error();
  // Wipes plaintext that failed authentication, so no caller can use it.
  if (!ok) OPENSSL_cleanse(out, n);
  return ok;
}

// For tenant "t1" this gives "6:zuv/v1,8:data-key,2:t1,". Sealing and opening must build identical
// bytes or the tag will not match.
std::string dataKeyAdditionalData(std::string_view tenant) {
  return internal::encodeParts({kVersion, kDataKeyWord, tenant});
}

// Tenant "t1", record "r1" and field "sip_password" give
// "6:zuv/v1,6:column,2:t1,2:r1,12:sip_password,".
std::string fieldAdditionalData(const Label& l) {
  return internal::encodeParts({kVersion, kFieldWord, l.TenantID, l.RecordID, l.Field});
}

bool labelComplete(const Label& l) {
  return !l.TenantID.empty() && !l.RecordID.empty() && !l.Field.empty();
}

// The cause goes into the text and also in as a wrapped error of its own.
base::Error wrapCause(std::string prefix, std::string_view cause) {
  return base::Error::Wrap(prefix + std::string(cause), {base::Error::New(std::string(cause))});
}

}  // namespace

namespace internal {

// The length prefixes keep part boundaries unambiguous: "ab", "c" gives "2:ab,1:c," but "a", "bc"
// gives "1:a,2:bc,". Lengths count bytes, so a part may itself contain ":" or ",".
std::string encodeParts(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    out += std::to_string(p.size());
    out += ':';
    out += p;
    out += ',';
  }
  return out;
}

}  // namespace internal

// SecretBuffer

SecretBuffer::SecretBuffer(size_t n) : data_(n ? new uint8_t[n]() : nullptr), size_(n) {}

// The source's size is zeroed along with its pointer, so a moved-from buffer reads as empty.
SecretBuffer::SecretBuffer(SecretBuffer&& o) noexcept
    : data_(std::move(o.data_)), size_(std::exchange(o.size_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& o) noexcept {
  if (this != &o) {
    // The old bytes must be wiped before the pointer is replaced, since releasing the array does
    // not clear it. The self-assignment test keeps this from destroying the buffer's own contents.
    Clear();
    data_ = std::move(o.data_);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

SecretBuffer::~SecretBuffer() { Clear(); }

// Never grows the buffer. The tail is wiped now because the later Clear covers just the first n
// bytes.
void SecretBuffer::Truncate(size_t n) {
  if (n >= size_) return;
  OPENSSL_cleanse(data_.get() + n, size_ - n);
  size_ = n;
}

// Wiping comes first, while pointer and size are still known; a second call finds a null pointer
// and changes nothing.
void SecretBuffer::Clear() {
  if (data_) OPENSSL_cleanse(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

// Vault

struct Vault::Master {
  SecretBuffer key{kKeySize};
};

Vault NewVault(std::span<const uint8_t, 32> master) {
  auto m = std::make_shared<Vault::Master>();
  std::memcpy(m->key.data(), master.data(), kKeySize);
  Ctx ctx(EVP_CIPHER_CTX_new());
  // Serves a trial initialisation that encrypts nothing, so this zero nonce never protects data;
  // seal draws its own.
  uint8_t nonce[kNonceSize] = {};
  if (!gcmCipher() || !ctx ||
      EVP_EncryptInit_ex2(ctx.get(), gcmCipher(), m->key.data(), nonce, nullptr) != 1) {
    base::Panic(base::Sprintf("secrets: AES-256-GCM rejected a 32-byte key: %s", opensslError()));
  }
  return Vault(std::move(m));
}

// The opened key never leaves this function: the caller gets the sealed form to store and passes
// it back to the other methods.
base::Result<Bytes> Vault::NewDataKey(std::string_view tenantID) const {
  if (tenantID.empty()) return base::Unexpected(ErrLabel);
  std::string ad = dataKeyAdditionalData(tenantID);
  SecretBuffer dk(kKeySize);
  if (RAND_bytes(dk.data(), kKeySize) != 1) {
    return base::Unexpected(wrapCause("secrets: new data key: ", opensslError()));
  }
  return seal(master_->key.data(), dk.span(), ad);
}

// The tenant is part of the additional data, so a data key sealed for one tenant fails to open
// under another's ID.
base::Result<SecretBuffer> Vault::unwrap(std::span<const uint8_t> sealedDataKey,
                                         std::string_view tenantID) const {
  if (tenantID.empty()) return base::Unexpected(ErrLabel);
  std::string ad = dataKeyAdditionalData(tenantID);
  SecretBuffer dk(sealedDataKey.size() >= kOverhead ? sealedDataKey.size() - kOverhead : 0);
  if (!open(master_->key.data(), sealedDataKey, ad, dk.data())) {
    return base::Unexpected(wrapCause("secrets: unwrap data key: ", kOpenFailed));
  }
  // Authentication proves origin, not length: 44 sealed bytes could open to a 16-byte key, while
  // seal and open read 32 bytes from the pointer they are given.
  if (dk.size() != kKeySize) {
    return base::Unexpected(base::Error::New("secrets: unwrap data key: data key is not 32 bytes"));
  }
  return dk;
}

base::Result<Bytes> Vault::Encrypt(std::span<const uint8_t> sealedDataKey,
                                   std::span<const uint8_t> plaintext, const Label& label) const {
  // The label is checked before the data key is touched.
  if (!labelComplete(label)) return base::Unexpected(ErrLabel);
  std::string ad = fieldAdditionalData(label);
  auto dk = unwrap(sealedDataKey, label.TenantID);
  if (!dk) return base::Unexpected(dk.error());
  // The fresh nonce makes two seals of the same plaintext differ, so sealed values cannot be
  // compared for equality.
  return seal(dk->data(), plaintext, ad);
}

base::Result<Bytes> Vault::Encrypt(std::span<const uint8_t> sealedDataKey,
                                   std::string_view plaintext, const Label& label) const {
  return Encrypt(sealedDataKey, std::span<const uint8_t>(bytesOf(plaintext), plaintext.size()),
                 label);
}

base::Result<Bytes> Vault::Decrypt(std::span<const uint8_t> sealedDataKey,
                                   std::span<const uint8_t> sealed, const Label& label) const {
  if (!labelComplete(label)) return base::Unexpected(ErrLabel);
  std::string ad = fieldAdditionalData(label);
  auto dk = unwrap(sealedDataKey, label.TenantID);
  if (!dk) return base::Unexpected(dk.error());
  // Checked after the data key is opened, so a bad key is reported first. Only a missing nonce
  // gets this error: 11 bytes do, whereas 20 bytes reach open and fail as an authentication error.
  if (sealed.size() < kNonceSize) {
    return base::Unexpected(base::Error::New("secrets: ciphertext too short"));
  }
  Bytes out(sealed.size() >= kOverhead ? sealed.size() - kOverhead : 0);
  if (!open(dk->data(), sealed, ad, out.data())) {
    return base::Unexpected(wrapCause("secrets: decrypt: ", kOpenFailed));
  }
  return out;
}

// KeyedMAC: HMAC (RFC 2104) over SHA-256 from two digest states made once, the inner one
// having absorbed the key xor ipad and the encoded parts, the outer one the key xor opad; a
// message costs two state copies and the hashing of itself and of the inner digest.

struct KeyedMAC::State {
  struct MDDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }  // wipes the digest state
  };
  using MD = std::unique_ptr<EVP_MD_CTX, MDDeleter>;
  // Sum copies inner and outer and leaves them as KeyMAC made them; work is overwritten by each
  // Sum, hence one caller at a time.
  MD inner{EVP_MD_CTX_new()}, outer{EVP_MD_CTX_new()}, work{EVP_MD_CTX_new()};
};

namespace {

const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

constexpr size_t kBlockSize = 64;  // SHA-256's

}  // namespace

// These members are defined here because destroying the unique_ptr needs the complete State. A
// moved-from KeyedMAC holds none, so Sum must not be called on it.
KeyedMAC::KeyedMAC(std::unique_ptr<State> s) : s_(std::move(s)) {}
KeyedMAC::KeyedMAC(KeyedMAC&& o) noexcept = default;
KeyedMAC& KeyedMAC::operator=(KeyedMAC&& o) noexcept = default;
KeyedMAC::~KeyedMAC() = default;

base::Result<std::array<uint8_t, 32>> KeyedMAC::Sum(std::span<const uint8_t> message) {
  std::array<uint8_t, 32> inner{}, out{};
  unsigned int len = 0, outLen = 0;
  EVP_MD_CTX* w = s_->work.get();
  // Each copy replaces the whole of work, so leftovers of an earlier or failed Sum do not matter.
  // The inner digest is finished before work is reused for the outer one.
  bool ok = EVP_MD_CTX_copy_ex(w, s_->inner.get()) == 1 &&
            EVP_DigestUpdate(w, message.data(), message.size()) == 1 &&
            EVP_DigestFinal_ex(w, inner.data(), &len) == 1 && len == inner.size() &&
            EVP_MD_CTX_copy_ex(w, s_->outer.get()) == 1 &&
            EVP_DigestUpdate(w, inner.data(), inner.size()) == 1 &&
            EVP_DigestFinal_ex(w, out.data(), &outLen) == 1 && outLen == out.size();
  if (!ok) return base::Unexpected(wrapCause("secrets: mac: ", opensslError()));
  return out;
}

base::Result<KeyedMAC> Vault::KeyMAC(std::span<const uint8_t> sealedDataKey,
                                     std::string_view tenantID, std::string_view purpose) const {
  auto dk = unwrap(sealedDataKey, tenantID);
  if (!dk) return base::Unexpected(dk.error());
  std::string parts = internal::encodeParts({kVersion, kMACWord, tenantID, purpose});
  SecretBuffer ipad(kBlockSize), opad(kBlockSize);  // the key is shorter than a block
  // The 32-byte key is padded with zeros to the 64-byte block, so positions 32 to 63 hold plain
  // 0x36 and 0x5c. A key byte 0x01 becomes 0x37 and 0x5d.
  for (size_t i = 0; i < kBlockSize; ++i) {
    uint8_t k = i < dk->size() ? dk->data()[i] : 0;
    ipad.data()[i] = k ^ 0x36;
    opad.data()[i] = k ^ 0x5c;
  }
  auto s = std::make_unique<KeyedMAC::State>();
  // The encoded parts follow ipad in the inner state, so a message added by Sum continues the same
  // byte stream that MAC hashes in one piece. Changing one without the other would make their
  // results differ.
  bool ok = sha256() && s->inner && s->outer && s->work &&
            EVP_DigestInit_ex2(s->inner.get(), sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(s->inner.get(), ipad.data(), kBlockSize) == 1 &&
            EVP_DigestUpdate(s->inner.get(), parts.data(), parts.size()) == 1 &&
            EVP_DigestInit_ex2(s->outer.get(), sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(s->outer.get(), opad.data(), kBlockSize) == 1;
  if (!ok) return base::Unexpected(wrapCause("secrets: mac: ", opensslError()));
  return KeyedMAC(std::move(s));
}

base::Result<std::array<uint8_t, 32>> Vault::MAC(std::span<const uint8_t> sealedDataKey,
                                                 std::string_view tenantID,
                                                 std::string_view purpose,
                                                 std::span<const uint8_t> message) const {
  auto dk = unwrap(sealedDataKey, tenantID);
  if (!dk) return base::Unexpected(dk.error());
  std::string input = internal::encodeParts({kVersion, kMACWord, tenantID, purpose});
  // The message needs no length prefix: it comes last, after parts that delimit themselves.
  input.append(reinterpret_cast<const char*>(message.data()), message.size());
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), dk->data(), static_cast<int>(kKeySize), bytesOf(input), input.size(),
            out.data(), &len) ||
      len != out.size()) {
    return base::Unexpected(wrapCause("secrets: mac: ", opensslError()));
  }
  return out;
}

}  // namespace zuv::secrets
