#pragma once

// The JSON writer of the system. Its output matches Go's encoding/json byte for byte: no
// insignificant white space (or json.MarshalIndent's layout with two spaces per level), members in
// the order written, strings escaped as Go escapes them, floats in Go's shortest form. NaN and
// infinities cannot be written and make the result an error.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace base::json {

struct Options {
  // Writes < > & in strings as \u003c \u003e \u0026 (Go's default). Log lines turn it off.
  bool escape_html = true;
  // json.MarshalIndent(v, "", "  ") layout instead of the compact form.
  bool indent = false;
};

// Appends s as a JSON string (with its quotes): " and \ as \" and \\, \n \r \t as short escapes,
// other control characters as \u00XX, U+2028 and U+2029 as \u2028 and \u2029, each byte of
// invalid UTF-8 as \ufffd, and < > & escaped when escape_html is set.
void AppendString(std::string& out, std::string_view s, bool escape_html = true);

// Appends v as Go's encoding/json writes a float64: the shortest text that reads back as v, in
// exponent form (1e+21, 1e-7) only when |v| < 1e-6 or |v| >= 1e21. Returns false, appending
// nothing, for NaN and the infinities.
[[nodiscard]] bool AppendFloat(std::string& out, double v);

// The error a NaN or infinite float gives, with Go's text ("json: unsupported value: NaN").
Error UnsupportedFloat(double v);

// A streaming writer. Calls must form one well-nested value: inside an object every value follows
// a Key; a misplaced call is a programmer error (base::Panic, whose PanicError is a
// std::logic_error). A NaN or infinite Double is recorded as the writer's error (and written as
// null so the text stays well formed).
class Writer {
 public:
  explicit Writer(Options opts = {}) : opts_(opts) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // A value already encoded as JSON. It is checked and re-laid like any other value: white space
  // dropped (or indented), < > & U+2028 U+2029 inside its strings escaped when escape_html is set;
  // its strings and numbers are otherwise kept as written. Invalid JSON is the writer's error.
  Writer& Raw(std::string_view json);

  // The first error met (success when none).
  const Error& error() const { return err_; }
  // The text written so far.
  const std::string& str() const { return out_; }
  // The finished text, or the first error. Throws std::logic_error when a container is still open
  // or nothing was written.
  Result<std::string> Take();

 private:
  struct Frame {
    bool object;
    bool has_members = false;
  };
  void beginValue();
  void newline(size_t depth);
  void close(bool object);
  void setError(Error err);
  friend class RawScanner;

  Options opts_;
  std::string out_;
  std::vector<Frame> stack_;
  bool key_pending_ = false;
  bool done_ = false;
  Error err_;
};

template <class T>
concept SignedInteger = std::signed_integral<T>;
template <class T>
concept UnsignedInteger = std::unsigned_integral<T> && !std::same_as<T, bool>;

// An ordered JSON value, for answers built at run time.
class Value {
 public:
  enum class Kind { Null, Bool, Int, Uint, Double, String, Array, Object };
  using Array = std::vector<Value>;
  using Object = std::vector<std::pair<std::string, Value>>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <SignedInteger T>
  Value(T i) : v_(static_cast<int64_t>(i)) {}
  template <UnsignedInteger T>
  Value(T u) : v_(static_cast<uint64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  // An empty object or array, to fill with Add or Push.
  static Value MakeObject() { return Value(Object{}); }
  static Value MakeArray() { return Value(Array{}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }

  // Accessors; asking for the wrong kind throws std::bad_variant_access.
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsDouble() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const Array& AsArray() const { return std::get<Array>(v_); }
  Array& AsArray() { return std::get<Array>(v_); }
  const Object& AsObject() const { return std::get<Object>(v_); }
  Object& AsObject() { return std::get<Object>(v_); }

  // Appends a member to an object (no check for an existing key) and returns *this.
  Value& Add(std::string key, Value v);
  // Appends an element to an array and returns *this.
  Value& Push(Value v);

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Array, Object> v_;
};

// Writes v into w as one value.
void Write(Writer& w, const Value& v);

// The text of v, or the error of a NaN or infinite float inside it.
Result<std::string> Encode(const Value& v, Options opts = {});

}  // namespace base::json
