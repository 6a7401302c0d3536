// Fuzz target of the bearer-token readers: the input is read as a key set, and as a token
// whose claims, when its header passes, are checked.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zuv/bearer/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto set = zuv::bearer::parseSet(in);
  if (auto parts = zuv::bearer::parseToken(in)) {
    if (set) {
      for (const auto& [kid, key] : *set) {
        (void)zuv::bearer::verifySignature(*key, parts->signedText, parts->signature);
      }
    }
    (void)zuv::bearer::checkClaims(parts->claims, "https://issuer.example", "zuv", 1.7e9);
  }
  // The claims reader on its own, as a token's second part would reach it.
  (void)zuv::bearer::checkClaims(in, "https://issuer.example", "zuv", 1.7e9);
  return 0;
}
