#pragma once

// Base64 (RFC 4648) in its four usual forms: the standard and the URL-safe alphabet, each
// with "=" padding or without it ("Raw"). Decoding skips '\r' and '\n' anywhere in the input
// and refuses every other byte outside the alphabet; Strict() also refuses encodings whose
// unused low bits are not zero, so every byte string has exactly one accepted text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::base64 {

// Detail of a decoding error ("illegal base64 data at input byte N"): the offset in the
// input of the first byte that cannot be where it is. Found with base::As.
struct CorruptInputError {
  int64_t offset;
};

class Encoding {
 public:
  // alphabet: the 64 characters in value order; padded: whether "=" completes the last group.
  constexpr Encoding(std::string_view alphabet, bool padded) : padded_(padded) {
    decode_.fill(kInvalid);
    for (size_t i = 0; i < 64; i++) {
      encode_[i] = alphabet[i];
      decode_[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
    }
  }

  // The same encoding with strict decoding.
  constexpr Encoding Strict() const {
    Encoding e = *this;
    e.strict_ = true;
    return e;
  }

  // Length of the text for n bytes.
  constexpr size_t EncodedLen(size_t n) const {
    return padded_ ? (n + 2) / 3 * 4 : (n * 8 + 5) / 6;
  }
  // Largest number of bytes a text of n characters decodes to.
  constexpr size_t DecodedLen(size_t n) const { return padded_ ? n / 4 * 3 : n * 6 / 8; }

  std::string EncodeToString(std::span<const uint8_t> src) const;
  std::string EncodeToString(std::string_view src) const;

  // Decodes src into dst, which must hold DecodedLen(src.size()) bytes (std::length_error
  // otherwise); returns the number of bytes written. Nothing is allocated, so a secret can be
  // decoded into a buffer the caller wipes.
  [[nodiscard]] Result<size_t> Decode(std::span<uint8_t> dst, std::string_view src) const;
  [[nodiscard]] Result<std::vector<uint8_t>> DecodeString(std::string_view src) const;

 private:
  static constexpr uint8_t kInvalid = 0xff;

  std::array<char, 64> encode_{};
  std::array<uint8_t, 256> decode_{};
  bool padded_;
  bool strict_ = false;
};

inline constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// RFC 4648 section 4, padded.
inline constexpr Encoding StdEncoding(kStdAlphabet, true);
// RFC 4648 section 5 (URL- and file-name-safe alphabet), padded.
inline constexpr Encoding URLEncoding(kURLAlphabet, true);
// Section 4 without padding.
inline constexpr Encoding RawStdEncoding(kStdAlphabet, false);
// Section 5 without padding.
inline constexpr Encoding RawURLEncoding(kURLAlphabet, false);

}  // namespace base::base64
