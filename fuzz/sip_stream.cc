// Fuzzes the stream parser: the input is fed in reads whose sizes come from its first byte;
// the buffer must stay within the message limit whatever arrives.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lumek/sip/parser.h"
#include "lumek/sip/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const auto parser = lumek::sip::NewParser();
  std::size_t chunk = std::size_t(data[0] % 64) + 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto stream = parser->NewSIPStream();
  std::size_t delivered = 0;
  for (std::size_t i = 0; i < in.size(); i += chunk) {
    base::Error err =
        stream->ParseSIPStream(in.substr(i, chunk), [&](std::shared_ptr<lumek::sip::Message> m) {
          ++delivered;
          (void)m->String();
        });
    if (err && err != lumek::sip::ErrSIPPartialData) {
      // A failure leaves the bytes after the failed message for the next call.
      err = stream->ParseSIPStream({}, [&](std::shared_ptr<lumek::sip::Message>) {});
    }
    if (stream->Buffer().size() > std::size_t(lumek::sip::ParseMaxMessageLength) + chunk) {
      std::abort();
    }
  }
  (void)delivered;
  return 0;
}
