/*
 * Converts parsed YAML nodes into C++ values, and reports a mismatch as an error that carries the
 * node's line and, where given, its key. The scalar readers check a node's kind or tag first, then
 * match its text against the core schema helpers or hand it to a parser. They write to out only on
 * success, so a caller's default survives a failed read. CheckKeys vets a mapping's keys
 * separately and reads no values.
 */
#include "base/yaml/bind.h"

#include <charconv>
#include <cmath>
#include <set>

#include "base/duration.h"
#include "base/fmt.h"
#include "base/strconv.h"

namespace base::yaml::bind_internal {

namespace {

// A plain scalar, or one with the explicit tag; quoted scalars never qualify.
bool plainOr(const Node& n, std::string_view tag) {
  return n.IsScalar() && (n.tag == kPlainTag || n.tag == tag);
}

// Empty text is refused, so a bare "0x" is no number. Signs are refused too, which keeps "0x-5"
// from reaching ParseInt.
bool allDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : (c >= '0' && c < static_cast<char>('0' + base));
    if (!ok) return false;
  }
  return true;
}

// The integer of YAML 1.2's core schema: [-+]?[0-9]+, 0o[0-7]+ or 0x[0-9a-fA-F]+.
// Nothing when s is no integer; an error when it is one out of range.
std::optional<Result<int64_t>> coreInt(std::string_view s) {
  if (s.starts_with("0x") && allDigits(s.substr(2), 16)) return ParseInt(s.substr(2), 16, 64);
  if (s.starts_with("0o") && allDigits(s.substr(2), 8)) return ParseInt(s.substr(2), 8, 64);
  // A leading zero does not mean octal here: "010" is ten. A signed prefix such as "-0x1F" fails
  // the digit check at the x.
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  if (!allDigits(digits, 10)) return std::nullopt;
  // Parses s, not digits, so that the sign counts towards the range: the lowest int64_t has no
  // positive counterpart.
  return ParseInt(s, 10, 64);
}

// The float of YAML 1.2's core schema (its integers included).
std::optional<double> coreFloat(std::string_view s) {
  // The sign is taken off because std::from_chars rejects a leading plus, and is put back at the
  // end: "-2.5e1" is parsed as 25 and returned as -25.
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t == ".inf" || t == ".Inf" || t == ".INF") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // Compares s, not t, so a signed ".nan" does not match and later fails for want of digits.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // [0-9]+(\.[0-9]*)? or \.[0-9]+, then an optional exponent.
  size_t i = 0, intDigits = 0, fracDigits = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++intDigits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++fracDigits;
  }
  // Turns away an empty text, a lone sign and a lone dot.
  if (intDigits == 0 && fracDigits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    size_t exp = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++exp;
    if (exp == 0) return std::nullopt;
  }
  // Leftover text means this is no number, as with the s of "30s"; ReadDuration relies on that.
  if (i != t.size()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    v = std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || p != t.data() + t.size()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

// Leaves out alone when nothing matches. Other spellings, such as "yes" or "tRUE", are not
// booleans.
bool coreBool(std::string_view s, bool& out) {
  if (s == "true" || s == "True" || s == "TRUE") {
    out = true;
    return true;
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    out = false;
    return true;
  }
  return false;
}

// Words a rejected value for error messages. Saying that a text was quoted explains why "5" in
// quotes is no integer.
std::string got(const Node& n) {
  if (n.IsScalar()) {
    return n.tag == kPlainTag ? Quote(n.value) : Sprintf("the quoted text %q", n.value);
  }
  return std::string(n.KindName());
}

}  // namespace

Error Fail(const Node& n, std::string_view key, std::string_view reason) {
  if (key.empty()) return Errorf("yaml: line %d: %s", n.line, reason);
  return Errorf("yaml: line %d: %s: %s", n.line, key, reason);
}

Error CheckKeys(const Node& n, const std::vector<std::string_view>& keys) {
  if (!n.IsMapping()) return Fail(n, "", Sprintf("want a mapping, got %s", n.KindName()));
  // The views point into n's own keys, which outlive this call.
  std::set<std::string_view> seen;
  for (const auto& e : n.entries) {
    if (!e.key.IsScalar() || e.key.IsNull()) return Fail(e.key, "", "a key must be a text");
    std::string_view k = e.key.value;
    bool known = false;
    for (auto want : keys) known = known || want == k;
    // Tested before duplicates, so an unknown key is reported as unknown at its first appearance.
    // Keys that are absent from the mapping raise no error here.
    if (!known) return Fail(e.key, "", Sprintf("unknown key %q", k));
    if (!seen.insert(k).second) return Fail(e.key, "", Sprintf("duplicate key %q", k));
  }
  return {};
}

// Looks at the kind only, not the tag, so a plain 5 is accepted as the text "5".
Error ReadText(const Node& n, std::string_view key, std::string& out) {
  if (!n.IsScalar()) return Fail(n, key, Sprintf("want a text, got %s", n.KindName()));
  out = n.value;
  return {};
}

Error ReadInt(const Node& n, std::string_view key, int64_t lo, int64_t hi, int64_t& out) {
  if (plainOr(n, kIntTag)) {
    if (auto v = coreInt(n.value)) {
      // Both bounds are inclusive. The failed parse is tested first, as **v is valid only after
      // success; overflow and a missed bound give the same message. With bounds 1 to 100, "0x65"
      // is 101 and is refused.
      if (!*v || **v < lo || **v > hi) return Fail(n, key, Sprintf("%s is out of range", n.value));
      out = **v;
      return {};
    }
  }
  return Fail(n, key, "want an integer, got " + got(n));
}

// Does not go through coreInt, whose int64_t result cannot hold the upper half of the uint64_t
// range. A leading minus is refused as no integer, even for "-0".
Error ReadUint(const Node& n, std::string_view key, uint64_t& out) {
  if (plainOr(n, kIntTag) && !n.value.starts_with('-')) {
    std::string_view s = n.value;
    if (s.starts_with('+')) s.remove_prefix(1);
    int base = 10;
    if (s.starts_with("0x"))
      base = 16, s.remove_prefix(2);
    else if (s.starts_with("0o"))
      base = 8, s.remove_prefix(2);
    if (allDigits(s, base)) {
      auto v = ParseUint(s, base, 64);
      if (!v) return Fail(n, key, Sprintf("%s is out of range", n.value));
      out = *v;
      return {};
    }
  }
  return Fail(n, key, "want an integer, got " + got(n));
}

Error ReadNumber(const Node& n, std::string_view key, double& out) {
  if (plainOr(n, kFloatTag) || plainOr(n, kIntTag)) {
    if (auto v = coreFloat(n.value)) {
      out = *v;
      return {};
    }
    // Reached by hexadecimal and octal, where coreFloat stops at the letter: "0x10" becomes 16.0.
    // Decimal integers were already taken above, so one too large for int64_t still reads as a
    // double.
    if (auto v = coreInt(n.value); v && *v) {
      out = static_cast<double>(**v);
      return {};
    }
  }
  return Fail(n, key, "want a number, got " + got(n));
}

Error ReadBool(const Node& n, std::string_view key, bool& out) {
  if (plainOr(n, kBoolTag) && coreBool(n.value, out)) return {};
  return Fail(n, key, "want true or false, got " + got(n));
}

Error ReadDuration(const Node& n, std::string_view key, std::chrono::nanoseconds& out) {
  if (!n.IsScalar()) return Fail(n, key, Sprintf("want a duration text, got %s", n.KindName()));
  bool b = false;
  // A plain 30 has no unit, so it is refused before ParseDuration sees it. An integer out of range
  // is caught as well, because coreInt then returns an error rather than nothing. The variable b
  // only gives coreBool somewhere to write.
  if (n.tag == kPlainTag && (coreInt(n.value) || coreFloat(n.value) || coreBool(n.value, b))) {
    return Fail(n, key,
                Sprintf("want a duration text such as \"30s\", got the plain value %q", n.value));
  }
  if (n.tag != kPlainTag && n.tag != kQuotedTag && n.tag != kStrTag) {
    return Fail(n, key, Sprintf("want a duration text, got a value tagged %s", n.tag));
  }
  auto d = ParseDuration(n.value);
  if (!d) return Fail(n, key, d.error().Text());
  out = *d;
  return {};
}

// Writes the duration as text because ReadDuration refuses a plain number.
Node DurationNode(std::chrono::nanoseconds d) { return Node::Text(FormatDuration(d)); }

}  // namespace base::yaml::bind_internal
