/*
 * Turns nanosecond counts into text such as "1h2m3.5s" and back. Formatting fills a fixed buffer
 * from its end towards its start, so the smallest part is written first and the sign last. Parsing
 * reads number and unit pairs from the left, sums them as an unsigned magnitude and applies the
 * sign at the end. Bad input gives an error that quotes the whole original string.
 */
#include "base/duration.h"

#include <cstdint>

namespace base {

namespace {

constexpr uint64_t kMicrosecond = 1000;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
// 2^63, the magnitude of the lowest int64_t and one more than the highest, so only a negative
// duration may reach it.
constexpr uint64_t kLimit = uint64_t{1} << 63;

// Writes the prec lowest decimal digits of v before w, dropping trailing zeros and the point
// when nothing is left; returns v without those digits.
uint64_t FmtFrac(char* buf, size_t& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Once a nonzero digit is met, later zeros count: v = 1050 with prec 3 drops the last 0,
    // writes ".05" and returns 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void FmtInt(char* buf, size_t& w, uint64_t v) {
  // The body runs at least once, so zero still gives a digit, as in "1m0s".
  do {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

// The time package quotes input in errors: printable ASCII as is (with \" and \\), every
// byte of anything else as \xNN.
std::string TimeQuote(std::string_view s) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

Error Invalid(std::string_view orig) {
  return Error::New("time: invalid duration " + TimeQuote(orig));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Gives the unit's length in nanoseconds, or 0 for an unknown one, which the caller must reject
// before dividing by it.
uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return kMicrosecond;  // µs, μs
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return 0;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest text, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  // Negated as unsigned, since the lowest int64_t has no positive counterpart.
  if (neg) u = 0 - u;
  if (u < kSecond) {
    int prec;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < kMicrosecond) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      // The two UTF-8 bytes go in last one first, as the buffer fills backwards.
      buf[--w] = '\xB5';  // µ, U+00B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FmtFrac(buf, w, u, prec);
    FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // For 3661.5 s this writes ".5" and leaves 3661, which then splits into 1 s, 1 m and 1 h:
    // "1h1m1.5s".
    u = FmtFrac(buf, w, u, 9);
    FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Unexpected(Invalid(orig));
  // Units may come in any order and repeat: "1m1m" is two minutes.
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return Unexpected(Invalid(orig));
    // The integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Tested before multiplying, so v * 10 cannot wrap; the test after it catches the last
      // digit.
      if (v > kLimit / 10) return Unexpected(Invalid(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return Unexpected(Invalid(orig));
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction: digits beyond what fits are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Skipped digits change neither f nor scale, so f / scale stays the right fraction.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Unexpected(Invalid(orig));  // no digits, as in "." or "-.s"
    // The unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDigit(s[k])) ++k;
    if (k == 0) return Unexpected(Error::New("time: missing unit in duration " + TimeQuote(orig)));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = UnitOf(u);
    if (unit == 0) {
      return Unexpected(
          Error::New("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(orig)));
    }
    if (v > kLimit / unit) return Unexpected(Invalid(orig));
    v *= unit;
    if (f > 0) {
      // For "1.5h", f = 5 and scale = 10 add 1.8e12 ns. The cast cuts off what is below a
      // nanosecond, so "0.5ns" gives 0.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Unexpected(Invalid(orig));
    }
    d += v;
    if (d > kLimit) return Unexpected(Invalid(orig));
  }
  // Also right for d = 2^63, which becomes the lowest int64_t.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  if (d > kLimit - 1) return Unexpected(Invalid(orig));
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

}  // namespace base
