#include "lumek/sip/params.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

#include "lumek/sip/text.h"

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

// The bytes that make a value need quotes after ";", in a header's list and in a URI's.
constexpr ByteSet kQuoteInHeader{' ', '\t', '"', '\r', '\n', ';', '?', ','};
constexpr ByteSet kQuoteInUri{' ', '\t', '"', '\r', '\n', ';', '?'};

bool needsQuotes(std::string_view v, char sep, bool inUri) {
  if (sep == ';') {
    const ByteSet& set = inUri ? kQuoteInUri : kQuoteInHeader;
    for (char c : v) {
      if (set.has(c)) return true;
    }
    return false;
  }
  for (char c : v) {
    switch (c) {
      case ' ':
      case '\t':
      case '"':
      case '\r':
      case '\n':
        return true;
      case ';':  // need quotes only in a ";" list (above)
      case '?':
      case ',':
        break;
      default:
        if (c == sep) return true;
    }
  }
  return false;
}

constexpr std::size_t npos = std::string_view::npos;

// The parameters after a name-addr: split at ";" outside quoted strings; each one's name and
// value split at its last "=" outside quoted strings; blanks around names and values (the LWS
// that RFC 3261 allows around ";" and "=") are dropped; quotes are kept.
void splitNameAddrParams(std::string_view s, ParamPairs& out) {
  static constexpr ByteSet kSpecial{'"', ';', '='};
  static constexpr ByteSet kQuoted{'\\', '"'};
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = i;
    std::size_t eq = npos;
    bool quoted = false;
    for (; j < s.size(); ++j) {
      if (quoted) {
        j = scanTo(s, j, kQuoted);
        if (j >= s.size()) break;
        if (s[j] == '\\') {
          ++j;
        } else {
          quoted = false;
        }
        continue;
      }
      j = scanTo(s, j, kSpecial);
      if (j >= s.size()) break;
      char c = s[j];
      if (c == '"') {
        quoted = true;
      } else if (c == ';') {
        break;
      } else {
        eq = j;
      }
    }
    if (j > s.size()) j = s.size();
    std::string_view part = s.substr(i, j - i);
    std::string_view trimmed = trimLWS(part);
    if (!trimmed.empty()) {
      std::size_t rel = eq == npos ? npos : eq - i;
      std::size_t off = std::size_t(trimmed.data() - part.data());
      // Without "=", or with "=" only as its first character, the whole text is a flag.
      if (rel == npos || rel <= off) {
        out.push_back({trimmed, {}});
      } else {
        out.push_back({trimLWS(part.substr(0, rel)), trimLWS(part.substr(rel + 1))});
      }
    }
    i = j + 1;
  }
}

void splitSyntax(std::string_view text, ParamSyntax syntax, ParamPairs& out) {
  // Room for every pair of a long list at once (a separator inside a quoted value only
  // over-counts), so that it grows its storage once instead of step by step; a short one fits
  // in place.
  if (text.size() > 64) {
    char sep = syntax == ParamSyntax::uriHeaders ? '&' : ';';
    out.reserve(out.size() + std::size_t(std::count(text.begin(), text.end(), sep)) + 1);
  }
  switch (syntax) {
    case ParamSyntax::uriParams:
      splitParams(text, ';', -1, false, out);
      break;
    case ParamSyntax::uriHeaders:
      splitParams(text, '&', -1, false, out);
      break;
    case ParamSyntax::viaParams:
      splitParams(text, ';', -1, true, out);
      break;
    case ParamSyntax::nameAddr:
      splitNameAddrParams(text, out);
      break;
  }
}

}  // namespace

// ---- CharStore ----

CharStore::CharStore(CharStore&& o) noexcept
    : head_(std::exchange(o.head_, nullptr)),
      cur_(std::exchange(o.cur_, nullptr)),
      left_(std::exchange(o.left_, 0)) {}

CharStore& CharStore::operator=(CharStore&& o) noexcept {
  if (this != &o) {
    release();
    head_ = std::exchange(o.head_, nullptr);
    cur_ = std::exchange(o.cur_, nullptr);
    left_ = std::exchange(o.left_, 0);
  }
  return *this;
}

CharStore::~CharStore() { release(); }

void CharStore::release() {
  while (head_) {
    Block* next = head_->next;
    ::operator delete(head_);
    head_ = next;
  }
  cur_ = nullptr;
  left_ = 0;
}

void CharStore::reserve(std::size_t n) {
  if (n <= left_) return;
  std::size_t size = std::max<std::size_t>(n, 96);
  auto* b = static_cast<Block*>(::operator new(sizeof(Block) + size));
  b->next = head_;
  b->size = size;
  head_ = b;
  cur_ = b->data();
  left_ = size;
}

std::string_view CharStore::keep(std::string_view s) {
  if (s.empty()) return {};
  reserve(s.size());
  std::memcpy(cur_, s.data(), s.size());
  std::string_view v(cur_, s.size());
  cur_ += s.size();
  left_ -= s.size();
  return v;
}

bool CharStore::holds(const char* p) const {
  for (Block* b = head_; b; b = b->next) {
    if (p >= b->data() && p < b->data() + b->size) return true;
  }
  return false;
}

// ---- splitting ----

std::size_t splitParams(std::string_view s, char sep, int end, bool trim,
                        ParamPairs& out) {
  static constexpr ByteSet kUriParams{';', '=', '?'}, kUriParamValues{'"', ';', '?'},
      kHeaders{'&', '='}, kHeaderValues{'"', '&'}, kViaParams{';', '=', ','},
      kViaParamValues{'"', ';', ','}, kPlainParams{';', '='}, kPlainValues{'"', ';'},
      kQuotedValue{'\\', '"'};
  ByteSet scratchName, scratchValue;
  const ByteSet* nameSet;
  const ByteSet* valueSet;
  if (sep == ';' && end == '?') {
    nameSet = &kUriParams, valueSet = &kUriParamValues;
  } else if (sep == '&' && end < 0) {
    nameSet = &kHeaders, valueSet = &kHeaderValues;
  } else if (sep == ';' && end == ',') {
    nameSet = &kViaParams, valueSet = &kViaParamValues;
  } else if (sep == ';' && end < 0) {
    nameSet = &kPlainParams, valueSet = &kPlainValues;
  } else {
    scratchName = ByteSet{sep, '=', end};
    scratchValue = ByteSet{'"', sep, end};
    nameSet = &scratchName, valueSet = &scratchValue;
  }
  auto add = [&](std::string_view k, std::string_view v) {
    if (trim) {
      k = trimLWS(k);
      if (k.empty()) return;
      v = trimLWS(v);
    }
    out.push_back({k, v});
  };
  std::size_t i = 0;
  while (i < s.size() && isSpaceASCII(s[i])) ++i;
  enum { kNameStart, kName, kValue, kQuoted } state = kNameStart;
  std::size_t nameBegin = 0, nameEnd = 0, valueBegin = 0;
  for (; i < s.size(); ++i) {
    switch (state) {
      case kNameStart:
        if (end >= 0 && s[i] == char(end)) goto done;
        nameBegin = i;
        state = kName;
        break;
      case kName:
        i = scanTo(s, i, *nameSet);
        if (i == s.size()) goto done;
        if (end >= 0 && s[i] == char(end)) goto done;
        if (s[i] == sep) {
          add(s.substr(nameBegin, i - nameBegin), {});
          state = kNameStart;
        } else {  // '='
          nameEnd = i;
          valueBegin = i + 1;
          state = kValue;
        }
        break;
      case kValue:
        i = scanTo(s, i, *valueSet);
        if (i == s.size()) goto done;
        if (end >= 0 && s[i] == char(end) && s[i] != '"') goto done;
        if (s[i] == '"') {
          valueBegin = i + 1;
          state = kQuoted;
        } else {  // the separator
          add(s.substr(nameBegin, nameEnd - nameBegin), s.substr(valueBegin, i - valueBegin));
          state = kNameStart;
        }
        break;
      case kQuoted:
        i = scanTo(s, i, kQuotedValue);
        if (i >= s.size()) goto done;
        if (s[i] == '\\') {
          ++i;    // the escaped character is part of the value
        } else {  // the closing quote: the value is taken as it stands, not trimmed
          std::string_view k = s.substr(nameBegin, nameEnd - nameBegin);
          if (trim) k = trimLWS(k);
          if (!trim || !k.empty()) out.push_back({k, s.substr(valueBegin, i - valueBegin)});
          state = kNameStart;
          std::size_t j = i + 1;
          if (trim) {
            while (j < s.size() && isLWS(s[j])) ++j;
          }
          if (j < s.size() && s[j] == sep) i = j;
        }
        break;
    }
  }
done:
  if (i > s.size()) i = s.size();
  switch (state) {
    case kName:
      add(s.substr(nameBegin, i - nameBegin), {});
      break;
    case kValue:
      add(s.substr(nameBegin, nameEnd - nameBegin), s.substr(valueBegin, i - valueBegin));
      break;
    case kQuoted: {
      std::string_view k = s.substr(nameBegin, nameEnd - nameBegin);
      if (trim) k = trimLWS(k);
      if (!trim || !k.empty()) {
        out.push_back({k, s.substr(valueBegin - 1, i - valueBegin + 1)});
      }
      break;
    }
    case kNameStart:
      break;
  }
  return i;
}

void mergeAdded(ParamPairs& out, std::size_t from) {
  std::size_t n = out.size();
  if (from >= n) return;
  std::size_t w = from;
  constexpr std::size_t kSmall = 16;
  if (n <= kSmall) {
    for (std::size_t r = from; r < n; ++r) {
      std::size_t k = 0;
      while (k < w && out[k].K != out[r].K) ++k;
      if (k < w) {
        out[k].V = out[r].V;
      } else {
        out[w++] = out[r];
      }
    }
  } else {
    // A table of the names kept so far makes a long list cost linear time.
    std::unordered_map<std::string_view, std::size_t> seen;
    seen.reserve(n);
    for (std::size_t k = 0; k < from; ++k) seen.emplace(out[k].K, k);
    for (std::size_t r = from; r < n; ++r) {
      auto [it, fresh] = seen.emplace(out[r].K, w);
      if (!fresh) {
        out[it->second].V = out[r].V;
      } else {
        out[w++] = out[r];
      }
    }
  }
  out.resize(w);
}

// ---- HeaderParams ----

HeaderParams NewParams() {
  HeaderParams p;
  p.reserve(4);
  return p;
}

void HeaderParams::copyFrom(const HeaderParams& o) {
  // A list whose pairs are still those of its text is copied as that text, split again when
  // the copy is read.
  if (o.pending_.load(std::memory_order_acquire) || o.rawValid_) {
    raw_ = store_.keep(o.raw_);
    syntax_ = o.syntax_;
    rawValid_ = true;
    pending_.store(true, std::memory_order_relaxed);
    return;
  }
  std::size_t total = 0;
  for (const HeaderKV& kv : o.kv_) total += kv.K.size() + kv.V.size();
  store_.reserve(total);
  kv_.reserve(o.kv_.size());
  for (const HeaderKV& kv : o.kv_) kv_.push_back({store_.keep(kv.K), store_.keep(kv.V)});
}

void HeaderParams::moveFrom(HeaderParams&& o) {
  if (o.borrowed_) {
    copyFrom(o);
  } else {
    kv_ = std::move(o.kv_);
    raw_ = o.raw_;
    syntax_ = o.syntax_;
    rawValid_ = o.rawValid_;
    pending_.store(o.pending_.load(std::memory_order_acquire), std::memory_order_relaxed);
    store_ = std::move(o.store_);
  }
  o.clear();
}

HeaderParams::HeaderParams(const HeaderParams& o) { copyFrom(o); }
HeaderParams::HeaderParams(HeaderParams&& o) noexcept { moveFrom(std::move(o)); }

HeaderParams& HeaderParams::operator=(const HeaderParams& o) {
  if (this != &o) {
    HeaderParams copy(o);
    clear();
    moveFrom(std::move(copy));
  }
  return *this;
}

HeaderParams& HeaderParams::operator=(HeaderParams&& o) noexcept {
  if (this != &o) {
    clear();
    moveFrom(std::move(o));
  }
  return *this;
}

void HeaderParams::clear() {
  if (kv_.empty() && raw_.empty() && !store_.used()) {  // the common case: a new list
    pending_.store(false, std::memory_order_relaxed);
    rawValid_ = false;
    borrowed_ = false;
    return;
  }
  kv_.clear();
  pending_.store(false, std::memory_order_relaxed);
  raw_ = {};
  rawValid_ = false;
  borrowed_ = false;
  store_ = CharStore();
}

void HeaderParams::setLazy(std::string_view text, ParamSyntax syntax) {
  clear();
  raw_ = text;
  syntax_ = syntax;
  rawValid_ = true;
  borrowed_ = true;
  pending_.store(true, std::memory_order_relaxed);
}

void HeaderParams::addParsed(std::string_view text, ParamSyntax syntax) {
  pairs();
  std::size_t from = kv_.size();
  splitSyntax(text, syntax, kv_);
  mergeAdded(kv_, from);
  rawValid_ = false;
  borrowed_ = true;
}

void HeaderParams::addPairs(std::span<const HeaderKV> pairs, bool borrow) {
  this->pairs();
  rawValid_ = false;
  std::size_t from = kv_.size();
  if (borrow) {
    kv_.insert(kv_.end(), pairs.begin(), pairs.end());
    borrowed_ = true;
  } else {
    std::size_t total = 0;
    for (const HeaderKV& kv : pairs) total += kv.K.size() + kv.V.size();
    store_.reserve(total);
    for (const HeaderKV& kv : pairs) kv_.push_back({store_.keep(kv.K), store_.keep(kv.V)});
  }
  mergeAdded(kv_, from);
}

namespace {

bool startsWithLower(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = char(c + ('a' - 'A'));
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool HeaderParams::MayHaveNamePrefix(std::string_view prefix) const {
  // Until the split the pairs are those of raw_, which the split leaves as it is.
  if (pending_.load(std::memory_order_acquire) != 0) {
    if (prefix.empty()) return true;
    const std::size_t n = prefix.size();
    const char last = prefix.back();
    if (last >= 'a' && last <= 'z') {
      for (std::size_t i = 0; i + n <= raw_.size(); ++i) {
        if (startsWithLower(raw_.substr(i), prefix)) return true;
      }
      return false;
    }
    // Each place of the last character (as the "-" of "pn-"), found with memchr, and the text
    // before it.
    std::size_t at = n - 1;
    while (at < raw_.size()) {
      const void* hit = std::memchr(raw_.data() + at, last, raw_.size() - at);
      if (!hit) return false;
      at = std::size_t(static_cast<const char*>(hit) - raw_.data());
      if (startsWithLower(raw_.substr(at + 1 - n), prefix)) return true;
      ++at;
    }
    return false;
  }
  for (const HeaderKV& kv : kv_) {
    if (startsWithLower(kv.K, prefix)) return true;
  }
  return false;
}

void HeaderParams::splitPending() const {
  // The first reader splits; a reader that comes meanwhile waits for it (a split takes
  // microseconds, and lists are rarely read by two threads at once).
  uint8_t expected = 1;
  if (pending_.compare_exchange_strong(expected, 2, std::memory_order_acquire)) {
    splitSyntax(raw_, syntax_, kv_);
    mergeAdded(kv_, 0);
    pending_.store(0, std::memory_order_release);
    return;
  }
  while (pending_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

void HeaderParams::detach() {
  if (!borrowed_) return;
  if (pending_.load(std::memory_order_acquire)) {
    raw_ = store_.keep(raw_);
  } else {
    rawValid_ = false;  // its text stays where it was
    std::size_t total = 0;
    for (const HeaderKV& kv : kv_) total += kv.K.size() + kv.V.size();
    store_.reserve(total);
    for (HeaderKV& kv : kv_) {
      if (!store_.holds(kv.K.data())) kv.K = store_.keep(kv.K);
      if (!store_.holds(kv.V.data())) kv.V = store_.keep(kv.V);
    }
  }
  borrowed_ = false;
}

int HeaderParams::index(std::string_view k) const {
  const ParamPairs& kv = pairs();
  for (std::size_t i = 0; i < kv.size(); ++i) {
    if (kv[i].K == k) return int(i);
  }
  return -1;
}

HeaderParams& HeaderParams::Add(std::string_view k, std::string_view v) {
  int i = index(k);
  rawValid_ = false;
  if (i >= 0) {
    kv_[std::size_t(i)].V = store_.keep(v);
  } else {
    kv_.push_back(HeaderKV{store_.keep(k), store_.keep(v)});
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
  return i < 0 ? def : kv_[std::size_t(i)].V;
}

HeaderParams& HeaderParams::Remove(std::string_view k) {
  pairs();
  rawValid_ = false;
  kv_.erase(std::remove_if(kv_.begin(), kv_.end(), [&](const HeaderKV& kv) { return kv.K == k; }),
            kv_.end());
  return *this;
}

std::unordered_map<std::string, std::string> HeaderParams::Items() const {
  std::unordered_map<std::string, std::string> m;
  for (const auto& kv : pairs()) m[std::string(kv.K)] = std::string(kv.V);
  return m;
}

std::vector<std::string> HeaderParams::Keys() const {
  std::vector<std::string> keys;
  std::unordered_map<std::string_view, bool> seen;
  for (const auto& kv : pairs()) {
    if (seen.emplace(kv.K, true).second) keys.emplace_back(kv.K);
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

namespace {

// The bytes of a name or value that the writer copies as they stand and that no syntax splits
// at or trims.
constexpr ByteSet kPlainParamByte = [] {
  ByteSet b;
  for (int c = '0'; c <= '9'; ++c) b.in[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) b.in[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) b.in[c] = true;
  for (char c : std::string_view("-_.!~*'%+`:@[]/")) b.in[static_cast<unsigned char>(c)] = true;
  return b;
}();

// Whether the split and the writer give back text unchanged: pairs separated by sep, each a
// plain name or a plain name, "=" and a plain value, no name twice. Blanks, quotes, empty
// names or values and repeated names (all of which the split normalises) fail it.
bool plainParamText(std::string_view s, char sep) {
  constexpr std::size_t kMaxPairs = 8;
  std::string_view names[kMaxPairs];
  std::size_t n = 0;
  std::size_t i = 0;
  for (;;) {
    const std::size_t start = i;
    while (i < s.size() && kPlainParamByte.has(s[i])) ++i;
    if (i == start || n == kMaxPairs) return false;
    std::string_view name = s.substr(start, i - start);
    for (std::size_t j = 0; j < n; ++j) {
      if (names[j] == name) return false;
    }
    names[n++] = name;
    if (i < s.size() && s[i] == '=') {
      const std::size_t v = ++i;
      while (i < s.size() && kPlainParamByte.has(s[i])) ++i;
      if (i == v) return false;
    }
    if (i == s.size()) return true;
    if (s[i] != sep) return false;
    ++i;
  }
}

}  // namespace

bool HeaderParams::plainRaw(char sep, std::string_view& text) const {
  // A list waiting for its split, or split and not changed since (not one being split: its
  // pairs are read then).
  const uint8_t pending = pending_.load(std::memory_order_acquire);
  if (pending == 2 || (pending == 0 && !rawValid_)) return false;
  const char own = syntax_ == ParamSyntax::uriHeaders ? '&' : ';';
  if (sep != own) return false;
  text = raw_;
  // The parameters of a name-addr are kept with the ";" that follows the ">".
  if (syntax_ == ParamSyntax::nameAddr && text.starts_with(';')) text.remove_prefix(1);
  return plainParamText(text, sep);
}

void HeaderParams::writeAfter(char lead, char sep, std::string& sink, bool inUri) const {
  if (std::string_view text; plainRaw(sep, text)) {
    sink.push_back(lead);
    sink.append(text);
    return;
  }
  if (pairs().empty()) return;
  sink.push_back(lead);
  writePairs(sep, sink, inUri);
}

void HeaderParams::ToStringWrite(char sep, std::string& sink) const {
  writeParams(sep, sink, false);
}

void HeaderParams::writeParams(char sep, std::string& sink, bool inUri) const {
  if (std::string_view text; plainRaw(sep, text)) {
    sink.append(text);
    return;
  }
  writePairs(sep, sink, inUri);
}

void HeaderParams::writePairs(char sep, std::string& sink, bool inUri) const {
  const ParamPairs& kv = pairs();
  for (std::size_t i = 0; i < kv.size(); ++i) {
    if (i > 0) sink.push_back(sep);
    sink.append(kv[i].K);
    if (kv[i].V.empty()) continue;
    sink.push_back('=');
    writeParamValue(sink, kv[i].V, sep, inUri);
  }
}

std::string HeaderParams::ToString(char sep) const {
  std::string s;
  ToStringWrite(sep, s);
  return s;
}

bool HeaderParams::Equals(const HeaderParams& other) const {
  if (Length() != other.Length()) return false;
  if (empty()) return true;
  for (const auto& [k, v] : Items()) {
    auto [ov, ok] = other.Get(k);
    if (!ok || ov != v) return false;
  }
  return true;
}

}  // namespace lumek::sip
