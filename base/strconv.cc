/*
 * Reads integers, booleans and floats from text, writes numbers back as text and quotes strings.
 * Signed parsing strips the sign and passes the magnitude to ParseUnsigned; NumErr builds the
 * parse errors from the caller's whole input, sign and prefix included. ParseFloat checks the form
 * itself before it lets from_chars read the value. FormatFloat gets digits and a decimal point
 * position from Digits and lays them out with FmtE or FmtF, except for 'f' with a given precision,
 * which to_chars writes directly. The functions keep no state between calls.
 */
#include "base/strconv.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/strings.h"

namespace base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Setting bit 0x20 folds an ASCII capital onto its small letter. A result from 'a' to 'z' can come
// only from a letter, so comparing it with a letter is exact.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// The input is quoted so that control and invalid bytes stay visible in the text. The detail owns
// copies of fn and num, since the views may not outlive the call, and reason is passed on as a
// cause so that Is finds the sentinel.
Error NumErr(std::string_view fn, std::string_view num, Error reason) {
  std::string text = "strconv.";
  text += fn;
  text += ": parsing ";
  text += Quote(num);
  text += ": ";
  text += reason.Text();
  return Error::WithDetail(std::move(text), NumError{std::string(fn), std::string(num), reason},
                           {reason});
}

// Go's rule for '_' in a base-0 literal: only between digits (a base prefix counts as one).
bool UnderscoreOK(std::string_view s) {
  // The kind of the last character: '^' at the start, '0' for a digit or prefix, '_' for an
  // underscore, '!' for anything else. In "1__0" the second '_' finds '_' instead of '0' and
  // fails.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && Lower(s[i]) >= 'a' && Lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The unsigned parse shared by ParseUint and ParseInt; fn names the caller in errors.
Result<uint64_t> ParseUnsigned(std::string_view s, int base, int bitSize, std::string_view fn,
                               std::string_view num) {
  if (s.empty()) return Unexpected(NumErr(fn, num, ErrSyntax));
  bool base0 = base == 0;
  // Keeps the prefix for UnderscoreOK: in "0x_1f" the '_' is allowed only because "0x" stands
  // before it.
  std::string_view s0 = s;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // At least one character must follow the prefix. A bare "0x" falls to the octal branch,
      // where 'x' counts as digit 33 and is a syntax error.
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // For "0" alone this leaves nothing to read, and the loop below gives 0.
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return Unexpected(NumErr(fn, num, Error::New("invalid base " + Itoa(base))));
  }
  if (bitSize == 0) {
    bitSize = 64;
  } else if (bitSize < 0 || bitSize > 64) {
    return Unexpected(NumErr(fn, num, Error::New("invalid bit size " + Itoa(bitSize))));
  }
  // The smallest n for which n * base no longer fits 64 bits; for base 10 it is
  // 1844674407370955162. The base must be settled by now, as 0 would divide by zero.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  // 64 bits are a case apart because shifting a 64-bit value by 64 is undefined.
  const uint64_t maxVal =
      bitSize == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bitSize) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      // Only noted here; the places of the underscores are checked after the loop, so a range
      // error is reported first.
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return Unexpected(NumErr(fn, num, ErrSyntax));
    }
    if (d >= base) return Unexpected(NumErr(fn, num, ErrSyntax));
    if (n >= cutoff) return Unexpected(NumErr(fn, num, ErrRange));
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + static_cast<uint64_t>(d);
    // n1 < n catches a wrap past 64 bits, n1 > maxVal a narrower limit: "256" in 8 bits reaches
    // 250 + 6, above 255.
    if (n1 < n || n1 > maxVal) return Unexpected(NumErr(fn, num, ErrRange));
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return Unexpected(NumErr(fn, num, ErrSyntax));
  return n;
}

Result<int64_t> ParseSigned(std::string_view s, int base, int bitSize, std::string_view fn) {
  if (s.empty()) return Unexpected(NumErr(fn, s, ErrSyntax));
  // Errors quote the input with its sign, which s is about to lose.
  std::string_view s0 = s;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  // Up to 18 decimal digits cannot overflow 64 bits: read them at once (the SIP parser reads
  // the ports, sequence numbers and lengths of every message through Atoi).
  if (base == 10 && (bitSize == 0 || bitSize == 64) && !s.empty() && s.size() <= 18) {
    int64_t n = 0;
    bool digits = true;
    for (char c : s) {
      if (c < '0' || c > '9') {
        digits = false;
        // No error is made here: the general parse below starts again and reports it.
        break;
      }
      n = n * 10 + (c - '0');
    }
    if (digits) return neg ? -n : n;
  }
  Result<uint64_t> un = ParseUnsigned(s, base, bitSize, fn, s0);
  // Errors other than a range error leave here, among them a bad bitSize, so the shift below is by
  // 0 to 63.
  if (!un && !Is(un.error(), ErrRange)) return Unexpected(un.error());
  if (bitSize == 0) bitSize = 64;
  // The magnitude was checked against all bitSize bits, so 8 bits let 255 through. A positive
  // value must stay below 128, while a negative one may reach it, giving -128.
  const uint64_t cutoff = uint64_t{1} << (bitSize - 1);
  if (!un || (!neg && *un >= cutoff) || (neg && *un > cutoff)) {
    return Unexpected(NumErr(fn, s0, ErrRange));
  }
  // Negated while unsigned: for the lowest int64_t the magnitude 2^63 has no positive signed form
  // to negate.
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

// Decimal digits of |v| with the position of the decimal point: v = 0.d1d2d3... * 10^dp.
// nsig < 0 asks for the shortest digits that read back as v; else nsig significant digits,
// with trailing zeros dropped when trim is set. Zero has no digits and dp 0.
struct Decimal {
  // 2.5 is d "25" with dp 1; 0.00012 is d "12" with dp -3.
  std::string d;
  int dp = 0;
};

Decimal Digits(double v, bool f32, int nsig, bool trim) {
  char buf[1100];  // a double has at most 767 significant digits
  std::to_chars_result r;
  v = std::fabs(v);
  if (nsig < 0) {
    // The shortest digits depend on the type: 1.0 / 3 needs 16 of them as a double but 8 as a
    // float.
    r = f32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                            std::chars_format::scientific)
            : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  } else {
    // Keeps the text within buf. FmtE fills places beyond the digits it gets with zeros.
    if (nsig > 1000) nsig = 1000;
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, nsig - 1);
  }
  std::string_view s(buf, r.ptr - buf);
  size_t e = s.find('e');
  Decimal out;
  for (char c : s.substr(0, e)) {
    if (c != '.') out.d += c;
  }
  int exp = 0;
  // from_chars refuses a leading '+', so that is skipped, while a '-' is left for it to read.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  // The text has one digit before the point and Decimal has none: 1.234e+03 becomes 0.1234 * 10^4.
  out.dp = exp + 1;
  if (trim || nsig < 0) {
    while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  }
  // Untrimmed zeros such as "0000" are cleared too, so the formatters can know zero by its empty
  // digits.
  if (out.d.empty() || out.d.find_first_not_of('0') == std::string::npos) {
    out.d.clear();
    out.dp = 0;
  }
  return out;
}

std::string FmtE(bool neg, const Decimal& d, int prec, char fmt) {
  std::string out;
  if (neg) out += '-';
  int nd = static_cast<int>(d.d.size());
  out += nd != 0 ? d.d[0] : '0';
  if (prec > 0) {
    out += '.';
    int i = 1;
    // Digits after the first run up to m, then zeros fill up to prec: 0 with prec 3 has no digits
    // and gives "0.000e+00".
    int m = std::min(nd, prec + 1);
    if (i < m) {
      out.append(d.d, i, m - i);
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  out += fmt;
  int exp = nd == 0 ? 0 : d.dp - 1;
  if (exp < 0) {
    out += '-';
    exp = -exp;
  } else {
    out += '+';
  }
  if (exp < 10) out += '0';
  out += std::to_string(exp);
  return out;
}

std::string FmtF(bool neg, const Decimal& d, int prec) {
  std::string out;
  if (neg) out += '-';
  int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    // Digits that belong before the point; if there are too few, zeros follow. 1e21 has one digit
    // and dp 22, so 21 zeros.
    int m = std::min(nd, d.dp);
    out.append(d.d, 0, m);
    out.append(d.dp - m, '0');
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // Index of the i-th decimal in d. For 0.0001, with d "1" and dp -3, places 1 to 3 fall
      // before the digits and print '0', and place 4 is index 0.
      int j = d.dp + i - 1;
      out += (j >= 0 && j < nd) ? d.d[j] : '0';
    }
  }
  return out;
}

// Go's unicode.IsPrint, cut down to the ranges text usually meets: controls, spaces other than
// U+0020, format characters, surrogates, private use and noncharacters are not printable.
bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0 || r == 0xAD) return false;  // C1 controls, no-break space, soft hyphen
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x8E2 ||
      r == 0x1680 || r == 0x180E) {
    return false;
  }
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000) {
    return false;  // spaces, zero-width and direction marks, line and paragraph separators
  }
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates, private use
  if ((r >= 0xFDD0 && r <= 0xFDEF) || r == 0xFEFF || (r >= 0xFFF0 && r <= 0xFFFB)) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // noncharacters U+xxFFFE, U+xxFFFF
  if ((r >= 0xE0000 && r <= 0xE007F) || (r >= 0xE01F0)) return false;  // tags, private use
  return true;
}

}  // namespace

// No sign is stripped, so "+1" and "-1" fail in the digit loop as syntax errors.
Result<uint64_t> ParseUint(std::string_view s, int base, int bitSize) {
  return ParseUnsigned(s, base, bitSize, "ParseUint", s);
}

Result<int64_t> ParseInt(std::string_view s, int base, int bitSize) {
  return ParseSigned(s, base, bitSize, "ParseInt");
}

Result<int64_t> Atoi(std::string_view s) { return ParseSigned(s, 10, 64, "Atoi"); }

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Unexpected(NumErr("ParseBool", s, ErrSyntax));
}

Result<double> ParseFloat(std::string_view s) {
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  std::string lower;
  for (char c : t) lower += Lower(c);
  double v = 0;
  if (lower == "inf" || lower == "infinity") {
    v = std::numeric_limits<double>::infinity();
  } else if (lower == "nan") {
    v = std::numeric_limits<double>::quiet_NaN();
  } else {
    bool hex = lower.starts_with("0x");
    // from_chars takes hexadecimal digits without a "0x" prefix.
    std::string_view body = std::string_view(lower).substr(hex ? 2 : 0);
    auto digit = [&](char c) { return (c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f'); };
    // from_chars also takes its own spellings of infinity and NaN: digits first here.
    if (body.empty() ||
        !(digit(body[0]) || (body[0] == '.' && body.size() > 1 && digit(body[1])))) {
      return Unexpected(NumErr("ParseFloat", s, ErrSyntax));
    }
    if (hex && body.find('p') == std::string_view::npos) {
      return Unexpected(NumErr("ParseFloat", s, ErrSyntax));
    }
    auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v, fmt);
    // The whole body must be used up: "1,5" stops at the comma and "1e" before the 'e', and both
    // fail.
    if (p != body.data() + body.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range)) {
      return Unexpected(NumErr("ParseFloat", s, ErrSyntax));
    }
    if (ec == std::errc::result_out_of_range) {
      // Out of range either way: too large fails, too small is zero.
      std::string whole = hex ? "0x" + std::string(body) : std::string(body);
      // from_chars reports overflow and underflow with the same code; strtod gives infinity only
      // for the first. It needs the "0x" back to read hexadecimal.
      double big = std::strtod(whole.c_str(), nullptr);
      if (std::isinf(big)) return Unexpected(NumErr("ParseFloat", s, ErrRange));
      v = 0;
    }
  }
  // Applied last, so "-0" gives negative zero.
  return neg ? -v : v;
}

std::string Itoa(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string FormatFloat(double f, char fmt, int prec, int bitSize) {
  bool f32 = bitSize == 32;
  // Rounded first, so that each format below works on the float's value.
  if (f32) f = static_cast<float>(f);
  // NaN and infinities leave before Digits, which looks for an exponent in the text.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  bool neg = std::signbit(f);
  bool shortest = prec < 0;
  switch (fmt) {
    case 'e':
    case 'E': {
      Decimal d = Digits(f, f32, shortest ? -1 : prec + 1, false);
      // One digit stands before the point. Zero has none, hence the lower bound of 0.
      if (shortest) prec = std::max(static_cast<int>(d.d.size()) - 1, 0);
      return FmtE(neg, d, prec, fmt);
    }
    case 'f': {
      if (shortest) {
        Decimal d = Digits(f, f32, -1, true);
        // The digits right of the point: 2 - 1 = 1 for 2.5, while 1 - 22 for 1e21 is raised to 0.
        return FmtF(neg, d, std::max(static_cast<int>(d.d.size()) - d.dp, 0));
      }
      // Correctly rounded fixed notation; the longest double needs 309 integer digits.
      std::string out(static_cast<size_t>(prec) + 330, '\0');
      auto r =
          std::to_chars(out.data(), out.data() + out.size(), f, std::chars_format::fixed, prec);
      out.resize(r.ptr - out.data());
      return out;
    }
    case 'g':
    case 'G': {
      if (prec == 0) prec = 1;
      Decimal d = Digits(f, f32, shortest ? -1 : prec, true);
      int nd = static_cast<int>(d.d.size());
      int eprec = prec;
      if (shortest) {
        prec = nd;
        eprec = 6;
      } else if (eprec > nd && nd >= d.dp) {
        eprec = nd;
      }
      int exp = d.dp - 1;
      // In shortest form eprec is 6, so 123456 (exp 5) stays plain and 1e6 (exp 6) becomes
      // "1e+06". 0.0001 has exp -4 and stays plain too.
      if (exp < -4 || exp >= eprec) {
        if (prec > nd) prec = nd;
        return FmtE(neg, d, prec - 1, fmt == 'g' ? 'e' : 'E');
      }
      // Limits the decimals to digits that exist: 100 with prec 5 has one digit and dp 3, so none
      // follow the point.
      if (prec > d.dp) prec = nd;
      return FmtF(neg, d, std::max(prec - d.dp, 0));
    }
    default:
      return std::string("%") + fmt;
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    char32_t r = d.rune;
    // Width 1 tells an invalid byte from a real U+FFFD, which takes three bytes. Only that byte is
    // dropped, and decoding resumes at the next.
    if (d.width == 1 && r == 0xFFFD) {
      unsigned char c = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kLowerHex[c >> 4];
      out += kLowerHex[c & 0xF];
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(d.width);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          out += kLowerHex[(r >> 4) & 0xF];
          out += kLowerHex[r & 0xF];
        } else if (r < 0x10000) {
          out += "\\u";
          for (int sh = 12; sh >= 0; sh -= 4) out += kLowerHex[(r >> sh) & 0xF];
        } else {
          out += "\\U";
          for (int sh = 28; sh >= 0; sh -= 4) out += kLowerHex[(r >> sh) & 0xF];
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace base
