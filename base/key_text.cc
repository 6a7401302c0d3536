/*
 * Builds a KeyText in place or as an owned heap copy, and moves either by copying its raw bytes.
 */
#include "base/key_text.h"

namespace base {

KeyText::KeyText(std::string_view s) {
  if (s.size() <= kTag) {
    s.copy(raw_, s.size());
    raw_[kTag] = static_cast<char>(s.size());
    return;
  }
  char* p = new char[s.size()];
  s.copy(p, s.size());
  const size_t n = s.size();
  std::memcpy(raw_, &p, sizeof p);
  std::memcpy(raw_ + sizeof p, &n, sizeof n);
  raw_[kTag] = kHeap;
}

KeyText::KeyText(KeyText&& o) noexcept {
  std::memcpy(raw_, o.raw_, sizeof raw_);
  // Leaves o empty and in place, so only the new key frees a heap text.
  o.raw_[kTag] = 0;
}

}  // namespace base
