#include "lumek/sip/uri.h"

#include <optional>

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

void addParam(HeaderParams& p, std::string_view k, std::string_view v, bool trim) {
  if (trim) {
    k = trimLWS(k);
    if (k.empty()) return;
  }
  p.Add(k, v);
}

base::Error parseHeadersPart(std::string_view s, Uri& uri) {
  uri.Headers = HeaderParams();
  unmarshalParams(s, '&', -1, uri.Headers, false);
  return {};
}

base::Error parseParamsPart(std::string_view s, Uri& uri) {
  if (s.empty()) {
    uri.UriParams = HeaderParams();
    uri.Headers = HeaderParams();
    return {};
  }
  uri.UriParams = NewParams();
  std::size_t stop = unmarshalParams(s, ';', '?', uri.UriParams, false);
  if (stop < s.size() && s[stop] == '?') return parseHeadersPart(s.substr(stop + 1), uri);
  return {};
}

base::Error parsePortPart(std::string_view s, Uri& uri) {
  std::size_t i = s.find_first_of(";?");
  auto port = parseIntText(s.substr(0, i));
  if (!port) return port.error();
  if (*port < INT32_MIN || *port > INT32_MAX) {
    return base::Error::New("strconv.Atoi: parsing " + quoteText(s.substr(0, i)) +
                            ": value out of range");
  }
  uri.Port = int(*port);
  if (i == std::string_view::npos) {
    uri.UriParams = HeaderParams();
    uri.Headers = HeaderParams();
    return {};
  }
  if (s[i] == ';') return parseParamsPart(s.substr(i + 1), uri);
  return parseHeadersPart(s.substr(i + 1), uri);
}

base::Error parseIPv6Part(std::string_view s, Uri& uri) {
  std::size_t close = s.find(']');
  if (close == std::string_view::npos) return kErrIPv6;
  uri.Host.assign(s.substr(0, close + 1));
  if (close + 1 == s.size()) {
    uri.UriParams = HeaderParams();
    uri.Headers = HeaderParams();
    return {};
  }
  std::string_view rest = s.substr(close + 2);
  switch (s[close + 1]) {
    case ':':
      return parsePortPart(rest, uri);
    case ';':
      return parseParamsPart(rest, uri);
    case '?':
      return parseHeadersPart(rest, uri);
    default:
      uri.UriParams = HeaderParams();
      uri.Headers = HeaderParams();
      return {};
  }
}

base::Error parseHostPart(std::string_view s, Uri& uri) {
  std::size_t i = s.find_first_of("[:;?");
  if (i == std::string_view::npos) {
    uri.Host.assign(s);
    uri.Wildcard = uri.Host == "*";
    uri.UriParams = HeaderParams();
    uri.Headers = HeaderParams();
    return {};
  }
  switch (s[i]) {
    case '[':
      return parseIPv6Part(s.substr(i), uri);
    case ':':
      uri.Host.assign(s.substr(0, i));
      return parsePortPart(s.substr(i + 1), uri);
    case ';':
      uri.Host.assign(s.substr(0, i));
      return parseParamsPart(s.substr(i + 1), uri);
    default:
      uri.Host.assign(s.substr(0, i));
      return parseHeadersPart(s.substr(i + 1), uri);
  }
}

}  // namespace

namespace {

struct paramSets {
  byteSet name, value, quoted;
  paramSets(char sep, int end) : name{sep, '=', end}, value{'"', sep, end}, quoted{'\\', '"'} {}
};

const paramSets& setsFor(char sep, int end, std::optional<paramSets>& scratch) {
  static const paramSets uriParams(';', '?'), uriHeaders('&', -1), viaParams(';', ',');
  if (sep == ';' && end == '?') return uriParams;
  if (sep == '&' && end == -1) return uriHeaders;
  if (sep == ';' && end == ',') return viaParams;
  scratch.emplace(sep, end);
  return *scratch;
}

}  // namespace

std::size_t unmarshalParams(std::string_view s, char sep, int end, HeaderParams& p, bool trim) {
  std::size_t i = 0;
  while (i < s.size() && isSpaceASCII(s[i])) ++i;
  if (i < s.size() && p.Length() == 0) {
    // Room for every parameter the separators announce.
    std::size_t n = 1;
    for (std::size_t k = i; k < s.size(); ++k) n += s[k] == sep;
    p.reserve(n);
  }
  std::optional<paramSets> scratch;
  const paramSets& sets = setsFor(sep, end, scratch);
  enum { kNameStart, kName, kValue, kQuoted } state = kNameStart;
  std::size_t nameBegin = 0, nameEnd = 0, valueBegin = 0;
  for (; i < s.size(); ++i) {
    switch (state) {
      case kNameStart:
        if (end >= 0 && s[i] == char(end)) goto done;
        nameBegin = i;
        state = kName;
        break;
      case kName:
        i = scanTo(s, i, sets.name);
        if (i == s.size()) goto done;
        if (end >= 0 && s[i] == char(end)) goto done;
        if (s[i] == sep) {
          addParam(p, s.substr(nameBegin, i - nameBegin), {}, trim);
          state = kNameStart;
        } else {  // '='
          nameEnd = i;
          valueBegin = i + 1;
          state = kValue;
        }
        break;
      case kValue:
        i = scanTo(s, i, sets.value);
        if (i == s.size()) goto done;
        if (end >= 0 && s[i] == char(end) && s[i] != '"') goto done;
        if (s[i] == '"') {
          valueBegin = i + 1;
          state = kQuoted;
        } else {  // the separator
          std::string_view v = s.substr(valueBegin, i - valueBegin);
          addParam(p, s.substr(nameBegin, nameEnd - nameBegin), trim ? trimLWS(v) : v, trim);
          state = kNameStart;
        }
        break;
      case kQuoted:
        i = scanTo(s, i, sets.quoted);
        if (i >= s.size()) goto done;
        if (s[i] == '\\') {
          ++i;    // the escaped character is part of the value
        } else {  // the closing quote
          addParam(p, s.substr(nameBegin, nameEnd - nameBegin),
                   s.substr(valueBegin, i - valueBegin), trim);
          state = kNameStart;
          std::size_t j = i + 1;
          if (trim) {
            while (j < s.size() && isLWS(s[j])) ++j;
          }
          if (j < s.size() && s[j] == sep) i = j;
        }
        break;
    }
  }
done:
  if (i > s.size()) i = s.size();
  switch (state) {
    case kName:
      addParam(p, s.substr(nameBegin, i - nameBegin), {}, trim);
      break;
    case kValue: {
      std::string_view v = s.substr(valueBegin, i - valueBegin);
      addParam(p, s.substr(nameBegin, nameEnd - nameBegin), trim ? trimLWS(v) : v, trim);
      break;
    }
    case kQuoted:
      addParam(p, s.substr(nameBegin, nameEnd - nameBegin),
               s.substr(valueBegin - 1, i - valueBegin + 1), trim);
      break;
    case kNameStart:
      break;
  }
  return i;
}

std::size_t UnmarshalHeaderParams(std::string_view s, char sep, char end, HeaderParams& params) {
  return unmarshalParams(s, sep, (unsigned char)end, params, false);
}

base::Error ParseUri(std::string_view s, Uri& uri) {
  if (s.empty()) return kErrEmptyURI;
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
  for (;; ++colon) {
    if (colon == s.size()) return kErrNoScheme;
    char c = s[colon];
    if (c == ':') break;
    if (!(isAlpha(c) || (colon > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.')))) {
      return kErrScheme;
    }
  }
  uri.Scheme.assign(s.substr(0, colon));
  for (char& c : uri.Scheme) {
    if (c >= 'A' && c <= 'Z') c = char(c + ('a' - 'A'));
  }
  std::string_view rest = s.substr(colon + 1);
  uri.HierarhicalSlashes = rest.starts_with("//");
  if (uri.HierarhicalSlashes) rest.remove_prefix(2);

  // User information: up to an "@" that comes before any "[".
  std::size_t lastColon = std::string_view::npos;
  for (std::size_t j = 0; j < rest.size(); ++j) {
    char c = rest[j];
    if (c == '[') return parseHostPart(rest.substr(j), uri);
    if (c == ':') {
      lastColon = j;
    } else if (c == '@') {
      // Nothing before the "@" could not be written back: the URI would read differently.
      if (j == 0) return kErrEmptyUser;
      if (lastColon != std::string_view::npos && lastColon > 0) {
        uri.User.assign(rest.substr(0, lastColon));
        uri.Password.assign(rest.substr(lastColon + 1, j - lastColon - 1));
      } else {
        uri.User.assign(rest.substr(0, j));
      }
      return parseHostPart(rest.substr(j + 1), uri);
    }
  }
  return parseHostPart(rest, uri);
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
      sink.push_back(':');
      sink.append(Password);
    }
    sink.push_back('@');
  }
  writeHost(sink, Host);
  if (Port > 0) {
    sink.push_back(':');
    appendInt(sink, Port);
  }
  if (!UriParams.empty()) {
    sink.push_back(';');
    UriParams.writeParams(';', sink, true);
  }
  if (!Headers.empty()) {
    sink.push_back('?');
    Headers.writeParams('&', sink, true);
  }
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
