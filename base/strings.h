#pragma once

// Small string helpers with Go's semantics.

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// The first rune of s and its length in bytes, as Go's utf8.DecodeRuneInString: an empty s
// gives {U+FFFD, 0}; an invalid or overlong sequence, a surrogate or a value above U+10FFFF
// gives {U+FFFD, 1}.
struct DecodedRune {
  char32_t rune;
  size_t width;
};
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of r, as Go's utf8.AppendRune: a surrogate or a value above
// U+10FFFF is written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

// Reports whether r is white space by Go's unicode.IsSpace.
bool IsSpace(char32_t r);

// s without leading and trailing white space (Go's strings.TrimSpace, Unicode-aware).
std::string_view TrimSpace(std::string_view s);

// Reports whether a and b are equal ignoring ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace base
