#pragma once

// HeaderParams: the ordered parameter list of header values (tag, branch, expires, ...), URI
// parameters and URI headers. Lookups are linear and compare names exactly; the first pair of
// a name wins. The order is kept because it is the order written back on the wire.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lumek::sip {

struct HeaderKV {
  std::string K;  // the name, as parsed or given
  std::string V;  // the value; empty for a flag parameter such as lr
};

class HeaderParams {
 public:
  HeaderParams() = default;

  // Replaces the value of the first pair named k, or appends the pair.
  HeaderParams& Add(std::string_view k, std::string_view v);
  // The value of the first pair named k and whether there is one. The view stays valid until
  // the list changes.
  std::pair<std::string_view, bool> Get(std::string_view k) const;
  // The value of the first pair named k (also when empty), else def.
  std::string_view GetOr(std::string_view k, std::string_view def) const;
  bool Has(std::string_view k) const { return index(k) >= 0; }
  // Removes every pair named k.
  HeaderParams& Remove(std::string_view k);
  HeaderParams Clone() const { return *this; }
  // All pairs as a table; for a repeated name the last pair wins.
  std::unordered_map<std::string, std::string> Items() const;
  // The distinct names in order of first appearance.
  std::vector<std::string> Keys() const;
  std::size_t Length() const { return kv_.size(); }
  bool empty() const { return kv_.empty(); }

  // The text form: pairs joined by sep, a flag as its bare name, a value as name=value. A value
  // that holds white space, a separator or a quote is written as a quoted string (a value that
  // already is one is written as it stands).
  std::string ToString(char sep) const;
  void ToStringWrite(char sep, std::string& sink) const;
  std::string String() const { return ToString('&'); }
  // Order-independent comparison of names and values.
  bool Equals(const HeaderParams& other) const;

  const std::vector<HeaderKV>& Pairs() const { return kv_; }
  std::vector<HeaderKV>::const_iterator begin() const { return kv_.begin(); }
  std::vector<HeaderKV>::const_iterator end() const { return kv_.end(); }
  void reserve(std::size_t n) { kv_.reserve(n); }
  void clear() { kv_.clear(); }

  // Position of the first pair named k, or -1.
  int index(std::string_view k) const;
  // ToStringWrite for the parameters or headers of a URI, where a comma needs no quotes.
  void writeParams(char sep, std::string& sink, bool inUri) const;

 private:
  std::vector<HeaderKV> kv_;
};

// An empty list with room for 4 pairs.
HeaderParams NewParams();

// Used by the writers: appends v as a parameter value for a list separated by sep.
void writeParamValue(std::string& sink, std::string_view v, char sep, bool inUri);

}  // namespace lumek::sip
