/*
 * Turns bytes into lower-case hexadecimal text and reads such text back in either case. Decoding
 * walks the text in pairs from left to right and stops at the first character that is not a digit,
 * which InvalidByte describes. An unpaired last character is examined after the pairs, which gives
 * a bad byte precedence over an odd length.
 */
#include "base/encoding/hex.h"

#include <cstdio>

namespace base::hex {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

int Value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte read as a code point of Latin-1, written "U+0067 'g'", the quoted character only
// when it is printable.
Error InvalidByte(uint8_t b) {
  // Room for "U+", four digits and the terminating zero; a byte needs no more than four.
  char code[8];
  std::snprintf(code, sizeof code, "U+%04X", b);
  std::string text = "encoding/hex: invalid byte: ";
  text += code;
  // Leaves out the control characters, the no-break space (0xa0) and the soft hyphen (0xad).
  bool printable = (b >= 0x20 && b < 0x7f) || (b >= 0xa1 && b != 0xad);
  if (printable) {
    text += " '";
    if (b < 0x80) {
      text += static_cast<char>(b);
    } else {  // UTF-8 of U+0080..U+00FF
      // 0xff becomes the two bytes 0xc3 0xbf.
      text += static_cast<char>(0xc0 | b >> 6);
      text += static_cast<char>(0x80 | (b & 0x3f));
    }
    text += '\'';
  }
  return Error::WithDetail(std::move(text), InvalidByteError{b});
}

}  // namespace

std::string EncodeToString(std::span<const uint8_t> src) {
  std::string out(src.size() * 2, '\0');
  for (size_t i = 0; i < src.size(); i++) {
    out[2 * i] = kDigits[src[i] >> 4];
    out[2 * i + 1] = kDigits[src[i] & 0x0f];
  }
  return out;
}

std::string EncodeToString(std::string_view src) {
  return EncodeToString(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(src.data()), src.size()));
}

Result<std::vector<uint8_t>> DecodeString(std::string_view src) {
  std::vector<uint8_t> out;
  out.reserve(src.size() / 2);
  size_t i = 0;
  // Written as i + 1 < size so that empty input cannot wrap around, and so that i ends on the
  // unpaired character if there is one.
  for (; i + 1 < src.size(); i += 2) {
    int hi = Value(src[i]);
    if (hi < 0) return Unexpected(InvalidByte(static_cast<uint8_t>(src[i])));
    int lo = Value(src[i + 1]);
    if (lo < 0) return Unexpected(InvalidByte(static_cast<uint8_t>(src[i + 1])));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (i < src.size()) {
    // "d4aaz" reports the 'z', while "ffeed" reaches the length error.
    if (Value(src[i]) < 0) return Unexpected(InvalidByte(static_cast<uint8_t>(src[i])));
    return Unexpected(ErrLength);
  }
  return out;
}

}  // namespace base::hex
