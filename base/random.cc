#include "base/random.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace base {

namespace {

void fill(std::span<uint8_t> out) {
  while (!out.empty()) {
    size_t n = out.size() < INT_MAX ? out.size() : INT_MAX;
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      char reason[256];
      ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
      std::fprintf(stderr, "fatal: the secure random source failed: %s\n", reason);
      std::abort();
    }
    out = out.subspan(n);
  }
}

// Small draws (keys, IDs, tags, nonces) come from a per-thread block filled by one call of
// the source: a call per draw cost more than the bytes. Handed-out bytes are wiped from the
// block, and a forked child refills before its first draw, so no two processes give the same
// bytes.
constexpr size_t kBlock = 512;
constexpr size_t kSmall = 64;

std::atomic<uint64_t> g_forks{0};

struct Block {
  uint8_t bytes[kBlock];
  size_t used = kBlock;  // nothing left
  uint64_t forks = 0;
  ~Block() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

void take(std::span<uint8_t> out) {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  thread_local Block b;
  uint64_t forks = g_forks.load(std::memory_order_relaxed);
  if (b.forks != forks) {
    b.forks = forks;
    b.used = kBlock;
  }
  if (kBlock - b.used < out.size()) {
    fill(b.bytes);
    b.used = 0;
  }
  std::memcpy(out.data(), b.bytes + b.used, out.size());
  OPENSSL_cleanse(b.bytes + b.used, out.size());
  b.used += out.size();
}

}  // namespace

void RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (out.size() > kSmall) {
    fill(out);
    return;
  }
  take(out);
}

uint64_t RandomUint64() {
  uint8_t b[8];
  RandomBytes(b);
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

std::string NewUUID() {
  uint8_t b[16];
  RandomBytes(b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // variant 10
  constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  size_t pos = 0;
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) pos++;
    out[pos++] = kHex[b[i] >> 4];
    out[pos++] = kHex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace base
