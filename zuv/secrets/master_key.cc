#include <openssl/crypto.h>

#include <cstring>

#include "base/encoding/base64.h"
#include "base/fmt.h"
#include "zuv/secrets/vault.h"

namespace zuv::secrets {

base::Result<MasterKey> ParseMasterKey(std::string_view text) {
  // Both decoders skip line feeds and carriage returns. The bytes are decoded into a buffer
  // that is wiped on every path.
  SecretBuffer buf(base::base64::StdEncoding.DecodedLen(text.size()) + 3);
  auto n = base::base64::StdEncoding.Decode(std::span<uint8_t>(buf.data(), buf.size()), text);
  if (!n) {
    auto raw =
        base::base64::RawURLEncoding.Decode(std::span<uint8_t>(buf.data(), buf.size()), text);
    if (!raw)
      return base::Unexpected(base::Errorf("secrets: master key is not base64: %w", n.error()));
    n = raw;
  }
  if (*n != 32) {
    return base::Unexpected(base::Errorf("secrets: master key must be 32 bytes, got %d", *n));
  }
  MasterKey key;
  std::memcpy(key.data(), buf.data(), 32);
  return key;
}

base::Error CheckKeyFileMode(std::string_view path, uint32_t mode) {
  if ((mode & 077) == 0) return {};
  return base::Errorf(
      "secrets: master key file %s has mode %o; make it readable by its owner only, for example "
      "with chmod 600",
      path, mode & 0777);
}

}  // namespace zuv::secrets
