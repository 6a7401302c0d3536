#pragma once

// HeaderParams: the ordered parameter list of header values (tag, branch, expires, ...), URI
// parameters and URI headers. Lookups are linear and compare names exactly; the first pair of
// a name wins. The order is kept because it is the order written back on the wire.
//
// Names and values are views. A list that the parser filled views into the bytes of the
// message it belongs to, and is split into pairs only when it is first read (the transaction
// layer reads the Via branch of every message; most other lists are never read). Add copies
// what it is given into storage of the list's own. A copy, and a list moved out of a parsed
// message, hold their own copies of every text, so a list taken from a message may outlive it.
// A view returned by Get stays valid until the list changes or goes away.
//
// Reading one list from several threads at once is safe, its first split included; changing
// it is not synchronised.

#include <atomic>
#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lumek::sip {

struct HeaderKV {
  std::string_view K;  // the name, as parsed or given
  std::string_view V;  // the value; empty for a flag parameter such as lr
};

// The pairs of a list: most lists hold one to three (a Via's branch, rport and received; a
// tag; a URI's transport and lr), kept in place without an allocation of their own.
using ParamPairs = boost::container::small_vector<HeaderKV, 3>;

// The syntaxes of parameter text (used inside the SIP stack only).
enum class ParamSyntax : uint8_t {
  uriParams,   // ";" separated, no trimming (the end at "?" already cut off)
  uriHeaders,  // "&" separated
  viaParams,   // ";" separated, blanks around names and values trimmed (the end at "," cut off)
  nameAddr,    // the parameters after a name-addr: split at ";" and the last "=" outside quotes
};

// Bytes kept by a list for the texts it was given (Add, copies). Blocks are never freed
// before the list, so views into them stay valid while the list lives.
class CharStore {
 public:
  CharStore() = default;
  CharStore(CharStore&& o) noexcept;
  CharStore& operator=(CharStore&& o) noexcept;
  ~CharStore();

  std::string_view keep(std::string_view s);
  // Room for n more bytes in one block.
  void reserve(std::size_t n);
  bool holds(const char* p) const;
  bool used() const { return head_ != nullptr; }

 private:
  struct Block {
    Block* next;
    std::size_t size;
    char* data() { return reinterpret_cast<char*>(this + 1); }
  };
  void release();
  Block* head_ = nullptr;
  char* cur_ = nullptr;
  std::size_t left_ = 0;
};

class HeaderParams {
 public:
  HeaderParams() = default;
  HeaderParams(const HeaderParams& o);
  HeaderParams(HeaderParams&& o) noexcept;
  HeaderParams& operator=(const HeaderParams& o);
  HeaderParams& operator=(HeaderParams&& o) noexcept;
  ~HeaderParams() = default;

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
  std::size_t Length() const { return pairs().size(); }
  bool empty() const { return pairs().empty(); }

  // The text form: pairs joined by sep, a flag as its bare name, a value as name=value. A value
  // that holds white space, a separator or a quote is written as a quoted string (a value that
  // already is one is written as it stands).
  std::string ToString(char sep) const;
  void ToStringWrite(char sep, std::string& sink) const;
  std::string String() const { return ToString('&'); }
  // Order-independent comparison of names and values.
  bool Equals(const HeaderParams& other) const;

  // False when no pair's name starts with prefix (lower case, compared ignoring ASCII case);
  // true when one may. A list not yet split answers from its text, without splitting it.
  bool MayHaveNamePrefix(std::string_view prefix) const;

  std::span<const HeaderKV> Pairs() const { return pairs(); }
  const HeaderKV* begin() const { return pairs().data(); }
  const HeaderKV* end() const { return pairs().data() + pairs().size(); }
  void reserve(std::size_t n) { kv_.reserve(n); }
  void clear();

  // Position of the first pair named k, or -1.
  int index(std::string_view k) const;
  // ToStringWrite for the parameters or headers of a URI, where a comma needs no quotes.
  void writeParams(char sep, std::string& sink, bool inUri) const;
  // Appends lead and then the list as writeParams does, unless the list is empty. A list whose
  // pairs are still those of its parsed text (read or not, but not changed), when that text
  // already is what writing the pairs gives, is written as that text: a relayed message's
  // lists are written without being split or rebuilt pair by pair.
  void writeAfter(char lead, char sep, std::string& sink, bool inUri) const;

  // ---- used inside the SIP stack only ----
  // Makes the list the parameters of text, split on first read. text must outlive the list
  // (it lies in the bytes of the message the list belongs to); detach lifts that.
  void setLazy(std::string_view text, ParamSyntax syntax);
  // Splits text at once and adds its pairs as by Add, in linear time however many there are.
  // The pairs view into text (see setLazy).
  void addParsed(std::string_view text, ParamSyntax syntax);
  // Adds pairs as by Add, in linear time; borrow: their texts outlive the list (else copied).
  void addPairs(std::span<const HeaderKV> pairs, bool borrow);
  // Copies every text the list views into storage of its own.
  void detach();

 private:
  // Whether writing the list with sep gives its parsed text unchanged; that text in text.
  bool plainRaw(char sep, std::string_view& text) const;
  // writeParams from the pairs.
  void writePairs(char sep, std::string& sink, bool inUri) const;
  const ParamPairs& pairs() const {
    if (pending_.load(std::memory_order_acquire) != 0) splitPending();
    return kv_;
  }
  void splitPending() const;
  void copyFrom(const HeaderParams& o);
  void moveFrom(HeaderParams&& o);

  mutable ParamPairs kv_;
  mutable std::atomic<uint8_t> pending_{0};  // 1: raw_ is not split yet; 2: being split
  ParamSyntax syntax_ = ParamSyntax::uriParams;
  bool borrowed_ = false;  // some view points outside store_
  bool rawValid_ = false;  // the pairs are those of raw_ (split or not), unchanged since
  std::string_view raw_;
  CharStore store_;
};

// An empty list with room for 4 pairs.
HeaderParams NewParams();

// Used by the writers: appends v as a parameter value for a list separated by sep.
void writeParamValue(std::string& sink, std::string_view v, char sep, bool inUri);

// ---- used inside the SIP stack only ----

// Splits a parameter list separated by sep, appending the pairs to out without merging
// repeated names; reading stops at the end character (end < 0: none) outside a quoted value.
// trim drops blanks and tabs around names and unquoted values and skips empty names. Returns
// the position at which reading stopped.
std::size_t splitParams(std::string_view s, char sep, int end, bool trim,
                        ParamPairs& out);

// Merges the pairs out[from...] into the list before them as Add would (a name already
// present takes the later value in its first place), in linear time.
void mergeAdded(ParamPairs& out, std::size_t from);

}  // namespace lumek::sip
