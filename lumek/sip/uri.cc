/*
 * Turns URI text into its fields and writes the fields back as text. Parsing is a chain from left
 * to right: scheme, user information, host, then port, parameters and headers, where each stage
 * cuts off its part, hands the rest to the next and passes errors back up. Parameter lists without
 * quotes are kept as views of the input and split when first read. The public entry point detaches
 * them from the input, while the borrowed one leaves them, so its text must outlive the result.
 */
#include "lumek/sip/uri.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "lumek/sip/text.h"

namespace lumek::sip {

namespace {

inline bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

const base::Error kErrEmptyURI = base::Error::New("empty URI");
const base::Error kErrNotSipURI = base::Error::New("not valid sip uri");
const base::Error kErrScheme = base::Error::New("invalid uri scheme");
const base::Error kErrNoScheme = base::Error::New("missing protocol scheme");
const base::Error kErrIPv6 = base::Error::New("IPV6 no closing bracket");
const base::Error kErrEmptyUser = base::Error::New("empty user part in uri");

// Stores the text without splitting it, so this stage reports no error.
base::Error parseHeadersPart(std::string_view s, Uri& uri) {
  uri.Headers.setLazy(s, ParamSyntax::uriHeaders);
  return {};
}

base::Error parseParamsPart(std::string_view s, Uri& uri) {
  if (s.empty()) {
    uri.UriParams.clear();
    uri.Headers.clear();
    return {};
  }
  // Index of the "?" that starts the headers, or the length when there is none: npos is larger
  // than any size, so min picks the size.
  std::size_t stop;
  if (s.find('"') == std::string_view::npos) {
    // Without quoted values the list ends at the first "?": split it when it is first read.
    stop = std::min(s.find('?'), s.size());
    uri.UriParams.setLazy(s.substr(0, stop), ParamSyntax::uriParams);
  } else {
    // A "?" inside quotes must not end the list, so the text is split now. For p="x?y,z"?h=1 the
    // split stops at index 9, and h=1 goes on to the headers.
    ParamPairs pairs;
    stop = splitParams(s, ';', '?', false, pairs);
    uri.UriParams.clear();
    uri.UriParams.addPairs(pairs, true);
  }
  if (stop < s.size() && s[stop] == '?') return parseHeadersPart(s.substr(stop + 1), uri);
  return {};
}

// Reads the port and what follows it. "5060;lr" stops at index 4, sets 5060 and passes "lr" on.
// Text that the fast path does not take goes through the general integer parser, which accepts
// "-1" and reports "" and "50x" as errors.
base::Error parsePortPart(std::string_view s, Uri& uri) {
  static constexpr ByteSet kPortEnd{';', '?'};
  std::size_t i = findAny(s, kPortEnd);
  if (uint32_t n; smallDecimal(s.substr(0, i), n)) {
    uri.Port = int(n);
  } else {
    auto port = parseIntText(s.substr(0, i));
    if (!port) return port.error();
    // Checked before the value is narrowed to int: 2147483648 would no longer fit.
    if (*port < INT32_MIN || *port > INT32_MAX) {
      return base::Error::New("strconv.Atoi: parsing " + quoteText(s.substr(0, i)) +
                              ": value out of range");
    }
    uri.Port = int(*port);
  }
  if (i == std::string_view::npos) {
    uri.UriParams.clear();
    uri.Headers.clear();
    return {};
  }
  if (s[i] == ';') return parseParamsPart(s.substr(i + 1), uri);
  return parseHeadersPart(s.substr(i + 1), uri);
}

base::Error parseIPv6Part(std::string_view s, Uri& uri) {
  std::size_t close = s.find(']');
  if (close == std::string_view::npos) return kErrIPv6;
  setText(uri.Host, s.substr(0, close + 1));
  if (close + 1 == s.size()) {
    uri.UriParams.clear();
    uri.Headers.clear();
    return {};
  }
  // The bracket is not the last character here, so close + 2 is at most the length and the
  // substring may be empty but not out of range. In "[2001:db8::1]:5061" the bracket is at 12, the
  // colon at 13, and the rest is "5061".
  std::string_view rest = s.substr(close + 2);
  switch (s[close + 1]) {
    case ':':
      return parsePortPart(rest, uri);
    case ';':
      return parseParamsPart(rest, uri);
    case '?':
      return parseHeadersPart(rest, uri);
    default:
      uri.UriParams.clear();
      uri.Headers.clear();
      return {};
  }
}

base::Error parseHostPart(std::string_view s, Uri& uri) {
  static constexpr ByteSet kHostEnd{'[', ':', ';', '?'};
  std::size_t i = findAny(s, kHostEnd);
  if (i == std::string_view::npos) {
    setText(uri.Host, s);
    // The wildcard needs the host to be the entire rest: "sip:*" sets it, while "sip:*;lr" goes
    // through the ";" branch instead.
    uri.Wildcard = uri.Host == "*";
    uri.UriParams.clear();
    uri.Headers.clear();
    return {};
  }
  switch (s[i]) {
    case '[':
      return parseIPv6Part(s.substr(i), uri);
    case ':':
      setText(uri.Host, s.substr(0, i));
      return parsePortPart(s.substr(i + 1), uri);
    case ';':
      setText(uri.Host, s.substr(0, i));
      return parseParamsPart(s.substr(i + 1), uri);
    default:
      setText(uri.Host, s.substr(0, i));
      return parseHeadersPart(s.substr(i + 1), uri);
  }
}

}  // namespace

std::size_t UnmarshalHeaderParams(std::string_view s, char sep, char end, HeaderParams& params) {
  ParamPairs pairs;
  // The cast keeps an end byte of 0x80 or above from turning negative where char is signed.
  std::size_t stop = splitParams(s, sep, (unsigned char)end, false, pairs);
  params.addPairs(pairs, false);
  return stop;
}

base::Error ParseUri(std::string_view s, Uri& uri) {
  base::Error err = parseUriBorrowed(s, uri);
  // Done whether or not parsing succeeded, so the lists do not depend on s after the return.
  uri.UriParams.detach();
  uri.Headers.detach();
  return err;
}

base::Error parseUriBorrowed(std::string_view s, Uri& uri) {
  if (s.empty()) return kErrEmptyURI;
  // "*" is the one text under three characters that is accepted.
  if (s.size() < 3) {
    if (s == "*") {
      uri.Host = "*";
      uri.Wildcard = true;
      return {};
    }
    return kErrNotSipURI;
  }
  // Scheme: a letter, then letters, digits, "+", "-" or "." (RFC 3986).
  std::size_t colon = 0;
  // The end is tested before the character is read. "1sip:host" fails at index 0, since a digit
  // needs a letter before it; "host" runs to the end and lacks a scheme.
  for (;; ++colon) {
    if (colon == s.size()) return kErrNoScheme;
    char c = s[colon];
    if (c == ':') break;
    if (!(isAlpha(c) || (colon > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.')))) {
      return kErrScheme;
    }
  }
  setText(uri.Scheme, s.substr(0, colon));
  // IsEncrypted compares with the lower-case name, so "SIPS:" must be folded first.
  for (char& c : uri.Scheme) {
    if (c >= 'A' && c <= 'Z') c = char(c + ('a' - 'A'));
  }
  std::string_view rest = s.substr(colon + 1);
  uri.HierarhicalSlashes = rest.starts_with("//");
  if (uri.HierarhicalSlashes) rest.remove_prefix(2);

  // User information: up to an "@" that comes before any "[".
  const char* at = static_cast<const char*>(std::memchr(rest.data(), '@', rest.size()));
  const std::size_t j = at ? std::size_t(at - rest.data()) : rest.size();
  // A "[" before the first "@" means that the host has already begun and there is no user. In
  // "sip:[2001:db8::1];x=a@b" the "@" belongs to a parameter.
  if (const void* bracket = std::memchr(rest.data(), '[', j)) {
    return parseHostPart(rest.substr(std::size_t(static_cast<const char*>(bracket) - rest.data())),
                         uri);
  }
  if (!at) return parseHostPart(rest, uri);
  // Nothing before the "@" could not be written back: the URI would read differently.
  if (j == 0) return kErrEmptyUser;
  // The last colon splits user and password: "a:b:c" gives user "a:b" and password "c". A colon at
  // index 0 does not count, so ":x" is wholly the user.
  std::size_t lastColon = rest.substr(0, j).rfind(':');
  if (lastColon != std::string_view::npos && lastColon > 0) {
    setText(uri.User, rest.substr(0, lastColon));
    setText(uri.Password, rest.substr(lastColon + 1, j - lastColon - 1));
  } else {
    setText(uri.User, rest.substr(0, j));
  }
  return parseHostPart(rest.substr(j + 1), uri);
}

void writeHost(std::string& sink, std::string_view host) {
  if (isIPV6(host)) {
    sink.push_back('[');
    sink.append(host);
    sink.push_back(']');
  } else {
    sink.append(host);
  }
}

void Uri::StringWrite(std::string& sink) const {
  if (Scheme.empty()) {
    sink.append("sip");
  } else {
    sink.append(Scheme);
  }
  sink.push_back(':');
  if (HierarhicalSlashes) sink.append("//");
  if (!User.empty()) {
    sink.append(User);
    // A user that holds a colon keeps its empty password's colon, so the user reads back the
    // same.
    if (!Password.empty() || User.find(':') != std::string::npos) {
      // For "sip:a::@host" the user is "a:" and the password is empty. Without this colon the text
      // would be "a:@host", which reads back as user "a".
      sink.push_back(':');
      sink.append(Password);
    }
    sink.push_back('@');
  }
  writeHost(sink, Host);
  // Zero stands for no port, and a negative port that was parsed is not written either.
  if (Port > 0) {
    sink.push_back(':');
    appendInt(sink, Port);
  }
  // The first character goes before the list and the second between its entries.
  UriParams.writeAfter(';', ';', sink, true);
  Headers.writeAfter('?', '&', sink, true);
}

std::string Uri::String() const {
  std::string s;
  s.reserve(64);
  StringWrite(s);
  return s;
}

std::string Uri::Addr() const {
  std::string s;
  if (IsEncrypted()) {
    s.append("sips:");
  } else {
    s.append(Scheme.empty() ? std::string_view("sip") : std::string_view(Scheme));
    s.push_back(':');
  }
  if (!User.empty()) {
    s.append(User);
    s.push_back('@');
  }
  // Written as stored and not through writeHost, so an IPv6 host has brackets here just when the
  // field has them.
  s.append(Host);
  if (Port > 0) {
    s.push_back(':');
    appendInt(s, Port);
  }
  return s;
}

std::string Uri::HostPort() const {
  std::string s(Host);
  s.push_back(':');
  appendInt(s, Port);
  return s;
}

std::string Uri::Endpoint() const {
  std::string s(User);
  s.push_back('@');
  s.append(Host);
  if (Port > 0) {
    s.push_back(':');
    appendInt(s, Port);
  }
  return s;
}

}  // namespace lumek::sip
