#include "lumek/sip/params.h"

namespace lumek::sip {

namespace {

// A value that is a whole quoted string already: an opening quote, escapes honoured, and the
// closing quote as its last character.
bool isQuotedString(std::string_view v) {
  if (v.size() < 2 || v.front() != '"') return false;
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i] == '\\') {
      ++i;
      continue;
    }
    if (v[i] == '"') return i == v.size() - 1;
  }
  return false;
}

bool needsQuotes(std::string_view v, char sep, bool inUri) {
  for (char c : v) {
    switch (c) {
      case ' ':
      case '\t':
      case '"':
      case '\r':
      case '\n':
        return true;
      case ';':
      case '?':
        if (sep == ';') return true;
        break;
      case ',':  // separates values of a header; harmless inside a URI
        if (sep == ';' && !inUri) return true;
        break;
      default:
        if (c == sep) return true;
    }
  }
  return false;
}

}  // namespace

HeaderParams NewParams() {
  HeaderParams p;
  p.reserve(4);
  return p;
}

int HeaderParams::index(std::string_view k) const {
  for (std::size_t i = 0; i < kv_.size(); ++i) {
    if (kv_[i].K == k) return int(i);
  }
  return -1;
}

HeaderParams& HeaderParams::Add(std::string_view k, std::string_view v) {
  int i = index(k);
  if (i >= 0) {
    kv_[std::size_t(i)].V.assign(v);
  } else {
    kv_.push_back(HeaderKV{std::string(k), std::string(v)});
  }
  return *this;
}

std::pair<std::string_view, bool> HeaderParams::Get(std::string_view k) const {
  int i = index(k);
  if (i < 0) return {std::string_view(), false};
  return {kv_[std::size_t(i)].V, true};
}

std::string_view HeaderParams::GetOr(std::string_view k, std::string_view def) const {
  int i = index(k);
  return i < 0 ? def : std::string_view(kv_[std::size_t(i)].V);
}

HeaderParams& HeaderParams::Remove(std::string_view k) {
  std::erase_if(kv_, [&](const HeaderKV& kv) { return kv.K == k; });
  return *this;
}

std::unordered_map<std::string, std::string> HeaderParams::Items() const {
  std::unordered_map<std::string, std::string> m;
  for (const auto& kv : kv_) m[kv.K] = kv.V;
  return m;
}

std::vector<std::string> HeaderParams::Keys() const {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < kv_.size(); ++i) {
    if (index(kv_[i].K) == int(i)) keys.push_back(kv_[i].K);
  }
  return keys;
}

void writeParamValue(std::string& sink, std::string_view v, char sep, bool inUri) {
  if (!needsQuotes(v, sep, inUri) || isQuotedString(v)) {
    sink.append(v);
    return;
  }
  sink.push_back('"');
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\\' && i + 1 < v.size()) {  // an escape pair stays as it is
      sink.push_back(c);
      sink.push_back(v[++i]);
      continue;
    }
    if (c == '"' || c == '\\') sink.push_back('\\');
    sink.push_back(c);
  }
  sink.push_back('"');
}

void HeaderParams::ToStringWrite(char sep, std::string& sink) const {
  writeParams(sep, sink, false);
}

void HeaderParams::writeParams(char sep, std::string& sink, bool inUri) const {
  for (std::size_t i = 0; i < kv_.size(); ++i) {
    if (i > 0) sink.push_back(sep);
    sink.append(kv_[i].K);
    if (kv_[i].V.empty()) continue;
    sink.push_back('=');
    writeParamValue(sink, kv_[i].V, sep, inUri);
  }
}

std::string HeaderParams::ToString(char sep) const {
  std::string s;
  ToStringWrite(sep, s);
  return s;
}

bool HeaderParams::Equals(const HeaderParams& other) const {
  if (kv_.size() != other.kv_.size()) return false;
  if (kv_.empty()) return true;
  for (const auto& [k, v] : Items()) {
    auto [ov, ok] = other.Get(k);
    if (!ok || ov != v) return false;
  }
  return true;
}

}  // namespace lumek::sip
