/*
 * Hashes the data in one call, then spells each digest byte as two hex digits.
 */
#include "base/hash.h"

#include <openssl/evp.h>

#include <array>

namespace base {

std::string HexHash(const EVP_MD* md, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> buf{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), buf.data(), &n, md, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    // Unsigned bytes keep the index within 0 to 15: 0xa7 gives 'a' (10), then '7'.
    out.push_back(kHex[buf[i] >> 4]);
    out.push_back(kHex[buf[i] & 15]);
  }
  return out;
}

}  // namespace base
