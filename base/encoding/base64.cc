/*
 * Converts bytes to base64 text and back through the tables held by an Encoding. Encoding takes
 * three bytes at a time as a 24-bit number and cuts it into four 6-bit table indexes; decoding
 * reverses this and reports the offset of the first problem. DecodeString sizes a buffer and hands
 * the work to Decode, which writes into memory the caller owns. When decoding fails, the
 * destination may already hold the bytes of earlier groups.
 */
#include "base/encoding/base64.h"

#include <stdexcept>
#include <string>

namespace base::base64 {

namespace {

// The offset goes into both the text and the detail, so callers can read it without parsing the
// message.
Error Corrupt(size_t offset) {
  return Error::WithDetail("illegal base64 data at input byte " + std::to_string(offset),
                           CorruptInputError{static_cast<int64_t>(offset)});
}

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string Encoding::EncodeToString(std::string_view src) const {
  return EncodeToString(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(src.data()), src.size()));
}

std::string Encoding::EncodeToString(std::span<const uint8_t> src) const {
  std::string out(EncodedLen(src.size()), '\0');
  char* d = out.data();
  size_t i = 0;
  for (; i + 3 <= src.size(); i += 3) {
    // "foo" is 0x666f6f, which splits into 25, 38, 61, 47 and gives "Zm9v".
    uint32_t v = uint32_t{src[i]} << 16 | uint32_t{src[i + 1]} << 8 | src[i + 2];
    *d++ = encode_[v >> 18 & 0x3f];
    *d++ = encode_[v >> 12 & 0x3f];
    *d++ = encode_[v >> 6 & 0x3f];
    *d++ = encode_[v & 0x3f];
  }
  size_t rest = src.size() - i;
  if (rest == 0) return out;
  // The missing bytes count as zero, so the unused low bits of the last character are zero, as
  // strict decoding demands. A lone "f" gives 25 and 32, hence "Zg".
  uint32_t v = uint32_t{src[i]} << 16;
  if (rest == 2) v |= uint32_t{src[i + 1]} << 8;
  *d++ = encode_[v >> 18 & 0x3f];
  *d++ = encode_[v >> 12 & 0x3f];
  if (rest == 2) {
    *d++ = encode_[v >> 6 & 0x3f];
    if (padded_) *d++ = '=';
  } else if (padded_) {
    *d++ = '=';
    *d++ = '=';
  }
  return out;
}

// Decodes group after group of four characters. A group may be cut short by the end of the
// input (unpadded encodings only) or by padding, after which only line breaks may follow.
// The offsets reported follow the usual decoder's conventions so that error texts agree.
Result<size_t> Encoding::Decode(std::span<uint8_t> dst, std::string_view src) const {
  // This one check covers the writes below, since a full group adds three bytes and a shorter one
  // fewer.
  if (dst.size() < DecodedLen(src.size())) {
    throw std::length_error("base64: destination too small");
  }
  const size_t len = src.size();
  size_t si = 0;
  size_t n = 0;
  while (si < len) {
    uint8_t q[4] = {0, 0, 0, 0};
    size_t got = 4;  // characters of this group that carry data
    Error trailing;
    bool last = false;
    for (int j = 0; j < 4; j++) {
      if (si == len) {
        if (j == 0) return n;
        // A single leftover character carries six bits, too few for a byte. The offset steps back
        // over the characters already taken: "AAAAAA" with padding fails at 6 - 2 = 4.
        if (j == 1 || padded_) return Unexpected(Corrupt(si - j));
        got = j;
        last = true;
        break;
      }
      char c = src[si++];
      uint8_t v = decode_[static_cast<uint8_t>(c)];
      if (v != kInvalid) {
        q[j] = v;
        continue;
      }
      if (IsNewline(c)) {
        // Cancels the loop's increment, so a line break takes no place in the group.
        j--;
        continue;
      }
      if (!padded_ || c != '=' || j < 2) return Unexpected(Corrupt(si - 1));
      if (j == 2) {  // a second '=' must follow, line breaks allowed between
        while (si < len && IsNewline(src[si])) si++;
        if (si == len) return Unexpected(Corrupt(len));
        if (src[si] != '=') return Unexpected(Corrupt(si - 1));
        si++;
      }
      while (si < len && IsNewline(src[si])) si++;
      // Held back until this group is decoded, so a strict-mode error in the group is reported
      // first.
      if (si < len) trailing = Corrupt(si);
      got = j;
      last = true;
      break;
    }
    uint32_t v = uint32_t{q[0]} << 18 | uint32_t{q[1]} << 12 | uint32_t{q[2]} << 6 | q[3];
    uint8_t b0 = static_cast<uint8_t>(v >> 16);
    uint8_t b1 = static_cast<uint8_t>(v >> 8);
    uint8_t b2 = static_cast<uint8_t>(v);
    switch (got) {
      case 4:
        dst[n++] = b0;
        dst[n++] = b1;
        dst[n++] = b2;
        break;
      case 3:
        // Places not filled in q are zero, so a non-zero b2 can come only from the spare bits of
        // the third character. In "Zm9vYmF=" the F is 5, which leaves b2 at 0x40.
        if (strict_ && b2 != 0) return Unexpected(Corrupt(si - 1));
        dst[n++] = b0;
        dst[n++] = b1;
        break;
      case 2:
        if (strict_ && (b1 != 0 || b2 != 0)) return Unexpected(Corrupt(si - 2));
        dst[n++] = b0;
        break;
    }
    if (trailing) return Unexpected(std::move(trailing));
    if (last) break;
  }
  return n;
}

Result<std::vector<uint8_t>> Encoding::DecodeString(std::string_view src) const {
  std::vector<uint8_t> out(DecodedLen(src.size()));
  auto n = Decode(out, src);
  if (!n) return Unexpected(std::move(n.error()));
  // DecodedLen is an upper bound; padding and line breaks make the real count smaller.
  out.resize(*n);
  return out;
}

}  // namespace base::base64
