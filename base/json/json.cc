/*
 * Builds JSON text in one string, either call by call through Writer or from a Value tree through
 * Write and Encode. Values pass through beginValue, which checks the stack of open containers and
 * places array commas, while Key does this for object members. Calls in a wrong order panic. Bad
 * data instead writes null and leaves an error that Take returns in place of the text. Raw JSON is
 * checked by RawScanner, which appends to the same buffer as it reads.
 */
#include "base/json/json.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "base/json/utf8.h"
#include "base/panic.h"

namespace base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";
// Bounds the recursion of value, object and array. The outermost value has depth 0, so 1001 nested
// empty arrays pass and 1002 are refused.
constexpr int kMaxRawDepth = 1000;

void appendUnicodeEscape(std::string& out, unsigned c) {
  out += "\\u";
  out += kHex[(c >> 12) & 0xF];
  out += kHex[(c >> 8) & 0xF];
  out += kHex[(c >> 4) & 0xF];
  out += kHex[c & 0xF];
}

bool isHTMLByte(unsigned char c) { return c == '<' || c == '>' || c == '&'; }

template <class T>
void appendInteger(std::string& out, T v) {
  // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out of
  // room and its error is not checked.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

// Bytes that need no change are copied in runs: start is the first byte not yet copied, i the next
// to examine. Every escape first flushes the run between them, then moves start past the escaped
// input.
void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && !(escape_html && isHTMLByte(c))) {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (c) {
        case '"':
        case '\\':
          out += '\\';
          out += static_cast<char>(c);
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
        // The other control characters, and with escape_html also <, > and &.
        default:
          appendUnicodeEscape(out, c);
      }
      start = ++i;
      continue;
    }
    internal::Rune r = internal::DecodeRune(s.substr(i));
    if (r.size == 0) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // JSON allows these two separators in strings, but older JavaScript reads them as line ends.
    // They are escaped here whatever escape_html says.
    if (r.value == 0x2028 || r.value == 0x2029) {
      out.append(s, start, i - start);
      appendUnicodeEscape(out, r.value);
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

// Gives false, with out untouched, for NaN and the infinities. Zero and magnitudes from 1e-6 up to
// but not including 1e21 are written without an exponent.
bool AppendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[40];
  // Shortest round-trip digits, as d.ddde±XX.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Go keeps the two-digit exponent except that e-0X becomes e-X.
    size_t n = sci.size();
    // So 1e-07 becomes 1e-7, while 1e-10 and 1e+21 stay as they are.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out += sci[n - 1];
    } else {
      out.append(sci);
    }
    return true;
  }
  size_t pos = 0;
  // The sign goes out before the digits are laid out, so negative zero becomes -0.
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  size_t e = sci.find('e');
  std::string digits;
  for (size_t i = pos; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exp = 0;
  // from_chars refuses a leading plus, so that is stepped over; a minus is left for it to read.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // digits = d1 d2 d3 ..., value = d1.d2d3... * 10^exp: the point goes after exp+1 digits.
  int point = exp + 1;
  int n = static_cast<int>(digits.size());
  // Three layouts: 1.5e-05 has point -4 and gives 0.000015; 1.5e+03 has point 4 with two digits
  // and gives 1500; 1.2345e+02 has point 3 and gives 123.45.
  if (point <= 0) {
    out += "0.";
    out.append(-point, '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(point - n, '0');
  } else {
    out.append(digits, 0, point);
    out += '.';
    out.append(digits, point, n - point);
  }
  return true;
}

// Meant for a value AppendFloat refused: a finite one would be named as an infinity.
Error UnsupportedFloat(double v) {
  const char* text = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  return Error::New(std::string("json: unsupported value: ") + text);
}

// Writer

void Writer::newline(size_t depth) {
  // depth is the number of containers open around the new line, at two spaces each.
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

// Must run before any text of a value is written. At the top level it admits a single value. In an
// object it only uses up the pending key, because Key has already written the comma; in an array
// it writes the comma itself.
void Writer::beginValue() {
  if (stack_.empty()) {
    if (done_) base::Panic("json: a second top-level value");
    done_ = true;
    return;
  }
  Frame& f = stack_.back();
  if (f.object) {
    if (!key_pending_) base::Panic("json: a value in an object without a key");
    key_pending_ = false;
    return;
  }
  if (f.has_members) out_ += ',';
  f.has_members = true;
  if (opts_.indent) newline(stack_.size());
}

// A pending key also panics, since closing then would leave a key without its value.
void Writer::close(bool object) {
  if (stack_.empty() || stack_.back().object != object || key_pending_) {
    base::Panic(object ? "json: misplaced EndObject" : "json: misplaced EndArray");
  }
  bool had = stack_.back().has_members;
  stack_.pop_back();
  // The frame is popped first so that the bracket lines up with the parent's members. An empty
  // container gets no line break and stays {} or [].
  if (had && opts_.indent) newline(stack_.size());
  out_ += object ? '}' : ']';
}

void Writer::setError(Error err) {
  // The first error wins; later ones are dropped.
  if (!err_) err_ = std::move(err);
}

Writer& Writer::BeginObject() {
  // This comes before the push, because the comma and the pending key belong to the enclosing
  // container.
  beginValue();
  out_ += '{';
  stack_.push_back({.object = true});
  return *this;
}

Writer& Writer::EndObject() {
  close(true);
  return *this;
}

Writer& Writer::BeginArray() {
  beginValue();
  out_ += '[';
  stack_.push_back({.object = false});
  return *this;
}

Writer& Writer::EndArray() {
  close(false);
  return *this;
}

// Keys are not compared with earlier ones, so a repeated key is written twice.
Writer& Writer::Key(std::string_view key) {
  if (stack_.empty() || !stack_.back().object || key_pending_) {
    base::Panic("json: a key outside an object or after another key");
  }
  Frame& f = stack_.back();
  if (f.has_members) out_ += ',';
  f.has_members = true;
  if (opts_.indent) newline(stack_.size());
  AppendString(out_, key, opts_.escape_html);
  out_ += opts_.indent ? ": " : ":";
  key_pending_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  beginValue();
  AppendString(out_, s, opts_.escape_html);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  beginValue();
  appendInteger(out_, v);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  beginValue();
  appendInteger(out_, v);
  return *this;
}

Writer& Writer::Double(double v) {
  beginValue();
  if (!AppendFloat(out_, v)) {
    setError(UnsupportedFloat(v));
    // Some value must follow beginValue to keep the text well formed; the error surfaces in Take.
    out_ += "null";
  }
  return *this;
}

Writer& Writer::Bool(bool v) {
  beginValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  beginValue();
  out_ += "null";
  return *this;
}

// Call it once, when all containers are closed: the text is moved out of the writer.
Result<std::string> Writer::Take() {
  if (!stack_.empty() || !done_) base::Panic("json: Take of an unfinished value");
  if (err_) return Unexpected(err_);
  return std::move(out_);
}

// Raw values: a small validating scanner that re-lays the value through the writer, the way
// Go compacts (and indents) a json.RawMessage.
class RawScanner {
 public:
  // Output is appended while the input is still being checked, so a failed Run leaves partial text
  // and open frames behind, which Raw undoes.
  RawScanner(Writer& w, std::string_view s) : w_(w), s_(s) {}

  bool Run() {
    skipSpace();
    if (!value(0)) return false;
    skipSpace();
    // Anything but white space after the value is refused, as in "1 2".
    return pos_ == s_.size();
  }

 private:
  // The zero byte given at the end matches no token, so truncated input fails in the callers
  // without a bounds check of their own.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool value(int depth) {
    if (depth > kMaxRawDepth) return false;
    switch (peek()) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"': {
        // string() does not do this itself because it also copies keys, which are not values.
        w_.beginValue();
        return string();
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      // End of input and stray characters land here too, and number() refuses them.
      default:
        return number();
    }
  }

  bool object(int depth) {
    ++pos_;
    w_.BeginObject();
    skipSpace();
    if (peek() == '}') {
      ++pos_;
      w_.EndObject();
      return true;
    }
    for (;;) {
      skipSpace();
      if (peek() != '"') return false;
      // Writer::Key with the key as written.
      Writer::Frame& f = w_.stack_.back();
      // AppendString would escape the key's backslashes a second time, hence the copy of Key's
      // steps. f is used only before value(), whose nested containers may grow stack_ and move its
      // frames.
      if (f.has_members) w_.out_ += ',';
      f.has_members = true;
      if (w_.opts_.indent) w_.newline(w_.stack_.size());
      if (!string()) return false;
      w_.out_ += w_.opts_.indent ? ": " : ":";
      // beginValue panics inside an object unless this is set before the member's value is
      // scanned.
      w_.key_pending_ = true;
      skipSpace();
      if (peek() != ':') return false;
      ++pos_;
      skipSpace();
      if (!value(depth + 1)) return false;
      skipSpace();
      char c = peek();
      ++pos_;
      // The next round insists on a quote, so a trailing comma as in {"a":1,} is refused.
      if (c == ',') continue;
      if (c != '}') return false;
      w_.EndObject();
      return true;
    }
  }

  bool array(int depth) {
    ++pos_;
    w_.BeginArray();
    skipSpace();
    if (peek() == ']') {
      ++pos_;
      w_.EndArray();
      return true;
    }
    for (;;) {
      skipSpace();
      if (!value(depth + 1)) return false;
      skipSpace();
      char c = peek();
      ++pos_;
      // After a comma a value must follow: in [1,] the bracket reaches number(), which fails.
      if (c == ',') continue;
      if (c != ']') return false;
      w_.EndArray();
      return true;
    }
  }

  // Copies the string at pos_ (its quotes included) to the output.
  bool string() {
    // Escapes are checked but kept as written, and bytes from 0x80 up are not validated as UTF-8.
    // As in AppendString, start marks what is still to be copied, here beginning with the opening
    // quote.
    std::string& out = w_.out_;
    bool html = w_.opts_.escape_html;
    size_t start = pos_++;
    for (;;) {
      if (pos_ >= s_.size()) return false;
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        out.append(s_, start, pos_ - start);
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        char e = pos_ + 1 < s_.size() ? s_[pos_ + 1] : '\0';
        if (e == 'u') {
          if (pos_ + 6 > s_.size()) return false;
          for (size_t i = pos_ + 2; i < pos_ + 6; ++i) {
            if (!std::isxdigit(static_cast<unsigned char>(s_[i]))) return false;
          }
          pos_ += 6;
        } else if (e && std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
          pos_ += 2;
        } else {
          return false;
        }
        continue;
      }
      if (html && isHTMLByte(c)) {
        out.append(s_, start, pos_ - start);
        appendUnicodeEscape(out, c);
        start = ++pos_;
        continue;
      }
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. They differ in the last bit alone,
      // which is masked out here and put back to choose the escape.
      if (html && c == 0xE2 && pos_ + 2 < s_.size() && static_cast<uint8_t>(s_[pos_ + 1]) == 0x80 &&
          (static_cast<uint8_t>(s_[pos_ + 2]) & ~1) == 0xA8) {
        out.append(s_, start, pos_ - start);
        appendUnicodeEscape(out, 0x2028 | (s_[pos_ + 2] & 1));
        pos_ += 3;
        start = pos_;
        continue;
      }
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    w_.beginValue();
    w_.out_ += word;
    pos_ += word.size();
    return true;
  }

  // The text is copied rather than converted, so 1.50e+3 keeps its form and long numbers lose no
  // digits. A leading zero stands alone: in 01 the 1 is left over and the caller refuses it.
  bool number() {
    size_t start = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    auto digits = [&] {
      if (!digit()) return false;
      while (digit()) ++pos_;
      return true;
    };
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (peek() == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!digits()) return false;
    }
    w_.beginValue();
    w_.out_.append(s_, start, pos_ - start);
    return true;
  }

  Writer& w_;
  std::string_view s_;
  size_t pos_ = 0;
};

Writer& Writer::Raw(std::string_view json) {
  // On invalid input the writer goes back to where it was and writes null in its place.
  size_t out_size = out_.size();
  // A full copy is needed, as the scanner may push frames and mark the current one as having
  // members. With [1 written, the invalid raw text [2 leads to [1,[2, which is cut back to [1
  // before Null adds ,null.
  std::vector<Frame> stack = stack_;
  bool key_pending = key_pending_;
  bool done = done_;
  if (!RawScanner(*this, json).Run()) {
    out_.resize(out_size);
    stack_ = std::move(stack);
    key_pending_ = key_pending;
    done_ = done;
    setError(Error::New("json: invalid raw JSON value"));
    Null();
  }
  return *this;
}

// Value

Value& Value::Add(std::string key, Value v) {
  // Appends without looking for the key, so members keep their order and duplicates stay.
  AsObject().emplace_back(std::move(key), std::move(v));
  return *this;
}

Value& Value::Push(Value v) {
  AsArray().push_back(std::move(v));
  return *this;
}

// Recurses once for each level of nesting, and every container it opens is closed before it
// returns.
void Write(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      w.Null();
      break;
    case Value::Kind::Bool:
      w.Bool(v.AsBool());
      break;
    case Value::Kind::Int:
      w.Int(v.AsInt());
      break;
    case Value::Kind::Uint:
      w.Uint(v.AsUint());
      break;
    case Value::Kind::Double:
      w.Double(v.AsDouble());
      break;
    case Value::Kind::String:
      w.String(v.AsString());
      break;
    case Value::Kind::Array:
      w.BeginArray();
      for (const Value& e : v.AsArray()) Write(w, e);
      w.EndArray();
      break;
    case Value::Kind::Object:
      w.BeginObject();
      for (const auto& [k, e] : v.AsObject()) {
        w.Key(k);
        Write(w, e);
      }
      w.EndObject();
      break;
  }
}

// Write leaves one complete value, so Take finds nothing unfinished; the error that can come back
// is a number that is NaN or infinite.
Result<std::string> Encode(const Value& v, Options opts) {
  Writer w(opts);
  Write(w, v);
  return w.Take();
}

}  // namespace base::json
