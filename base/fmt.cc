/*
 * Format walks a format string, copies the literal text and reads the flags, width and verb after
 * each percent sign into a Directive. FormatArg then picks a helper by the argument's kind, and
 * the helpers append to the same output string, mostly through Pad. Verbs are not checked against
 * kinds here, since the format types in the header do that at compile time. MakeError turns the
 * finished text and the collected causes into an Error.
 */
#include "base/fmt.h"

#include <cstdlib>

#include "base/strings.h"

namespace base::fmt_internal {

namespace {

// Format starts a new one for each percent sign, so nothing carries over. A width of 0 means that
// none was given.
struct Directive {
  bool minus = false;
  bool zero = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  size_t width = 0;
  char verb = 0;
};

void WritePadding(std::string& out, size_t n, char c) { out.append(n, c); }

// Pads s to the width; zero padding only for numbers (zero is set by the caller).
void Pad(std::string& out, std::string_view s, const Directive& sp, bool zero) {
  if (sp.width == 0) {
    out += s;
    return;
  }
  size_t len = 0;  // the width counts runes, an invalid byte as one
  for (std::string_view r = s; !r.empty(); r.remove_prefix(DecodeRune(r).width)) ++len;
  // The width is a minimum, so longer text is never cut.
  if (sp.width <= len) {
    out += s;
    return;
  }
  if (sp.minus) {
    out += s;
    WritePadding(out, sp.width - len, ' ');
  } else {
    WritePadding(out, sp.width - len, zero ? '0' : ' ');
    out += s;
  }
}

void FormatInteger(std::string& out, uint64_t u, bool isSigned, int base, const Directive& sp) {
  bool negative = isSigned && static_cast<int64_t>(u) < 0;
  // Negating the unsigned value cannot overflow: the smallest int64 becomes 2^63, its true
  // magnitude.
  if (negative) u = -u;
  const char* digits = sp.verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  size_t prec = 0;
  // Zeros are added here as digits rather than by Pad, because they must follow the sign and
  // prefix. For %05d and -42, prec is 4 and two zeros give "-0042". The 0x prefix is not counted,
  // so %#08x of 42 is ten characters, "0x0000002a".
  if (sp.zero && !sp.minus && sp.width > 0) {
    prec = sp.width;
    if (negative || sp.plus || sp.space) --prec;  // room for the sign
  }
  char buf[64];
  size_t i = sizeof buf;
  // The body runs at least once, so that zero yields "0" and body[0] exists below.
  do {
    buf[--i] = digits[u % base];
    u /= base;
  } while (u != 0);
  std::string_view body(buf + i, sizeof buf - i);
  size_t zeros = prec > body.size() ? prec - body.size() : 0;
  std::string num;
  if (negative) {
    num += '-';
  } else if (sp.plus) {
    num += '+';
  } else if (sp.space) {
    num += ' ';
  }
  if (sp.sharp) {
    // Octal needs a leading 0 only if there is none yet: 8 becomes "010", but 0 stays "0".
    if (base == 8 && zeros == 0 && body[0] != '0') num += '0';
    if (base == 16) num += sp.verb == 'X' ? "0X" : "0x";
  }
  num.append(zeros, '0');
  num += body;
  Pad(out, num, sp, false);
}

void FormatFloatArg(std::string& out, double v, bool f32, const Directive& sp) {
  std::string num = FormatFloat(v, 'g', -1, f32 ? 32 : 64);
  // From here num[0] is always a sign, which lets the code below test num[1] for infinity and NaN.
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (sp.space && num[0] == '+' && !sp.plus) num[0] = ' ';
  // These are padded with spaces even under the 0 flag. Infinity keeps its plus sign unasked,
  // while NaN loses it unless a sign flag was given.
  if (num[1] == 'I' || num[1] == 'N') {
    if (num[1] == 'N' && !sp.space && !sp.plus) num.erase(0, 1);
    Pad(out, num, sp, false);
    return;
  }
  if (sp.plus || num[0] != '+') {
    // The zeros go between sign and digits: %06v of -2.5 writes "-", two zeros, then "2.5".
    if (sp.zero && !sp.minus && sp.width > num.size()) {
      out += num[0];
      WritePadding(out, sp.width - num.size(), '0');
      out.append(num, 1);
      return;
    }
    Pad(out, num, sp, false);
    return;
  }
  Pad(out, std::string_view(num).substr(1), sp, sp.zero && !sp.minus);
}

void FormatHexString(std::string& out, std::string_view s, const Directive& sp) {
  const char* digits = sp.verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < s.size(); ++i) {
    if (sp.space && i > 0) hex += ' ';
    // With the space flag each byte gets its own prefix, so "hi" gives "0x68 0x69"; otherwise only
    // the first does, giving "0x6869".
    if (sp.sharp && (sp.space || i == 0)) {
      hex += '0';
      hex += sp.verb == 'X' ? 'X' : 'x';
    }
    // Where char is signed, a byte such as 0xAB would be negative and index outside the digits.
    unsigned char c = static_cast<unsigned char>(s[i]);
    hex += digits[c >> 4];
    hex += digits[c & 0xF];
  }
  Pad(out, hex, sp, false);
}

void FormatText(std::string& out, std::string_view s, const Directive& sp) {
  switch (sp.verb) {
    case 'q':
      Pad(out, Quote(s), sp, false);
      break;
    case 'x':
    case 'X':
      FormatHexString(out, s, sp);
      break;
    default:
      Pad(out, s, sp, false);
  }
}

void FormatArg(std::string& out, const Arg& a, const Directive& sp, std::vector<Error>* causes) {
  switch (a.kind) {
    case Kind::kString:
      FormatText(out, a.s, sp);
      break;
    case Kind::kInt:
    case Kind::kUint: {
      int base = sp.verb == 'o' ? 8 : (sp.verb == 'x' || sp.verb == 'X') ? 16 : 10;
      FormatInteger(out, a.bits, a.kind == Kind::kInt, base, sp);
      break;
    }
    case Kind::kBool:
      Pad(out, a.bits ? "true" : "false", sp, false);
      break;
    case Kind::kFloat:
      FormatFloatArg(out, a.f, a.f32, sp);
      break;
    case Kind::kError: {
      // The pointer refers to the caller's own argument, which lives until the Sprintf or Errorf
      // call ends.
      const Error& e = *static_cast<const Error*>(a.p);
      if (!e) {
        // Success is Go's nil error.
        if (sp.verb == 'v') {
          Pad(out, "<nil>", sp, false);
        } else {
          out += "%!";
          out += sp.verb;
          out += "(<nil>)";
        }
        break;
      }
      // Sprintf passes no list. A success has already left through the branch above, so it never
      // becomes a cause.
      if (sp.verb == 'w' && causes) causes->push_back(e);
      FormatText(out, e.Text(), sp);
      break;
    }
    case Kind::kDuration:
      FormatText(out, FormatDuration(std::chrono::nanoseconds(static_cast<int64_t>(a.bits))), sp);
      break;
    case Kind::kStringer:
      FormatText(out, a.str(a.p), sp);
      break;
    case Kind::kNone:
      break;
  }
}

}  // namespace

// Never called at run time: the format types reject faulty formats at compile time.
void format_ends_with_a_lone_percent() { std::abort(); }
void format_has_more_verbs_than_arguments() { std::abort(); }
void format_has_more_arguments_than_verbs() { std::abort(); }
void format_has_an_unknown_verb() { std::abort(); }
void format_argument_type_cannot_be_printed() { std::abort(); }
void format_verb_does_not_suit_the_argument_type() { std::abort(); }
void format_wrap_verb_is_only_for_Errorf() { std::abort(); }
void format_flag_does_not_suit_the_verb() { std::abort(); }

void Format(std::string& out, std::string_view f, const Arg* args, size_t n,
            std::vector<Error>* causes) {
  size_t arg = 0;
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    Directive sp;
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-') {
        sp.minus = true;
        // Left alignment wins over zero padding in either order of the two flags.
        sp.zero = false;
      } else if (c == '0') {
        sp.zero = !sp.minus;
      } else if (c == '+') {
        sp.plus = true;
      } else if (c == '#') {
        sp.sharp = true;
      } else if (c == ' ') {
        sp.space = true;
      } else {
        break;
      }
    }
    for (; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i) {
      // The cap keeps the width below ten million, so it cannot overflow. Surplus digits are still
      // consumed, or one would be taken for the verb.
      if (sp.width < 1000000) sp.width = sp.width * 10 + (f[i] - '0');
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = f[i++];
    // A literal percent sign uses no argument and ignores its width, so "%5%" prints "%".
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (arg >= n) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    FormatArg(out, args[arg++], sp, causes);
  }
}

Error MakeError(std::string text, std::vector<Error> causes) {
  // Errorf also gets here if its only %w argument was a success.
  if (causes.empty()) return Error::New(std::move(text));
  return Error::Wrap(std::move(text), std::move(causes));
}

}  // namespace base::fmt_internal
