#include "zuv/api/body.h"

#include <charconv>

#include "base/fmt.h"
#include "base/json/utf8.h"
#include "base/strings.h"

namespace zuv::api {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The outcome of checking the syntax of the first value.
struct Scan {
  enum Status { kComplete, kSyntax, kIncomplete, kNothing };
  Status status;
  size_t pos;  // kComplete: the end of the value; kSyntax: the faulty byte
};

constexpr size_t kMaxDepth = 10000;

// Checks the first JSON value of s without building it, with an explicit stack so that deep
// nesting costs no recursion. A top-level scalar ends at the first byte that cannot continue
// it; a container at its closing bracket.
Scan scanValue(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  std::vector<char> stack;  // '{' or '['
  auto skip = [&] {
    while (i < n && isSpace(s[i])) ++i;
  };
  skip();
  if (i == n) return {Scan::kNothing, i};
  // Scans the string starting at s[i] == '"'; 0 ok, 1 syntax at i, 2 incomplete.
  auto scanString = [&]() -> int {
    ++i;
    while (i < n) {
      char c = s[i];
      if (c == '"') {
        ++i;
        return 0;
      }
      if (static_cast<uint8_t>(c) < 0x20) return 1;
      if (c == '\\') {
        ++i;
        if (i == n) return 2;
        c = s[i];
        if (c == 'u') {
          for (int k = 0; k < 4; ++k) {
            ++i;
            if (i == n) return 2;
            if (!isHex(s[i])) return 1;
          }
        } else if (c != '"' && c != '\\' && c != '/' && c != 'b' && c != 'f' && c != 'n' &&
                   c != 'r' && c != 't') {
          return 1;
        }
      }
      ++i;
    }
    return 2;
  };
  auto scanNumber = [&]() -> int {
    if (s[i] == '-') {
      ++i;
      if (i == n) return 2;
    }
    if (s[i] == '0') {
      ++i;
    } else if (s[i] >= '1' && s[i] <= '9') {
      while (i < n && isDigit(s[i])) ++i;
    } else {
      return 1;
    }
    if (i < n && s[i] == '.') {
      ++i;
      if (i == n) return 2;
      if (!isDigit(s[i])) return 1;
      while (i < n && isDigit(s[i])) ++i;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i == n) return 2;
      if (s[i] == '+' || s[i] == '-') {
        ++i;
        if (i == n) return 2;
      }
      if (!isDigit(s[i])) return 1;
      while (i < n && isDigit(s[i])) ++i;
    }
    // A number that runs to the end of the input inside a container is incomplete only
    // because the container is; at the top level it is whole.
    return 0;
  };
  auto scanLiteral = [&](std::string_view lit) -> int {
    for (char want : lit) {
      if (i == n) return 2;
      if (s[i] != want) return 1;
      ++i;
    }
    return 0;
  };

  // State: expecting a value (possibly the first of an array: ']' allowed when emptyOK).
  enum class State { kValue, kValueOrClose, kKeyOrClose, kKey, kColon, kAfterValue };
  State st = State::kValue;
  while (true) {
    skip();
    if (i == n) return {Scan::kIncomplete, i};
    char c = s[i];
    switch (st) {
      case State::kValueOrClose:
        if (c == ']') {
          stack.pop_back();
          ++i;
          if (stack.empty()) return {Scan::kComplete, i};
          st = State::kAfterValue;
          break;
        }
        [[fallthrough]];
      case State::kValue: {
        int r = 0;
        if (c == '{' || c == '[') {
          if (stack.size() >= kMaxDepth) return {Scan::kSyntax, i};
          stack.push_back(c);
          ++i;
          st = c == '{' ? State::kKeyOrClose : State::kValueOrClose;
          break;
        }
        if (c == '"') {
          r = scanString();
        } else if (c == '-' || isDigit(c)) {
          r = scanNumber();
        } else if (c == 't') {
          r = scanLiteral("true");
        } else if (c == 'f') {
          r = scanLiteral("false");
        } else if (c == 'n') {
          r = scanLiteral("null");
        } else {
          return {Scan::kSyntax, i};
        }
        if (r == 1) return {Scan::kSyntax, i};
        if (r == 2) return {Scan::kIncomplete, i};
        if (stack.empty()) return {Scan::kComplete, i};
        st = State::kAfterValue;
        break;
      }
      case State::kKeyOrClose:
        if (c == '}') {
          stack.pop_back();
          ++i;
          if (stack.empty()) return {Scan::kComplete, i};
          st = State::kAfterValue;
          break;
        }
        [[fallthrough]];
      case State::kKey: {
        if (c != '"') return {Scan::kSyntax, i};
        int r = scanString();
        if (r == 1) return {Scan::kSyntax, i};
        if (r == 2) return {Scan::kIncomplete, i};
        st = State::kColon;
        break;
      }
      case State::kColon:
        if (c != ':') return {Scan::kSyntax, i};
        ++i;
        st = State::kValue;
        break;
      case State::kAfterValue:
        if (stack.empty()) return {Scan::kComplete, i};
        if (c == ',') {
          ++i;
          st = stack.back() == '{' ? State::kKey : State::kValue;
        } else if ((c == '}' && stack.back() == '{') || (c == ']' && stack.back() == '[')) {
          stack.pop_back();
          ++i;
          if (stack.empty()) return {Scan::kComplete, i};
          st = State::kAfterValue;
        } else {
          return {Scan::kSyntax, i};
        }
        break;
    }
  }
}

constexpr char32_t kReplacement = 0xFFFD;

DecodeFailure failure(DecodeFailure::Kind kind, std::string field = {}, std::string expected = {}) {
  DecodeFailure f;
  f.kind = kind;
  f.field = std::move(field);
  f.expected = std::move(expected);
  return f;
}

// Binds a value whose syntax scanValue has already accepted, so it reads without checks.
class Binder {
 public:
  explicit Binder(std::string_view s) : s_(s) {}

  DecodeFailure top(const std::function<void(Fields&)>& describe) {
    skip();
    if (s_[i_] == 'n') return {};
    if (s_[i_] != '{') return failure(DecodeFailure::kNotObject);
    Fields f;
    describe(f);
    return object(f, "");
  }

 private:
  void skip() {
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  }

  uint32_t hex4() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (isDigit(c)) {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else {
        v |= c - 'A' + 10;
      }
    }
    return v;
  }

  // Reads the string at s_[i_] == '"'.
  std::string str() {
    std::string out;
    ++i_;
    while (true) {
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c == '\\') {
        char e = s_[i_ + 1];
        i_ += 2;
        switch (e) {
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            uint32_t r = hex4();
            if (r >= 0xD800 && r < 0xDC00) {
              // A high surrogate pairs only with an escaped low one that follows at once.
              if (i_ + 6 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
                size_t save = i_;
                i_ += 2;
                uint32_t lo = hex4();
                if (lo >= 0xDC00 && lo < 0xE000) {
                  base::AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
                  break;
                }
                i_ = save;
              }
              base::AppendRune(out, kReplacement);
            } else if (r >= 0xDC00 && r < 0xE000) {
              base::AppendRune(out, kReplacement);
            } else {
              base::AppendRune(out, r);
            }
            break;
          }
          default:
            out += e;
            break;  // " \ /
        }
        continue;
      }
      if (static_cast<uint8_t>(c) < 0x80) {
        out += c;
        ++i_;
        continue;
      }
      auto r = base::json::internal::DecodeRune(s_.substr(i_));
      if (r.size == 0) {
        base::AppendRune(out, kReplacement);
        ++i_;
      } else {
        out.append(s_.substr(i_, r.size));
        i_ += r.size;
      }
    }
  }

  // The literal text of the number at s_[i_].
  std::string_view number() {
    size_t start = i_;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (!(isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) break;
      ++i_;
    }
    return s_.substr(start, i_ - start);
  }

  static std::string join(std::string_view path, std::string_view key) {
    return path.empty() ? std::string(key) : std::string(path) + "." + std::string(key);
  }

  static DecodeFailure typeError(std::string path, const char* expected) {
    return failure(DecodeFailure::kType, std::move(path), expected);
  }

  static bool foldEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k) {
      char x = a[k], y = b[k];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  }

  DecodeFailure object(Fields& f, const std::string& path) {
    ++i_;  // '{'
    skip();
    if (s_[i_] == '}') {
      ++i_;
      return {};
    }
    while (true) {
      skip();
      std::string key = str();
      skip();
      ++i_;  // ':'
      skip();
      const Fields::Member* m = nullptr;
      for (const auto& cand : f.members()) {
        if (cand.key == key) {
          m = &cand;
          break;
        }
      }
      if (!m) {
        for (const auto& cand : f.members()) {
          if (foldEqual(cand.key, key)) {
            m = &cand;
            break;
          }
        }
      }
      if (!m) return failure(DecodeFailure::kUnknownField, key);
      DecodeFailure fail = member(*m, join(path, m->key));
      if (fail.kind != DecodeFailure::kNone) return fail;
      skip();
      if (s_[i_++] == '}') return {};
      // ','
    }
  }

  DecodeFailure member(const Fields::Member& m, std::string path) {
    char c = s_[i_];
    if (c == 'n') {
      i_ += 4;
      return {};
    }
    using K = Fields::Kind;
    switch (m.kind) {
      case K::kString:
      case K::kOptString:
        if (c != '"') return typeError(std::move(path), "a string");
        if (m.kind == K::kString) {
          *static_cast<std::string*>(m.target) = str();
        } else {
          *static_cast<std::optional<std::string>*>(m.target) = str();
        }
        return {};
      case K::kInt:
      case K::kOptInt: {
        if (c != '-' && !isDigit(c)) return typeError(std::move(path), "a number");
        std::string_view lit = number();
        int64_t v = 0;
        auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
        if (ec != std::errc() || end != lit.data() + lit.size()) {
          return typeError(std::move(path), "a number");
        }
        if (m.kind == K::kInt) {
          *static_cast<int64_t*>(m.target) = v;
        } else {
          *static_cast<std::optional<int64_t>*>(m.target) = v;
        }
        return {};
      }
      case K::kBool:
      case K::kOptBool: {
        if (c != 't' && c != 'f') return typeError(std::move(path), "a boolean");
        bool v = c == 't';
        i_ += v ? 4 : 5;
        if (m.kind == K::kBool) {
          *static_cast<bool*>(m.target) = v;
        } else {
          *static_cast<std::optional<bool>*>(m.target) = v;
        }
        return {};
      }
      case K::kOptStrings: {
        if (c != '[') return typeError(std::move(path), "an array");
        auto& list = *static_cast<std::optional<std::vector<std::string>>*>(m.target);
        list.emplace();
        return elements([&](char e) -> DecodeFailure {
          if (DecodeFailure f = entry(m, list->size(), path); f.kind != DecodeFailure::kNone) {
            return f;
          }
          if (e == 'n') {
            i_ += 4;
            list->emplace_back();
          } else if (e == '"') {
            list->push_back(str());
          } else {
            return typeError(path, "a string");
          }
          return {};
        });
      }
      case K::kObject: {
        if (c != '{') return typeError(std::move(path), "an object");
        Fields nested;
        m.open(nested);
        return object(nested, path);
      }
      case K::kObjects: {
        if (c != '[') return typeError(std::move(path), "an array");
        m.begin();
        size_t n = 0;
        return elements([&](char e) -> DecodeFailure {
          if (DecodeFailure f = entry(m, n++, path); f.kind != DecodeFailure::kNone) return f;
          if (e == 'n') {
            i_ += 4;
            m.append();
            return {};
          }
          if (e != '{') return typeError(path, "an object");
          Fields nested;
          m.open(nested);
          return object(nested, path);
        });
      }
    }
    return {};
  }

  // Counts one more entry of the list m, which holds have already: the failure that refuses
  // it past the list's bound or the body's.
  DecodeFailure entry(const Fields::Member& m, size_t have, const std::string& path) {
    if (have >= m.max) {
      DecodeFailure f = failure(DecodeFailure::kTooMany, path);
      f.limit = static_cast<int64_t>(m.max);
      return f;
    }
    if (++entries_ > kMaxBodyEntries) {
      DecodeFailure f = failure(DecodeFailure::kTooMany);
      f.limit = static_cast<int64_t>(kMaxBodyEntries);
      return f;
    }
    return {};
  }

  // The elements of the array at i_ (its '[' checked), each handed to element at its first
  // character to be read; the first failure ends the walk.
  template <class Element>
  DecodeFailure elements(Element element) {
    ++i_;
    skip();
    if (s_[i_] == ']') {
      ++i_;
      return {};
    }
    while (true) {
      skip();
      DecodeFailure fail = element(s_[i_]);
      if (fail.kind != DecodeFailure::kNone) return fail;
      skip();
      if (s_[i_++] == ']') return {};
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  size_t entries_ = 0;  // list entries bound so far
};

}  // namespace

DecodeFailure DecodeJSON(std::string_view body, const std::function<void(Fields&)>& describe,
                         bool allowEmpty, int64_t limit) {
  if (limit < 0) limit = 0;
  const bool over = body.size() > static_cast<uint64_t>(limit);
  std::string_view readable = over ? body.substr(0, static_cast<size_t>(limit)) : body;
  Scan scan = scanValue(readable);
  // A top-level scalar that runs to the end of what may be read might go on past it.
  if (scan.status == Scan::kComplete && over && scan.pos == readable.size() &&
      readable.back() != '}' && readable.back() != ']') {
    scan.status = Scan::kIncomplete;
  }
  switch (scan.status) {
    case Scan::kSyntax: {
      DecodeFailure f = failure(DecodeFailure::kSyntax);
      f.offset = static_cast<int64_t>(scan.pos) + 1;
      return f;
    }
    case Scan::kNothing:
    case Scan::kIncomplete:
      if (over) {
        DecodeFailure f = failure(DecodeFailure::kTooLarge);
        f.limit = limit;
        return f;
      }
      if (scan.status == Scan::kNothing && allowEmpty) return {};
      return failure(DecodeFailure::kUnexpectedEnd);
    case Scan::kComplete:
      break;
  }
  Binder b(readable.substr(0, scan.pos));
  DecodeFailure fail = b.top(describe);
  if (fail.kind != DecodeFailure::kNone) return fail;
  if (over) return failure(DecodeFailure::kTrailing);
  for (size_t k = scan.pos; k < body.size(); ++k) {
    if (!isSpace(body[k])) return failure(DecodeFailure::kTrailing);
  }
  return {};
}

std::string jsonError(const DecodeFailure& f) {
  switch (f.kind) {
    case DecodeFailure::kTooLarge:
      return base::Sprintf("larger than %d bytes", f.limit);
    case DecodeFailure::kNotObject:
      return "body must be a JSON object";
    case DecodeFailure::kType:
      return base::Sprintf("%s must be %s", f.field, f.expected);
    case DecodeFailure::kSyntax:
      return base::Sprintf("syntax error at byte %d", f.offset);
    case DecodeFailure::kUnexpectedEnd:
      return "unexpected end";
    case DecodeFailure::kUnknownField:
      return base::Sprintf("unknown field %q", f.field);
    case DecodeFailure::kTrailing:
      return "data after the object";
    case DecodeFailure::kTooMany:
      if (f.field.empty()) return base::Sprintf("more than %d list entries in all", f.limit);
      return base::Sprintf("%s has more than %d entries", f.field, f.limit);
    case DecodeFailure::kNone:
      break;
  }
  return "cannot decode";
}

}  // namespace zuv::api
