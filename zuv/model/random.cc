/*
 * Random bytes written as unpadded URL-safe base64, so n bytes give 4n/3 characters rounded up.
 */
#include "base/random.h"

#include <vector>

#include "base/encoding/base64.h"
#include "zuv/model/model.h"

namespace zuv::model {

std::string RandomToken(size_t n) {
  std::vector<uint8_t> b(n);
  base::RandomBytes(b);
  return base::base64::RawURLEncoding.EncodeToString(b);
}

std::string NewID() { return RandomToken(16); }

}  // namespace zuv::model
