// Fuzzes the command line's reading of an exported configuration, as config export turns the
// admin API's answer into a tenant file. Whatever the answer, decoding either fails or gives
// a snapshot whose file form is written, and that file reads back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/zuv/config_cmd.h"
#include "zuv/snapshot/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view answer(reinterpret_cast<const char*>(data), size);
  auto s = zuv::cmd::decodeSnapshot(answer);
  if (!s) return 0;
  auto text = zuv::snapshot::Format(zuv::snapshot::FromExport(*s));
  if (!text) std::abort();
  if (!zuv::snapshot::Parse(*text)) std::abort();
  return 0;
}
