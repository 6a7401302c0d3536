#include "base/json/parse.h"

#include "base/json/utf8.h"

namespace base::json {

namespace {

// The value of a \uXXXX escape starting at s[i] (the backslash), or -1.
int escapeAt(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t j = i + 2; j < i + 6; ++j) {
    char c = s[j];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      // Outside strings a backslash is a syntax error anyway, so escapes need no string tracking.
      int v = escapeAt(s, i);
      if (v >= 0xD800 && v <= 0xDBFF) {
        int low = escapeAt(s, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(s, i, 12);
          i += 12;
        } else {
          out += "\\ufffd";
          i += 6;
        }
      } else if (v >= 0xDC00 && v <= 0xDFFF) {
        out += "\\ufffd";
        i += 6;
      } else {
        // Any other escape: copy the backslash and the character it escapes.
        size_t n = std::min<size_t>(2, s.size() - i);
        out.append(s, i, n);
        i += n;
      }
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    internal::Rune r = internal::DecodeRune(s.substr(i));
    if (r.size == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, r.size);
      i += r.size;
    }
  }
  return out;
}

Result<nlohmann::json> Parse(std::string_view text) {
  try {
    return nlohmann::json::parse(Sanitize(text));
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(Error::New(std::string("json: ") + e.what()));
  }
}

}  // namespace base::json
