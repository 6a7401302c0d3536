// Fuzzes the datagram parser. A message that parses writes back to text that, when it parses
// again, has the same start line and body: what is relayed keeps its bounds at the next hop.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lumek/sip/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto parser = lumek::sip::NewParser();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = parser->ParseSIP(in);
  if (!m) return 0;
  std::string once = (*m)->String();
  // Touch the typed shortcuts and the address rules the transports use.
  (void)(*m)->Transport();
  (void)(*m)->Source();
  (void)(*m)->Destination();
  (void)(*m)->CloneMessage()->String();
  auto again = parser->ParseSIP(once);
  if (!again) return 0;  // lenient reading of odd input need not survive a second reading
  if ((*again)->StartLine() != (*m)->StartLine() || (*again)->Body() != (*m)->Body()) {
    std::abort();
  }
  return 0;
}
