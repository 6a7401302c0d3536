#include "lumek/sip/parser.h"

#include <cstring>

#include "base/fmt.h"
#include "base/strconv.h"
#include "lumek/sip/stream.h"
#include "lumek/sip/text.h"
#include "lumek/sip/value_parsers.h"

namespace lumek::sip {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Reads the line at pos: it ends at the first CR, which must be followed by LF. On success the
// line (without CR LF) is in line and pos moves past the CR LF.
base::Error readLine(std::string_view data, std::size_t& pos, std::string_view& line) {
  if (pos >= data.size()) return errNoData;
  const char* begin = data.data() + pos;
  std::size_t left = data.size() - pos;
  std::size_t n = findLineSpecial(begin, left);
  if (n == left) return ErrUnexpectedEnd;
  if (begin[n] != '\r') {
    // A bare LF or a NUL: refused, unless no line end follows at all (an incomplete line).
    if (!std::memchr(begin + n, '\r', left - n)) return ErrUnexpectedEnd;
    return ErrLineBadChar;
  }
  if (n + 1 >= left) return ErrUnexpectedEnd;
  if (begin[n + 1] != '\n') return ErrLineNoCRLF;
  line = std::string_view(begin, n);
  pos += n + 2;
  return {};
}

const RequestMethod* knownMethod(std::string_view m) {
  static const RequestMethod* const kMethods[] = {&INVITE,  &ACK,       &CANCEL, &BYE,    &REGISTER,
                                                  &OPTIONS, &SUBSCRIBE, &NOTIFY, &REFER,  &INFO,
                                                  &MESSAGE, &PRACK,     &UPDATE, &PUBLISH};
  for (const RequestMethod* k : kMethods) {
    if (asciiEqualFold(*k, m)) return k;
  }
  return nullptr;
}

base::Error notSIP(std::string_view line) {
  return base::Errorf("transmission beginning '%s' is not a SIP message", line);
}

bool beginsSIP(std::string_view s) { return s.starts_with("SIP") || s.starts_with("sip"); }

base::Result<std::shared_ptr<Message>> parseStartLine(std::string_view line,
                                                      const std::shared_ptr<HeaderArena>& arena) {
  std::size_t b1 = line.find(' ');
  if (b1 == npos) return base::Unexpected(notSIP(line));
  std::size_t b2 = line.find(' ', b1 + 1);
  if (b2 == npos) return base::Unexpected(notSIP(line));
  std::string_view p0 = line.substr(0, b1), p1 = line.substr(b1 + 1, b2 - b1 - 1),
                   p2 = line.substr(b2 + 1);
  if (p2.size() >= 3 && p2.find(' ') == npos && beginsSIP(p2)) {
    auto req = std::make_shared<Request>();
    req->keepBytes(arena);  // the Request-URI's parameter lists view into them
    // Methods are case-sensitive; only the standard ones are recognised in any case.
    if (const RequestMethod* m = knownMethod(p0)) {
      req->Method = *m;
    } else {
      req->Method.assign(p0);
    }
    if (base::Error err = parseUriBorrowed(p1, req->Recipient)) {
      return base::Unexpected(std::move(err));
    }
    if (req->Recipient.Wildcard) {
      return base::Unexpected(base::Error::New("wildcard URI '*' not permitted in request line"));
    }
    req->SipVersion.assign(p2);
    return req;
  }
  if (p0.size() >= 3 && beginsSIP(p0)) {
    auto code = base::ParseUint(p1, 10, 16);
    if (!code) return base::Unexpected(code.error());
    auto res = std::make_shared<Response>();
    res->keepBytes(arena);
    res->StatusCode = int(*code);
    res->Reason.assign(p2);
    res->SipVersion.assign(p0);
    return res;
  }
  return base::Unexpected(notSIP(line));
}

}  // namespace

// ---- HeadersParser ----

namespace {

template <HeaderKind K>
base::Error dispatchTyped(std::string_view, std::string_view value, HeaderPtr& out,
                          std::size_t& comma) {
  return parseTypedValue(K, value, out, comma, nullptr);
}

const HeadersParser kHeadersParser;

}  // namespace

HeaderParser HeadersParser::Lookup(std::string_view name) const {
  switch (headerKindOf(name)) {
    case HeaderKind::Via:
      return &dispatchTyped<HeaderKind::Via>;
    case HeaderKind::From:
      return &dispatchTyped<HeaderKind::From>;
    case HeaderKind::To:
      return &dispatchTyped<HeaderKind::To>;
    case HeaderKind::CallID:
      return &dispatchTyped<HeaderKind::CallID>;
    case HeaderKind::Contact:
      return &dispatchTyped<HeaderKind::Contact>;
    case HeaderKind::CSeq:
      return &dispatchTyped<HeaderKind::CSeq>;
    case HeaderKind::ContentLength:
      return &dispatchTyped<HeaderKind::ContentLength>;
    case HeaderKind::ContentType:
      return &dispatchTyped<HeaderKind::ContentType>;
    case HeaderKind::Route:
      return &dispatchTyped<HeaderKind::Route>;
    case HeaderKind::RecordRoute:
      return &dispatchTyped<HeaderKind::RecordRoute>;
    case HeaderKind::MaxForwards:
      return &dispatchTyped<HeaderKind::MaxForwards>;
    case HeaderKind::ReferTo:
      return &dispatchTyped<HeaderKind::ReferTo>;
    case HeaderKind::ReferredBy:
      return &dispatchTyped<HeaderKind::ReferredBy>;
    case HeaderKind::Generic:
      break;
  }
  return nullptr;
}

namespace {

// The headers of one header line, each handed to sink (which may refuse it with an error).
// With keepOutOfRange, a CSeq or Max-Forwards whose number is out of range is handed on as
// generic text instead of failing the line: its typed accessor then finds no value, and the
// transaction layer answers such a request 400 instead of it being dropped unanswered.
template <class Sink>
base::Error parseHeaderLine(std::string_view line, const std::shared_ptr<HeaderArena>* arena,
                            Sink&& sink, bool keepOutOfRange = false) {
  std::size_t colon = line.find(':');
  if (colon == npos) return base::Errorf("field name with no value in header: %q", line);
  std::string_view name = trimSpace(line.substr(0, colon));
  std::string_view value = trimSpace(line.substr(colon + 1));
  HeaderKind kind = headerKindOf(name);
  auto generic = [&] {
    if (arena) {
      // A borrowed generic value owns nothing: it needs no destruction.
      return sink(
          HeaderPtr(*arena, (*arena)->make<GenericHeader>(false, name, value, BorrowText{})));
    }
    return sink(std::make_shared<GenericHeader>(name, value));
  };
  if (kind == HeaderKind::Generic) return generic();
  for (;;) {
    HeaderPtr h;
    std::size_t comma = npos;
    if (base::Error err = parseTypedValue(kind, value, h, comma, arena)) {
      if (!keepOutOfRange || (kind != HeaderKind::CSeq && kind != HeaderKind::MaxForwards) ||
          !base::Is(err, base::ErrRange)) {
        return err;
      }
      return generic();
    }
    if (base::Error err = sink(std::move(h))) return err;
    if (comma == npos) return {};
    // The next value follows the comma, after any white space.
    value = trimLeftSpace(value.substr(comma + 1));
  }
}

}  // namespace

base::Error HeadersParser::ParseHeader(std::vector<HeaderPtr>& out, std::string_view line,
                                       const std::shared_ptr<HeaderArena>* arena) const {
  return parseHeaderLine(line, arena, [&](HeaderPtr&& h) {
    out.push_back(std::move(h));
    return base::Error();
  });
}

// ---- Parser ----

const HeadersParser& Parser::headersParsers() const { return kHeadersParser; }

std::shared_ptr<Parser> NewParser(std::vector<ParserOption> options) {
  auto p = std::make_shared<Parser>();
  for (auto& opt : options) {
    if (opt) opt(*p);
  }
  return p;
}

Parser::Parsed Parser::parseMessage(std::string_view input, bool stream, bool withBody) const {
  Parsed r;
  if (input.size() > std::size_t(MaxMessageLength)) {
    r.err = ErrMessageTooLarge;
    return r;
  }
  // One arena holds the message's bytes and its header values. Its first block holds the
  // bytes and, for a typical message, every header value: those take about 2 KB for the ten
  // or so headers of a call's request or response (measured on SIPp's messages), more for
  // longer messages.
  auto arena = std::make_shared<HeaderArena>(2 * input.size() + 1792);
  const std::string_view data = arena->copy(input);
  std::size_t pos = 0;
  if (stream) {
    while (data.size() - pos >= 2 && data[pos] == '\r' && data[pos + 1] == '\n') pos += 2;
    if (pos == data.size()) {
      r.consumed = pos;
      r.err = ErrUnexpectedEnd;
      return r;
    }
  }
  std::string_view line;
  if (base::Error err = readLine(data, pos, line)) {
    r.err = std::move(err);
    return r;
  }
  auto start = parseStartLine(line, arena);
  if (!start) {
    r.consumed = pos;
    r.err = start.error();
    return r;
  }
  r.msg = std::move(*start);
  Message& msg = *r.msg;
  msg.reserveHeaders(16);
  // Only a request can be answered; a response with such a number fails as before.
  const bool keepOutOfRange = AsRequest(r.msg) != nullptr;

  std::string folded;
  bool haveLength = false;
  uint32_t length = 0;
  for (;;) {
    std::size_t linePos = pos;
    base::Error err = readLine(data, pos, line);
    if (err) {
      r.consumed = linePos;
      r.err = err == errNoData ? ErrUnexpectedEnd : err;
      return r;
    }
    if (line.empty()) break;
    // Folding: continuation lines begin with a blank or a tab.
    if (pos < data.size() && isLWS(data[pos])) {
      folded.assign(line);
      while (!folded.empty() && isLWS(folded.back())) folded.pop_back();
      while (pos < data.size() && isLWS(data[pos])) {
        std::size_t contPos = pos;
        std::string_view cont;
        if (base::Error cerr = readLine(data, pos, cont)) {
          r.consumed = linePos;
          r.err = cerr == errNoData ? ErrUnexpectedEnd : cerr;
          (void)contPos;
          return r;
        }
        folded.push_back(' ');
        folded.append(trimLWS(cont));
      }
      line = arena->copy(folded);
    }
    err = parseHeaderLine(
        line, &arena,
        [&](HeaderPtr&& h) -> base::Error {
          if (h->kind() == HeaderKind::ContentLength) {
            uint32_t n = static_cast<const ContentLengthHeader&>(*h).Val();
            if (haveLength && n != length) return ErrContentLengthConflict;
            haveLength = true;
            length = n;
          }
          msg.AppendHeader(std::move(h));
          return {};
        },
        keepOutOfRange);
    if (err) {
      r.consumed = pos;
      r.err = std::move(err);
      return r;
    }
  }
  r.consumed = pos;
  if (!withBody) return r;

  std::size_t left = data.size() - pos;
  std::size_t bodyLen;
  if (haveLength) {
    bodyLen = length;
  } else if (stream) {
    r.err = ErrBodyIncomplete;
    return r;
  } else {
    bodyLen = left;
  }
  if (bodyLen == 0) return r;
  if (bodyLen > left) {
    r.err = ErrBodyIncomplete;
    return r;
  }
  msg.setBodyShared(data.substr(pos, bodyLen), arena);
  r.consumed = pos + bodyLen;
  return r;
}

Parser::Parsed Parser::Parse(std::string_view data, bool stream) const {
  return parseMessage(data, stream, true);
}

Parser::Parsed Parser::ParseHeaders(std::string_view data, bool stream) const {
  return parseMessage(data, stream, false);
}

base::Result<std::shared_ptr<Message>> Parser::ParseSIP(std::string_view data) const {
  Parsed r = Parse(data, false);
  if (r.err) return base::Unexpected(r.err == ErrUnexpectedEnd ? ErrEOFReadingLine : r.err);
  return std::move(r.msg);
}

std::unique_ptr<ParserStream> Parser::NewSIPStream() const {
  std::shared_ptr<const Parser> self = weak_from_this().lock();
  if (!self) {
    auto copy = std::make_shared<Parser>();
    copy->MaxMessageLength = MaxMessageLength;
    self = std::move(copy);
  }
  return std::make_unique<ParserStream>(std::move(self));
}

}  // namespace lumek::sip
