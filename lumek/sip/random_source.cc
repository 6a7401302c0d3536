/*
 * Serves random numbers from a 512-byte buffer per thread, so draws need no lock; UUIDs come
 * straight from the base library.
 */
#include "lumek/sip/random_source.h"

#include <cstring>
#include <span>

#include "base/random.h"

namespace lumek::sip {

namespace {

struct RandomBuffer {
  static constexpr std::size_t kSize = 512;
  uint8_t bytes[kSize];
  // Starts at the end, so the first take refills.
  std::size_t pos = kSize;

  void refill() {
    base::RandomBytes(std::span<uint8_t>(bytes, kSize));
    pos = 0;
  }

  void take(uint8_t* out, std::size_t n) {
    while (n > 0) {
      if (pos == kSize) refill();
      // With 3 bytes left and 8 wanted, 3 are copied now and 5 after a refill.
      std::size_t k = kSize - pos < n ? kSize - pos : n;
      std::memcpy(out, bytes + pos, k);
      pos += k;
      out += k;
      n -= k;
    }
  }
};

RandomBuffer& threadBuffer() {
  thread_local RandomBuffer buf;
  return buf;
}

}  // namespace

uint64_t randomUint64() {
  uint64_t v;
  threadBuffer().take(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return v;
}

std::string newUUID() { return base::NewUUID(); }

}  // namespace lumek::sip
