/*
 * Turns the text of SIP header values into typed header objects. The dispatcher near the end picks
 * a parser by header kind, and a template creates the object either in an arena, with texts
 * borrowed from the input, or on the heap with its own copies. Address headers share one name-addr
 * parser that separates display name, URI and header parameters. Headers that may list several
 * values report where the next comma stands, so that the caller can go on from there; the others
 * leave that position as it was given.
 */
#include "lumek/sip/value_parsers.h"

#include <algorithm>
#include <type_traits>
#include <vector>

#include "base/fmt.h"
#include "base/netip/netip.h"
#include "base/strconv.h"
#include "lumek/sip/address.h"
#include "lumek/sip/text.h"

namespace lumek::sip {

namespace {

constexpr std::size_t npos = std::string_view::npos;

const base::Error kErrEmptyAddress = base::Error::New("Empty Address");
const base::Error kErrNoURI = base::Error::New("No URI present");
const base::Error kErrNoURIAfterName = base::Error::New("no uri after display name");
const base::Error kErrOpenDisplayName = base::Error::New("invalid uri display name inside quotes");
const base::Error kErrMissingEndBracket = base::Error::New("invalid uri, missing end bracket");
const base::Error kErrEmptyCallID = base::Error::New("empty Call-ID body");
const base::Error kErrEmptyContentType = base::Error::New("empty Content-Type body");
const base::Error kErrViaProtocol = base::Error::New("Malformed protocol name in Via header");
const base::Error kErrViaVersion = base::Error::New("Malformed protocol version in Via header");
const base::Error kErrViaTransport = base::Error::New("Malformed transport in Via header");
const base::Error kErrViaIPv6Host =
    base::Error::New("Malformed IPv6 host in Via header: not an IPv6 address");
const base::Error kErrViaIPv6 =
    base::Error::New("Malformed IPv6 host in Via header: no closing bracket");

// The header parameters after a name-addr, split when first read.
void readHeaderParams(std::string_view s, HeaderParams* params, bool borrow) {
  // Route-like headers pass null, and the text after their URI is then ignored.
  if (!params) return;
  // The lazy form is used for an empty list; a list that already has entries gets the new ones
  // added to it.
  if (params->Length() == 0) {
    params->setLazy(s, ParamSyntax::nameAddr);
  } else {
    params->addParsed(s, ParamSyntax::nameAddr);
  }
  // Without borrowing, the list must not go on viewing the caller's text.
  if (!borrow) params->detach();
}

base::Error parseUriAs(std::string_view s, Uri& uri, bool borrow) {
  return borrow ? parseUriBorrowed(s, uri) : ParseUri(s, uri);
}

// Takes the text after "<". Parameters inside the brackets belong to the URI and those after them
// to the header: "sip:a@b;lr>;tag=1" gives the URI lr and the header tag.
base::Error parseBracketed(std::string_view s, Uri& uri, HeaderParams* params, bool borrow) {
  if (s.empty()) return kErrNoURI;
  std::size_t k = s.find('>');
  if (k == npos) return kErrMissingEndBracket;
  if (base::Error err = parseUriAs(s.substr(0, k), uri, borrow)) return err;
  // The text passed on still starts with its ";", whereas parseBare cuts it off.
  readHeaderParams(s.substr(k + 1), params, borrow);
  return {};
}

// Without brackets, the first ";" ends the URI. In "sip:a@b;tag=1" the tag is therefore a header
// parameter and the URI has none.
base::Error parseBare(std::string_view s, Uri& uri, HeaderParams* params, bool borrow) {
  if (s.empty()) return kErrNoURI;
  std::size_t k = s.find(';');
  if (base::Error err = parseUriAs(trimLWS(s.substr(0, k)), uri, borrow)) return err;
  if (k != npos) readHeaderParams(s.substr(k + 1), params, borrow);
  return {};
}

// The position of the first comma outside quoted strings and angle brackets, or npos.
std::size_t findListComma(std::string_view v) {
  // Most values hold no comma, and this spares them the scan below.
  if (v.find(',') == npos) return npos;
  static constexpr ByteSet kSpecial{'"', '<', '>', ','};
  static constexpr ByteSet kQuoted{'\\', '"'};
  bool quoted = false, bracket = false;
  // Jumps from one special character to the next. For "a,b" <sip:x;p=1,2>, <sip:c> with its
  // quotes, the comma at 2 is quoted, the one at 16 is inside the brackets, and the result is 19.
  // A quote that is not closed gives npos.
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (quoted) {
      i = scanTo(v, i, kQuoted);
      if (i >= v.size()) break;
      if (v[i] == '\\') {
        // Together with the loop's own step this passes the escaped character, so an escaped quote
        // does not end the string.
        ++i;
      } else {
        quoted = false;
      }
      continue;
    }
    i = scanTo(v, i, kSpecial);
    if (i >= v.size()) break;
    char c = v[i];
    if (c == '"') {
      quoted = true;
    } else if (c == '<') {
      bracket = true;
    } else if (c == '>') {
      bracket = false;
    } else if (!bracket) {
      return i;
    }
  }
  return npos;
}

// Shared by the headers that hold exactly one address. The header name is used for the error text.
template <class T>
base::Error parseSingleNameAddr(std::string_view v, T& out, std::string_view header, bool borrow) {
  // Needed when the object is reused: a list with entries would be extended, not replaced.
  out.Params.clear();
  if (base::Error err = parseNameAddr(v, out.DisplayName, out.Address, &out.Params, borrow)) {
    return err;
  }
  // The address parser accepts "*", which has a meaning in Contact but not in these headers.
  if (out.Address.Wildcard) {
    return base::Errorf("wildcard uri not permitted in %s: header: %s", header, v);
  }
  return {};
}

// Reads one element of a list. The display name is parsed, so that the URI is found, and then
// dropped. The comma position is set on success, npos meaning that this was the last element.
template <class T>
base::Error parseRouteLike(std::string_view v, T& out, std::size_t& comma, bool borrow) {
  std::size_t sep = findListComma(v);
  std::string display;
  if (base::Error err = parseNameAddr(v.substr(0, sep), display, out.Address, nullptr, borrow)) {
    return err;
  }
  comma = sep;
  return {};
}

base::Error viaPortError(std::string_view text, const base::Result<int64_t>& port) {
  // A number that was read but does not fit has no error of its own yet, so a range error is made
  // for it; otherwise the parser's own error is wrapped.
  base::Error cause =
      port ? base::Errorf("strconv.Atoi: parsing %q: %w", text, base::ErrRange) : port.error();
  return base::Errorf("Malformed port in Via header: %w", cause);
}

// A Via's port: digits read directly, any other text through Atoi and its errors.
base::Error readViaPort(std::string_view text, int& out) {
  if (uint32_t n; smallDecimal(text, n)) {
    out = int(n);
    return {};
  }
  auto port = base::Atoi(text);
  // A failed result is tested first, since it has no value to compare.
  if (!port || *port < INT32_MIN || *port > INT32_MAX) return viaPortError(text, port);
  out = int(*port);
  return {};
}

}  // namespace

// Accepts a bare URI, an unquoted name before "<", and a quoted name. Whichever of the quote, "<"
// and ";" comes first decides the form.
base::Error parseNameAddr(std::string_view v, std::string& display, Uri& uri, HeaderParams* params,
                          bool borrow) {
  v = trimSpace(v);
  if (v.empty()) return kErrEmptyAddress;
  static constexpr ByteSet kAddrStart{'"', '<', ';'};
  std::size_t i = findAny(v, kAddrStart);
  // A ";" in first place settles the matter, because quotes or brackets after it are part of a
  // parameter, as in sip:a@b;x="<y>".
  if (i == npos || v[i] == ';') return parseBare(v, uri, params, borrow);
  if (v[i] == '<') {
    setText(display, trimSpace(v.substr(0, i)));
    return parseBracketed(v.substr(i + 1), uri, params, borrow);
  }
  // Looks for the closing quote. An escaped character is passed over whatever it is, except for a
  // line break, which is an error.
  std::string_view s = v.substr(i + 1);
  bool escaped = false;
  for (std::size_t j = 0; j < s.size(); ++j) {
    char c = s[j];
    if (escaped) {
      if (c == '\r' || c == '\n') {
        return base::Errorf("invalid display name, not allowed to escape '0x%02X' in '%s'",
                            unsigned(static_cast<unsigned char>(c)), s);
      }
      escaped = false;
      continue;
    }
    if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      // The name is stored as written, with its backslashes: "A \"B\"" gives A \"B\" without the
      // outer quotes.
      setText(display, s.substr(0, j));
      std::string_view rest = s.substr(j + 1);
      static constexpr ByteSet kUriStart{'<', ';'};
      std::size_t k = findAny(rest, kUriStart);
      // Only white space may stand between the display name and the URI; a stray character
      // such as a second quote would make the value read differently when written back.
      if (k == npos || !trimLWS(rest.substr(0, k)).empty()) return kErrNoURIAfterName;
      if (rest[k] == '<') return parseBracketed(rest.substr(k + 1), uri, params, borrow);
      return parseBare(rest.substr(k + 1), uri, params, borrow);
    }
  }
  // The text ended before a closing quote was found.
  return kErrOpenDisplayName;
}

base::Result<std::string> ParseAddressValue(std::string_view value, Uri& uri,
                                            HeaderParams* params) {
  std::string display;
  // Borrowing is off, so the URI and parameters own their texts and the value may go away
  // afterwards. For a bare URI the returned name is empty.
  if (base::Error err = parseNameAddr(value, display, uri, params, false)) {
    return base::Unexpected(std::move(err));
  }
  return display;
}

// To holds a single address, so no comma is searched for and the position argument stays
// untouched.
base::Error parseToHeader(std::string_view v, ToHeader& out, std::size_t&, bool borrow) {
  return parseSingleNameAddr(v, out, "to", borrow);
}

base::Error parseFromHeader(std::string_view v, FromHeader& out, std::size_t&, bool borrow) {
  return parseSingleNameAddr(v, out, "from", borrow);
}

base::Error parseReferredByHeader(std::string_view v, ReferredByHeader& out, std::size_t&,
                                  bool borrow) {
  return parseSingleNameAddr(v, out, "referred-by", borrow);
}

// Contact may be a list and may be "*", so unlike To and From it has no wildcard check. The comma
// position is written on success alone.
base::Error parseContactHeader(std::string_view v, ContactHeader& out, std::size_t& comma,
                               bool borrow) {
  out.Params.clear();
  std::size_t sep = findListComma(v);
  if (base::Error err =
          parseNameAddr(v.substr(0, sep), out.DisplayName, out.Address, &out.Params, borrow)) {
    return err;
  }
  comma = sep;
  return {};
}

base::Error parseRouteHeader(std::string_view v, RouteHeader& out, std::size_t& comma,
                             bool borrow) {
  return parseRouteLike(v, out, comma, borrow);
}

base::Error parseRecordRouteHeader(std::string_view v, RecordRouteHeader& out, std::size_t& comma,
                                   bool borrow) {
  return parseRouteLike(v, out, comma, borrow);
}

base::Error parseReferToHeader(std::string_view v, ReferToHeader& out, std::size_t& comma,
                               bool borrow) {
  return parseRouteLike(v, out, comma, borrow);
}

base::Error parseCallIdHeader(std::string_view v, CallIDHeader& out, std::size_t&, bool borrow) {
  v = trimSpace(v);
  if (v.empty()) return kErrEmptyCallID;
  out.setText(v, borrow);
  return {};
}

base::Error parseContentTypeHeader(std::string_view v, ContentTypeHeader& out, std::size_t&,
                                   bool borrow) {
  v = trimSpace(v);
  if (v.empty()) return kErrEmptyContentType;
  out.setText(v, borrow);
  return {};
}

base::Error parseCSeqHeader(std::string_view v, CSeqHeader& out, std::size_t&, bool) {
  static constexpr ByteSet kBlank{' ', '\t'};
  std::size_t ws = findAny(v, kBlank);
  // Rejects a missing blank, a leading blank and a blank that ends the text. "1 INVITE" has its
  // blank at index 1 and passes.
  if (ws == npos || ws == 0 || ws + 1 >= v.size()) {
    return base::Errorf("CSeq field should have precisely one whitespace section: '%s'", v);
  }
  uint32_t seq;
  if (!smallDecimal(v.substr(0, ws), seq)) {
    auto n = base::ParseUint(v.substr(0, ws), 10, 32);
    if (!n) return n.error();
    // The 32-bit parse admits values up to 4294967295, so the upper half needs a check of its own.
    if (*n > 2147483647u) {
      return base::Error::Wrap(
          base::Sprintf("invalid CSeq %d: exceeds maximum permitted value 2**31 - 1", *n),
          {base::ErrRange});
    }
    seq = uint32_t(*n);
  }
  // RFC 3261 allows any linear white space between the number and the method.
  std::size_t m = ws;
  while (m < v.size() && isLWS(v[m])) ++m;
  // Both fields are set after the last possible error, so a failed parse leaves the header as it
  // was.
  out.SeqNo = seq;
  setText(out.MethodName, v.substr(m));
  return {};
}

base::Error parseMaxForwardsHeader(std::string_view v, MaxForwardsHeader& out, std::size_t&, bool) {
  uint32_t small;
  if (smallDecimal(v, small)) {
    out.setVal(small);
    return {};
  }
  auto n = base::ParseUint(v, 10, 32);
  if (!n) return n.error();
  // The parse was limited to 32 bits, so the cast loses nothing.
  out.setVal(uint32_t(*n));
  return {};
}

base::Error parseContentLengthHeader(std::string_view v, ContentLengthHeader& out, std::size_t&,
                                     bool) {
  uint32_t small;
  if (smallDecimal(trimSpace(v), small)) {
    out.setVal(small);
    return {};
  }
  auto n = base::ParseUint(trimSpace(v), 10, 32);
  if (!n) return n.error();
  out.setVal(uint32_t(*n));
  return {};
}

// Walks the value from left to right. For "SIP/2.0/UDP host:5060;branch=z9" the slashes are at 3
// and 7, the transport covers 8 to 10, the host starts at 12, and the ";" is at 21. Fields are
// stored along the way, so an error can leave the earlier ones set.
base::Error parseViaHeader(std::string_view v, ViaHeader& via, std::size_t& comma, bool borrow) {
  static constexpr ByteSet kParamsStart{';', ','};
  // Clearing first also covers the early returns below, which end a value without parameters.
  via.Params.clear();
  std::size_t slash1 = v.find('/');
  if (slash1 == npos) return kErrViaProtocol;
  setText(via.ProtocolName, trimSpace(v.substr(0, slash1)));
  std::size_t slash2 = v.find('/', slash1 + 1);
  if (slash2 == npos) return kErrViaVersion;
  setText(via.ProtocolVersion, trimSpace(v.substr(slash1 + 1, slash2 - slash1 - 1)));

  // Transport: after optional blanks, up to the blank that separates it from sent-by.
  std::size_t t = slash2 + 1;
  while (t < v.size() && isLWS(v[t])) ++t;
  std::size_t tEnd = t;
  while (tEnd < v.size() && !isLWS(v[tEnd])) ++tEnd;
  // The transport ran to the end of the text, so there is no sent-by.
  if (tEnd >= v.size()) return kErrViaTransport;
  setText(via.Transport, v.substr(t, tEnd - t));
  std::size_t h = tEnd;
  while (h < v.size() && isLWS(v[h])) ++h;

  std::size_t next;  // position of the ";" or "," after sent-by, or npos
  if (h < v.size() && v[h] == '[') {
    std::size_t close = v.find(']', h);
    if (close == npos) return kErrViaIPv6;
    std::string_view host = trimSpace(v.substr(h + 1, close - h - 1));
    // Only an IPv6 literal goes between brackets; anything else could not be written back
    // as one sent-by.
    if (auto ip = base::netip::ParseAddr(host); !ip || !ip->Is6()) return kErrViaIPv6Host;
    // Stored without brackets, unlike the host of a Uri: "[2001:db8::1]:5060" gives the host
    // 2001:db8::1 and the port 5060.
    setText(via.Host, host);
    std::size_t k = close + 1;
    while (k < v.size() && isLWS(v[k])) ++k;
    if (k >= v.size()) return {};
    if (v[k] == ':') {
      std::size_t pEnd = findAny(v, kParamsStart, k + 1);
      // Blanks around the port are allowed. Without a following ";" or "," the port text runs to
      // the end.
      std::string_view ptext = trimLWS(v.substr(k + 1, pEnd == npos ? npos : pEnd - k - 1));
      if (base::Error err = readViaPort(ptext, via.Port)) return err;
      next = pEnd;
    } else if (v[k] == ';' || v[k] == ',') {
      next = k;
    } else {
      return {};  // anything else ends the value
    }
  } else {
    next = findAny(v, kParamsStart, h);
    std::string_view part = v.substr(h, next == npos ? npos : next - h);
    // In "host:5060" the colon is at 4. With no colon, or one at the very start, the whole part is
    // the host and the port is not touched.
    std::size_t colon = part.rfind(':');
    if (colon != npos && colon > 0) {
      std::string_view ptext = trimLWS(part.substr(colon + 1));
      if (base::Error err = readViaPort(ptext, via.Port)) return err;
      setText(via.Host, trimSpace(part.substr(0, colon)));
    } else {
      setText(via.Host, trimSpace(part));
    }
  }
  if (next == npos) return {};
  // The value ends here without parameters and another Via follows.
  if (v[next] == ',') {
    comma = next;
    return {};
  }
  std::string_view params = v.substr(next + 1);
  std::size_t stop;
  if (params.find('"') == npos) {
    // Without quoted values the list ends at the first comma: split it when it is first read.
    stop = std::min(params.find(','), params.size());
    via.Params.setLazy(params.substr(0, stop), ParamSyntax::viaParams);
  } else {
    // A comma inside quotes does not end the value, so the list is split now to find the real end.
    ParamPairs pairs;
    stop = splitParams(params, ';', ',', true, pairs);
    via.Params.addPairs(pairs, true);
  }
  if (!borrow) via.Params.detach();
  // Here stop counts from the start of the parameters, which is next + 1. With the ";" at 21 and
  // "branch=z9" after it, stop is 9 and the comma is at 31.
  if (stop < params.size()) comma = next + 1 + stop;
  return {};
}

// Goes by length first, so a name is compared with three candidates at most. Names without a
// parser here, one-letter ones included, give Generic.
HeaderKind headerKindOf(std::string_view name) {
  switch (name.size()) {
    case 1:
      // Setting this bit folds a letter to lower case: 'V' (0x56) becomes 'v' (0x76). No byte
      // other than the two cases of a letter gives that letter.
      switch (name[0] | 0x20) {
        case 'c':
          return HeaderKind::ContentType;
        case 'f':
          return HeaderKind::From;
        case 'i':
          return HeaderKind::CallID;
        case 'l':
          return HeaderKind::ContentLength;
        case 'm':
          return HeaderKind::Contact;
        case 't':
          return HeaderKind::To;
        case 'v':
          return HeaderKind::Via;
      }
      break;
    case 2:
      if (asciiEqualFold(name, "to")) return HeaderKind::To;
      break;
    case 3:
      if (asciiEqualFold(name, "via")) return HeaderKind::Via;
      break;
    case 4:
      if (asciiEqualFold(name, "from")) return HeaderKind::From;
      if (asciiEqualFold(name, "cseq")) return HeaderKind::CSeq;
      break;
    case 5:
      if (asciiEqualFold(name, "route")) return HeaderKind::Route;
      break;
    case 7:
      if (asciiEqualFold(name, "contact")) return HeaderKind::Contact;
      if (asciiEqualFold(name, "call-id")) return HeaderKind::CallID;
      break;
    case 8:
      if (asciiEqualFold(name, "refer-to")) return HeaderKind::ReferTo;
      break;
    case 11:
      if (asciiEqualFold(name, "referred-by")) return HeaderKind::ReferredBy;
      break;
    case 12:
      if (asciiEqualFold(name, "content-type")) return HeaderKind::ContentType;
      if (asciiEqualFold(name, "max-forwards")) return HeaderKind::MaxForwards;
      if (asciiEqualFold(name, "record-route")) return HeaderKind::RecordRoute;
      break;
    case 14:
      if (asciiEqualFold(name, "content-length")) return HeaderKind::ContentLength;
      break;
  }
  return HeaderKind::Generic;
}

namespace {
// Creates the header, parses into it and hands it out even when parsing failed, so the caller must
// look at the returned error and not at the pointer.
template <class T>
base::Error typed(base::Error (*parse)(std::string_view, T&, std::size_t&, bool),
                  std::string_view value, HeaderPtr& out, std::size_t& comma,
                  const std::shared_ptr<HeaderArena>* arena) {
  if (arena) {
    // Values whose texts are all borrowed own no memory; the others may (a long host, a
    // parameter added later) and are destroyed with the arena.
    constexpr bool borrowedOnly =
        std::is_same_v<T, CallIDHeader> || std::is_same_v<T, ContentTypeHeader> ||
        std::is_same_v<T, MaxForwardsHeader> || std::is_same_v<T, ContentLengthHeader>;
    T* h = (*arena)->make<T>(!borrowedOnly);
    // Texts are borrowed in arena mode, so the bytes behind value must outlive the header.
    base::Error err = parse(value, *h, comma, true);
    // The pointer shares ownership of the arena, not of the header alone, so the arena's memory
    // lasts as long as one of its headers is held.
    out = HeaderPtr(*arena, h);
    return err;
  }
  auto h = std::make_shared<T>();
  base::Error err = parse(value, *h, comma, false);
  out = std::move(h);
  return err;
}
}  // namespace

// The caller sets comma before the call, because several parsers do not write it and others write
// it just when they find one. A null arena selects heap objects that own their texts.
base::Error parseTypedValue(HeaderKind kind, std::string_view value, HeaderPtr& out,
                            std::size_t& comma, const std::shared_ptr<HeaderArena>* arena) {
  switch (kind) {
    case HeaderKind::Via:
      return typed(&parseViaHeader, value, out, comma, arena);
    case HeaderKind::From:
      return typed(&parseFromHeader, value, out, comma, arena);
    case HeaderKind::To:
      return typed(&parseToHeader, value, out, comma, arena);
    case HeaderKind::CallID:
      return typed(&parseCallIdHeader, value, out, comma, arena);
    case HeaderKind::Contact:
      return typed(&parseContactHeader, value, out, comma, arena);
    case HeaderKind::CSeq:
      return typed(&parseCSeqHeader, value, out, comma, arena);
    case HeaderKind::ContentLength:
      return typed(&parseContentLengthHeader, value, out, comma, arena);
    case HeaderKind::ContentType:
      return typed(&parseContentTypeHeader, value, out, comma, arena);
    case HeaderKind::Route:
      return typed(&parseRouteHeader, value, out, comma, arena);
    case HeaderKind::RecordRoute:
      return typed(&parseRecordRouteHeader, value, out, comma, arena);
    case HeaderKind::MaxForwards:
      return typed(&parseMaxForwardsHeader, value, out, comma, arena);
    case HeaderKind::ReferTo:
      return typed(&parseReferToHeader, value, out, comma, arena);
    case HeaderKind::ReferredBy:
      return typed(&parseReferredByHeader, value, out, comma, arena);
    // Listed by name instead of as a default, so a compiler that checks switches can point out a
    // kind that was added and not handled. In this case out is left unchanged.
    case HeaderKind::Generic:
      break;
  }
  return base::Error::New("sip: no value parser for a generic header");
}

}  // namespace lumek::sip
