/*
 * Converts between raw bytes and percent-escaped text for two contexts, path segments and queries.
 * The four public functions only choose a Mode; Escape and Unescape do the work in a single pass
 * over bytes, so multi-byte UTF-8 characters are escaped byte by byte. The modes differ in how
 * they treat space, "+" and a few reserved characters.
 */
#include "base/encoding/url.h"

#include "base/strconv.h"

namespace base {

namespace {

enum class Mode { kPathSegment, kQuery };

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Takes an unsigned char so that bytes from 0x80 up stay positive and reach the default case.
bool Keep(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return true;
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      return mode == Mode::kPathSegment;
    default:
      return false;
  }
}

std::string Escape(std::string_view s, Mode mode) {
  size_t extra = 0;
  for (unsigned char c : s) {
    // An escaped byte grows from one to three, hence 2 extra. A query space becomes "+" at equal
    // length, so it adds nothing and needs its own search below.
    if (!Keep(c, mode) && !(c == ' ' && mode == Mode::kQuery)) extra += 2;
  }
  if (extra == 0 && (mode != Mode::kQuery || s.find(' ') == std::string_view::npos)) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size() + extra);
  for (unsigned char c : s) {
    if (Keep(c, mode)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && mode == Mode::kQuery) {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0x0f];
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s. In "123%45%6" the last "%" is at 6 and 6 + 2 is not below
      // 8, so it fails, and substr clips the quoted escape to "%6".
      int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Unexpected(Error::New("invalid URL escape " + Quote(s.substr(i, 3))));
      }
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (c == '+' && mode == Mode::kQuery) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQuery); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQuery); }

}  // namespace base
