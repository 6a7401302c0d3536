#pragma once

// The message parser: the bytes of one whole SIP message (a UDP datagram, a WebSocket frame)
// become a Request or a Response. Header values go through the typed value parsers; the
// values of a Contact, Route, Record-Route, Refer-To or Via line separated by commas become
// headers of their own. The parser copies the message's bytes once, into an arena that also
// holds the message's header values (header.h); values and parameter lists view into that
// copy, and parameter lists are split when first read. The caller's buffer may be reused as
// soon as a call returns.
//
// A Parser keeps no state between calls: one serves every connection and thread at once.

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lumek/sip/header.h"
#include "lumek/sip/message.h"

namespace lumek::sip {

// The largest message the stack parses, on every transport.
inline constexpr int ParseMaxMessageLength = 65535;

inline const base::Error ErrMessageTooLarge =
    base::Error::New("Message exceeds ParseMaxMessageLength");
inline const base::Error ErrEOFReadingLine = base::Error::New("EOF on reading line");
inline const base::Error ErrBodyIncomplete = base::Error::New("reading body incomplete");
inline const base::Error ErrLineNoCRLF = base::Error::New("line has no CRLF");
// The data ends before a line or a message is complete: more bytes must arrive.
inline const base::Error ErrUnexpectedEnd = base::Error::New("unexpected EOF");
// A line holds a line feed that is not part of CR LF, or a NUL byte: such a line could be
// read differently by the next hop, so it is refused.
inline const base::Error ErrLineBadChar = base::Error::New("line holds a bare LF or a NUL");
// Several Content-Length headers with different values: the body's end is ambiguous, which
// would let a peer hide a message inside another, so the message is refused.
inline const base::Error ErrContentLengthConflict =
    base::Error::New("conflicting Content-Length values");

inline const base::Error errNoMoreHeaders = base::Error::New("no more headers");
inline const base::Error errNoData = base::Error::New("EOF");

// Makes a header from its lower-case name and value text; sets comma to the position of a
// comma that separates a further value of the same header (npos: none).
using HeaderParser = base::Error (*)(std::string_view name, std::string_view value, HeaderPtr& out,
                                     std::size_t& comma);

// The dispatch of header lines to the typed value parsers. One shared instance serves every
// parser.
class HeadersParser {
 public:
  // Appends the headers of one header line (without its CR LF) to out. With an arena, the line
  // lies in it, and the values are made in it and view into the line instead of copying. On an
  // error the values of this line appended before it stay in out.
  [[nodiscard]] base::Error ParseHeader(std::vector<HeaderPtr>& out, std::string_view line,
                                        const std::shared_ptr<HeaderArena>* arena = nullptr) const;
  // The parser of a header name (compact letters included), or null for a generic header.
  HeaderParser Lookup(std::string_view name) const;
};

class ParserStream;

class Parser : public std::enable_shared_from_this<Parser> {
 public:
  Parser() = default;

  struct Parsed {
    std::shared_ptr<Message> msg;  // may be present but incomplete with an error
    std::size_t consumed = 0;
    base::Error err;
  };

  // One whole message (datagram mode); a message cut short fails with ErrEOFReadingLine.
  [[nodiscard]] base::Result<std::shared_ptr<Message>> ParseSIP(std::string_view data) const;
  // One message; in stream mode leading CR LF pairs are skipped and Content-Length is
  // required, in datagram mode the body runs to the end of the data without it.
  Parsed Parse(std::string_view data, bool stream) const;
  // The start line and the header block only.
  Parsed ParseHeaders(std::string_view data, bool stream) const;
  // A stream parser bound to this parser.
  std::unique_ptr<ParserStream> NewSIPStream() const;

  const HeadersParser& headersParsers() const;

  int MaxMessageLength = ParseMaxMessageLength;

  // ---- used inside the SIP stack only ----
  // Parse and ParseHeaders: the data is copied into the new message's arena.
  Parsed parseMessage(std::string_view data, bool stream, bool withBody) const;
};

using ParserOption = std::function<void(Parser&)>;

// A parser with the shared dispatch table and the default size limit, the options applied in
// order.
std::shared_ptr<Parser> NewParser(std::vector<ParserOption> options = {});

}  // namespace lumek::sip
