#pragma once

// UTF-8 decoding as the JSON writer and reader need it (internal to base/json).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base::json::internal {

struct Rune {
  char32_t value;
  size_t size;  // 0: the first byte does not start a valid encoding
};

// Decodes the rune at the start of s (which must not be empty). Valid means RFC 3629 UTF-8:
// shortest form, no surrogates, nothing above U+10FFFF; anything else gives size 0.
inline Rune DecodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;
  char32_t r;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
    r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 0};
  }
  if (s.size() < n) return {0, 0};
  for (size_t i = 1; i < n; ++i) {
    uint8_t c = b(i);
    if (c < lo || c > hi) return {0, 0};
    lo = 0x80;
    hi = 0xBF;
    r = (r << 6) | (c & 0x3F);
  }
  return {r, n};
}

}  // namespace base::json::internal
