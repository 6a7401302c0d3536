// Fuzzes the YAML reader and writer. Whatever the input, the reader gives documents or an
// error; a document the writer accepts reads back as the same tree (texts as texts, nulls as
// nulls), and writing that again gives the same bytes.
#include "base/yaml/yaml.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using base::yaml::Node;

bool same(const Node& a, const Node& b) {
  if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
  if (a.kind != b.kind) return false;
  if (a.IsScalar()) return a.value == b.value;
  if (a.IsSequence()) {
    if (a.items.size() != b.items.size()) return false;
    for (size_t i = 0; i < a.items.size(); ++i) {
      if (!same(a.items[i], b.items[i])) return false;
    }
    return true;
  }
  if (a.entries.size() != b.entries.size()) return false;
  for (size_t i = 0; i < a.entries.size(); ++i) {
    if (!same(a.entries[i].key, b.entries[i].key) ||
        !same(a.entries[i].value, b.entries[i].value)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  base::yaml::Reader r(in);
  for (int i = 0; i < 4; ++i) {
    auto doc = r.Next();
    if (!doc || !*doc) break;
    auto text = base::yaml::Format(**doc);
    if (!text) continue;  // invalid UTF-8, or a key that is not a text
    base::yaml::Reader back(*text);
    auto again = back.Next();
    if (!again || !*again) std::abort();
    if (!same(**doc, **again)) std::abort();
    auto more = back.Next();
    if (!more || *more) std::abort();
    auto text2 = base::yaml::Format(**again);
    if (!text2 || *text2 != *text) std::abort();
  }
  return 0;
}
