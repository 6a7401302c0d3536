#include "lumek/sip/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  const std::size_t at = out.size();
  // The characters are written in place: a push_back for each cost twice the drawing.
  out.resize_and_overwrite(at + n, [&](char* p, std::size_t) noexcept {
    uint64_t cache = randomUint64() >> 1;  // 63 bits
    int remain = 10;
    for (char *q = p + at, *end = p + at + n; q != end;) {
      if (remain == 0) {
        cache = randomUint64() >> 1;
        remain = 10;
      }
      unsigned idx = unsigned(cache & 0x3f);
      cache >>= 6;
      --remain;
      if (idx < kAlphabet.size()) *q++ = kAlphabet[idx];
    }
    return at + n;
  });
}

bool isIPV6(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return false;
  auto ip = base::netip::ParseAddr(host);
  return ip && ip->Is6() && !ip->Is4In6() && ip->Zone().empty();
}

namespace {

// The decimal digits of v written in place at the end of out: the writers append every port,
// sequence number and length this way (through a buffer and append it cost three times as
// much).
void appendDecimal(std::string& out, unsigned long long v, bool minus) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  std::size_t digits = 1;
  for (unsigned long long x = v; x >= 10; x /= 10) ++digits;
  const std::size_t at = out.size(), size = at + digits + (minus ? 1 : 0);
  // The operation's second argument is not used: libstdc++ 12 passes the grown capacity there
  // when the string has to grow, not the size asked for.
  out.resize_and_overwrite(size, [&](char* p, std::size_t) noexcept {
    char* end = p + size;
    while (v >= 100) {
      const unsigned i = unsigned(v % 100) * 2;
      v /= 100;
      end -= 2;
      end[0] = kPairs[i];
      end[1] = kPairs[i + 1];
    }
    if (v >= 10) {
      end -= 2;
      end[0] = kPairs[v * 2];
      end[1] = kPairs[v * 2 + 1];
    } else {
      *--end = char('0' + v);
    }
    if (minus) p[at] = '-';
    return size;
  });
}

}  // namespace

void appendInt(std::string& out, long long v) {
  if (v < 0) {
    appendDecimal(out, 0ull - static_cast<unsigned long long>(v), true);
  } else {
    appendDecimal(out, static_cast<unsigned long long>(v), false);
  }
}

void appendUint(std::string& out, unsigned long long v) { appendDecimal(out, v, false); }

base::Result<uint64_t> parseUintBits(std::string_view s, int bits) {
  return base::ParseUint(s, 10, bits);
}

base::Result<long long> parseIntText(std::string_view s) {
  auto v = base::Atoi(s);
  if (!v) return base::Unexpected(v.error());
  return static_cast<long long>(*v);
}

std::string quoteText(std::string_view s) { return base::Quote(s); }

std::size_t findLineSpecial(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'), nul = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)),
                               _mm_cmpeq_epi8(v, nul));
    int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + std::size_t(__builtin_ctz(unsigned(mask)));
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == '\r' || p[i] == '\n' || p[i] == '\0') return i;
  }
  return n;
}

}  // namespace lumek::sip
