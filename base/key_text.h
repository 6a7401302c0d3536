#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>

namespace base {

// The text key of a large table: kept in the table's node when it has at most 23 bytes (the
// gateway's lease, binding and call keys are shorter), on the heap otherwise. A std::string
// keeps only 15 in place, so each longer key costs an allocation of its own and 32 bytes
// more per entry.
class KeyText {
 public:
  KeyText() { raw_[kTag] = 0; }
  explicit KeyText(std::string_view s);
  KeyText(KeyText&& o) noexcept;
  KeyText(const KeyText&) = delete;
  KeyText& operator=(const KeyText&) = delete;
  KeyText& operator=(KeyText&&) = delete;
  ~KeyText() {
    if (onHeap()) delete[] heapText();
  }
  std::string_view view() const noexcept {
    if (!onHeap()) return {raw_, static_cast<size_t>(raw_[kTag])};
    size_t n;
    std::memcpy(&n, raw_ + sizeof(char*), sizeof n);
    return {heapText(), n};
  }
  operator std::string_view() const noexcept { return view(); }

 private:
  // In place: the text, its size in the last byte. On the heap: the text's address and its
  // size, kHeap in the last byte.
  static constexpr size_t kTag = 23;
  static constexpr char kHeap = static_cast<char>(0xff);
  bool onHeap() const noexcept { return raw_[kTag] == kHeap; }
  char* heapText() const noexcept {
    char* p;
    std::memcpy(&p, raw_, sizeof p);
    return p;
  }
  alignas(8) char raw_[24];
};
static_assert(sizeof(KeyText) == 24);

// Hashes and compares keys and views of texts alike, so that a table of keys is searched with
// a view. The hash is not kept in the table's node: a key reads fast.
struct KeyTextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct KeyTextEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

// The entry of key in a table keyed by KeyText, made from args when there is none (the key
// is copied only then); true when made.
template <class Map, class... Args>
std::pair<typename Map::iterator, bool> TryEmplaceKey(Map& m, std::string_view key,
                                                      Args&&... args) {
  if (auto it = m.find(key); it != m.end()) return {it, false};
  return m.try_emplace(KeyText(key), std::forward<Args>(args)...);
}

// Erases the entry of key, if any, from a table searched by a view.
template <class Map>
void EraseKey(Map& m, std::string_view key) {
  if (auto it = m.find(key); it != m.end()) m.erase(it);
}

}  // namespace base
