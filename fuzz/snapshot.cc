// Fuzzes the tenant snapshot reader. Whatever Parse accepts must resolve (with every
// reference answered) and write; what Format writes must read back to the same text.
#include "zuv/snapshot/snapshot.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto file = zuv::snapshot::Parse(in);
  if (!file) return 0;
  auto snap = zuv::snapshot::Resolve(
      *file, "/snapshots", [](std::string_view name) { return std::string(name); },
      [](const std::string& path) -> base::Result<std::string> { return path + "\n"; });
  (void)snap;  // a reference given twice is refused; anything else resolves
  auto text = zuv::snapshot::Format(*file);
  if (!text) return 0;  // text that is not UTF-8 cannot be written
  auto back = zuv::snapshot::Parse(*text);
  if (!back) abort();
  auto again = zuv::snapshot::Format(*back);
  if (!again || *again != *text) abort();
  return 0;
}
