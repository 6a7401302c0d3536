#pragma once

// Small text helpers of the SIP stack: ASCII case conversion, the canonical lower-case form of
// header names, random tokens for tags and branches, and the IPv6-literal test used by the
// URI and Via writers. None of them keeps state; all may be called from any thread.

#include <cstddef>
#include <cstdint>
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

// Case-insensitive ASCII comparison; equal to comparing HeaderToLower of both sides.
bool asciiEqualFold(std::string_view a, std::string_view b);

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
std::string_view trimSpace(std::string_view s);   // every ASCII white space, both ends
std::string_view trimLWS(std::string_view s);     // blanks and tabs, both ends
std::string_view trimLeftSpace(std::string_view s);

}  // namespace lumek::sip
