#pragma once

// Hexadecimal text of bytes: lower case when encoding, either case when decoding.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::hex {

// The text has an odd number of characters.
inline const Error ErrLength = Error::New("encoding/hex: odd length hex string");

// Detail of the error for a byte that is not a hexadecimal digit
// ("encoding/hex: invalid byte: U+0067 'g'"). Found with base::As.
struct InvalidByteError {
  uint8_t byte;
};

std::string EncodeToString(std::span<const uint8_t> src);
std::string EncodeToString(std::string_view src);

// Decodes the text; the first invalid byte is reported before an odd length.
[[nodiscard]] Result<std::vector<uint8_t>> DecodeString(std::string_view src);

}  // namespace base::hex
