#pragma once

// Small text helpers of the SIP stack: ASCII case conversion, the canonical lower-case form of
// header names, random tokens for tags and branches, and the IPv6-literal test used by the
// URI and Via writers. None of them keeps state; all may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumek::sip {

// Lower-cases the ASCII letters A to Z; every other byte is kept.
std::string ASCIIToLower(std::string_view s);
// Upper-cases the ASCII letters a to z; every other byte is kept.
std::string ASCIIToUpper(std::string_view s);

// The canonical lower-case form under which headers are looked up. Compact one-letter names
// stay as they are ("v" gives "v").
std::string HeaderToLower(std::string_view name);

// Appends n random characters of [0-9a-zA-Z] to out. The characters come from a per-thread
// generator seeded from the secure random source, so tags and branches cannot be predicted
// from earlier ones.
void RandStringBytesMask(std::string& out, std::size_t n);

// ---- used inside the SIP stack only ----

// Reports whether host is an IPv6 literal without brackets or zone (an IPv4-mapped address
// counts as IPv4). The URI and Via writers bracket such hosts.
bool isIPV6(std::string_view host);

// s.assign(text): the parsers fill their fields so. A text outside s is appended to the
// cleared string, which took two thirds of the instructions of assign (which checks for the
// overlap on the way) for the short texts of a message's fields.
inline void setText(std::string& s, std::string_view text) {
  const char* p = text.data();
  if (std::less_equal<>()(s.data(), p) && std::less<>()(p, s.data() + s.capacity())) {
    s.assign(text);  // a part of s itself
    return;
  }
  s.clear();
  s.append(text);
}

// Case-insensitive ASCII comparison; equal to comparing HeaderToLower of both sides.
inline bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    if ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z') return false;
  }
  return true;
}

// The long lower-case name of a compact header letter ('v' gives "via"), or empty when the
// letter has no long form known to the parser.
std::string_view compactToLong(char c);

// Appends the decimal text of v.
void appendInt(std::string& out, long long v);
void appendUint(std::string& out, unsigned long long v);

// Decimal conversions with the converter's error texts (strconv.ParseUint: parsing "x":
// invalid syntax / value out of range). parseUintBits accepts digits only and at most `bits`
// bits; parseIntText accepts an optional sign and 64-bit range (Atoi).
base::Result<uint64_t> parseUintBits(std::string_view s, int bits);
base::Result<long long> parseIntText(std::string_view s);

// The text in double quotes with Go-style escapes (\" \\ \n \xNN ...).
std::string quoteText(std::string_view s);

// White space as the parsers treat it.
inline bool isLWS(char c) { return c == ' ' || c == '\t'; }
inline bool isSpaceASCII(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
// Every ASCII white space, both ends.
inline std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpaceASCII(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceASCII(s.back())) s.remove_suffix(1);
  return s;
}
// Blanks and tabs, both ends.
inline std::string_view trimLWS(std::string_view s) {
  while (!s.empty() && isLWS(s.front())) s.remove_prefix(1);
  while (!s.empty() && isLWS(s.back())) s.remove_suffix(1);
  return s;
}
inline std::string_view trimLeftSpace(std::string_view s) {
  while (!s.empty() && isSpaceASCII(s.front())) s.remove_prefix(1);
  return s;
}

// A set of bytes for fast scanning.
struct ByteSet {
  bool in[256] = {};
  constexpr ByteSet() = default;
  constexpr ByteSet(std::initializer_list<int> cs) {
    for (int c : cs) {
      if (c >= 0) in[static_cast<unsigned char>(c)] = true;
    }
  }
  bool has(char c) const { return in[static_cast<unsigned char>(c)]; }
};

// The position of the first byte of s at or after i that is in set, or s.size().
inline std::size_t scanTo(std::string_view s, std::size_t i, const ByteSet& set) {
  while (i < s.size() && !set.has(s[i])) ++i;
  return i;
}

// The position of the first byte of s at or after from that is in set, or npos.
inline std::size_t findAny(std::string_view s, const ByteSet& set, std::size_t from = 0) {
  std::size_t i = scanTo(s, from, set);
  return i < s.size() ? i : std::string_view::npos;
}

// Digits only, at most 9 of them, into n: the common form of a SIP number, read without the
// general converter (which gives the error texts of everything else).
inline bool smallDecimal(std::string_view s, uint32_t& n) {
  if (s.empty() || s.size() > 9) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint32_t(c - '0');
  }
  n = v;
  return true;
}

// The position of the first CR, LF or NUL in [p, p+n), or n.
std::size_t findLineSpecial(const char* p, std::size_t n);

}  // namespace lumek::sip
