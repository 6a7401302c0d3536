#include "lumek/sip/text.h"

#include <charconv>

#include "base/netip/netip.h"
#include "base/strconv.h"
#include "lumek/sip/random_source.h"

namespace lumek::sip {

namespace {

inline char lowerByte(char c) { return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c; }
inline char upperByte(char c) { return (c >= 'a' && c <= 'z') ? char(c - ('a' - 'A')) : c; }

constexpr std::string_view kAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

}  // namespace

std::string ASCIIToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerByte(c);
  return out;
}

std::string ASCIIToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upperByte(c);
  return out;
}

std::string HeaderToLower(std::string_view name) {
  // Every common name is at most 15 bytes, so the result stays in the string's own storage.
  return ASCIIToLower(name);
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && lowerByte(a[i]) != lowerByte(b[i])) return false;
  }
  return true;
}

std::string_view compactToLong(char c) {
  switch (lowerByte(c)) {
    case 'c':
      return "content-type";
    case 'f':
      return "from";
    case 'i':
      return "call-id";
    case 'l':
      return "content-length";
    case 'm':
      return "contact";
    case 't':
      return "to";
    case 'v':
      return "via";
    default:
      return {};
  }
}

void RandStringBytesMask(std::string& out, std::size_t n) {
  out.reserve(out.size() + n);
  uint64_t cache = randomUint64() >> 1;  // 63 bits
  int remain = 10;
  std::size_t done = 0;
  while (done < n) {
    if (remain == 0) {
      cache = randomUint64() >> 1;
      remain = 10;
    }
    unsigned idx = unsigned(cache & 0x3f);
    cache >>= 6;
    --remain;
    if (idx < kAlphabet.size()) {
      out.push_back(kAlphabet[idx]);
      ++done;
    }
  }
}

bool isIPV6(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return false;
  auto ip = base::netip::ParseAddr(host);
  return ip && ip->Is6() && !ip->Is4In6() && ip->Zone().empty();
}

void appendInt(std::string& out, long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendUint(std::string& out, unsigned long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

base::Result<uint64_t> parseUintBits(std::string_view s, int bits) {
  return base::ParseUint(s, 10, bits);
}

base::Result<long long> parseIntText(std::string_view s) {
  auto v = base::Atoi(s);
  if (!v) return base::Unexpected(v.error());
  return static_cast<long long>(*v);
}

std::string quoteText(std::string_view s) { return base::Quote(s); }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpaceASCII(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceASCII(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trimLWS(std::string_view s) {
  while (!s.empty() && isLWS(s.front())) s.remove_prefix(1);
  while (!s.empty() && isLWS(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trimLeftSpace(std::string_view s) {
  while (!s.empty() && isSpaceASCII(s.front())) s.remove_prefix(1);
  return s;
}

}  // namespace lumek::sip
