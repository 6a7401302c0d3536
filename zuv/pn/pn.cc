/*
 * Turns a Contact's push parameters into tokens and topics, builds Feature-Caps values and decides
 * which Web Push hosts are allowed. Parse lets find pick the raw values as views into the list;
 * parse then decodes and checks them and calls splitPrid and splitParam where the provider needs
 * them. Check and PushService both read a URI through httpsHost, so the service name one gives
 * rests on the same host and port the other compares. Nothing but constants is kept between calls,
 * so no order of calls is needed.
 */
#include "zuv/pn/pn.h"

#include <algorithm>
#include <optional>

#include "base/encoding/base64.h"
#include "base/encoding/url.h"
#include "base/fmt.h"
#include "base/netip/hostport.h"
#include "base/netip/netip.h"
#include "base/strings.h"
#include "zuv/sipparam/sipparam.h"

namespace zuv::pn {

namespace {

// The providers served, in the order of ServedFeatureCaps.
constexpr std::string_view kServedProviders = "apns,fcm,webpush";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// A decimal port from 1 to 65535.
bool validPort(std::string_view s) {
  // At most five digits keep n at 99999 or less, so the sum cannot overflow before the range test.
  if (s.empty() || s.size() > 5 || !allDigits(s)) return false;
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n >= 1 && n <= 65535;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimOneDot(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  return s;
}

// An IP address literal without a zone.
bool isIP(std::string_view s) {
  auto a = base::netip::ParseAddr(s);
  return a && a->Zone().empty();
}

// What splitPrid found. An unlabelled token sits in voip with labelled false, and parse decides
// from the provider and topic suffix which kind it is.
struct Tokens {
  std::string voip, remote;
  bool labelled = false;
};

// pn-prid: one token, or "&"-separated parts of token ":" label with the labels voip and
// remote.
base::Result<Tokens> splitPrid(std::string_view v) {
  Tokens t;
  if (v.find('&') == std::string_view::npos) {
    std::string_view label = v.substr(v.rfind(':') + 1);  // the whole value when no ":"
    // A lone value counts as labelled only when a known label follows its last colon, so
    // "ab:cd:push" stays one token. A bare "voip" goes on to the loop and fails there for want of
    // a colon.
    if (label != "voip" && label != "remote") {
      t.voip = std::string(v);
      return t;
    }
  }
  t.labelled = true;
  bool haveVoip = false, haveRemote = false;
  while (true) {
    size_t amp = v.find('&');
    std::string_view part = v.substr(0, amp);
    // The last colon separates the label, so a token may hold colons itself: "ab:cd:voip" gives
    // "ab:cd". After a trailing "&" the part is empty and fails here.
    size_t colon = part.rfind(':');
    if (colon == std::string_view::npos) {
      return base::Unexpected(base::Error::New("pn: pn-prid part has no label"));
    }
    if (colon == 0) return base::Unexpected(base::Error::New("pn: pn-prid has an empty token"));
    std::string_view token = part.substr(0, colon), label = part.substr(colon + 1);
    if (label == "voip") {
      if (haveVoip) {
        return base::Unexpected(base::Error::New("pn: pn-prid has a duplicate voip label"));
      }
      haveVoip = true;
      t.voip = std::string(token);
    } else if (label == "remote") {
      if (haveRemote) {
        return base::Unexpected(base::Error::New("pn: pn-prid has a duplicate remote label"));
      }
      haveRemote = true;
      t.remote = std::string(token);
    } else {
      return base::Unexpected(base::Error::New("pn: pn-prid has an unknown label"));
    }
    if (amp == std::string_view::npos) break;
    v.remove_prefix(amp + 1);
  }
  return t;
}

// A value Parse may keep: bounded and printable.
base::Error checkValue(std::string_view v) {
  if (v.size() > kMaxValue) return errTooLong;
  // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, pass; as negative chars they
  // would count as below 0x20.
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f) return errControlByte;
  }
  return {};
}

enum class Suffix { kNone, kRemoteVoip, kVoip, kRemote };

struct Topic {
  std::string team, bundle;
  Suffix suffix = Suffix::kNone;
};

base::Result<Topic> splitParam(std::string_view v) {
  Topic t;
  static constexpr std::pair<std::string_view, Suffix> kSuffixes[] = {
      {".remote&voip", Suffix::kRemoteVoip},
      {".voip", Suffix::kVoip},
      {".remote", Suffix::kRemote}};
  // No suffix is the ending of another, so at most one matches. Only the local view is shortened;
  // the caller's text keeps its suffix.
  for (auto [s, kind] : kSuffixes) {
    if (v.ends_with(s)) {
      v.remove_suffix(s.size());
      t.suffix = kind;
      break;
    }
  }
  // The first dot ends the team ID, since the bundle ID may have dots of its own:
  // "TEAM.com.example.app.voip" gives "TEAM" and "com.example.app". With its suffix already gone,
  // "TEAM.voip" is just "TEAM" and fails.
  size_t dot = v.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == v.size()) {
    return base::Unexpected(base::Error::New("pn: pn-param needs a team ID and a bundle ID"));
  }
  t.team = std::string(v.substr(0, dot));
  t.bundle = std::string(v.substr(dot + 1));
  return t;
}

// The values of the push parameters Parse reads: the first of each name, any case.
struct Found {
  // Views into the list given to find, which must outlive them; parse copies what it keeps.
  std::string_view provider, param, prid, callStr;
  bool hasProvider = false;
};

Found find(const lumek::sip::HeaderParams& params) {
  Found f;
  // Flags, not emptiness, mark a name as seen, so a first value that is empty still wins over a
  // later one.
  bool param = false, prid = false, callStr = false;
  for (const auto& kv : params) {
    if (!IsParam(kv.K)) continue;
    std::string_view rest = std::string_view(kv.K).substr(3);
    if (!f.hasProvider && base::EqualFold(rest, "provider")) {
      f.provider = kv.V;
      f.hasProvider = true;
    } else if (!param && base::EqualFold(rest, "param")) {
      f.param = kv.V;
      param = true;
    } else if (!prid && base::EqualFold(rest, "prid")) {
      f.prid = kv.V;
      prid = true;
    } else if (!callStr && base::EqualFold(rest, "call-str")) {
      f.callStr = kv.V;
      callStr = true;
    }
  }
  return f;
}

base::Result<Params> parse(const Found& f) {
  const std::string_view provider = f.provider;
  Params p;
  // Provider values match exactly, and an unknown one is refused before any other parameter is
  // decoded, so its error comes first.
  if (provider == "apns") {
    p.Provider = model::Provider::kAPNs;
  } else if (provider == "apns.dev") {
    p.Provider = model::Provider::kAPNs;
    p.Sandbox = true;
  } else if (provider == "fcm") {
    p.Provider = model::Provider::kFCM;
  } else if (provider == "webpush") {
    p.Provider = model::Provider::kWebPush;
  } else {
    return base::Unexpected(ErrUnknownProvider);
  }

  auto param = base::PathUnescape(f.param);
  if (!param) return base::Unexpected(errBadEscape);
  // Checked after decoding, as "%0a" is three printable bytes until then. The length bound
  // likewise counts decoded bytes.
  if (base::Error err = checkValue(*param)) return base::Unexpected(err);
  p.Param = std::move(*param);
  auto prid = base::PathUnescape(f.prid);
  if (!prid) return base::Unexpected(errBadEscape);
  if (base::Error err = checkValue(*prid)) return base::Unexpected(err);

  // A query ends here: pn-param is decoded and checked but not split, so an APNs topic without a
  // dot passes, and pn-call-str is not looked at.
  if (prid->empty()) {
    p.Query = true;
    return p;
  }
  // A subscription URI may hold "&" and ":" itself, so it is kept whole and does not go through
  // splitPrid.
  if (p.Provider == model::Provider::kWebPush) {
    p.CallToken = std::move(*prid);
    return p;
  }
  auto tokens = splitPrid(*prid);
  if (!tokens) return base::Unexpected(tokens.error());

  if (p.Provider == model::Provider::kAPNs) {
    auto topic = splitParam(p.Param);
    if (!topic) return base::Unexpected(topic.error());
    p.TeamID = std::move(topic->team);
    p.BundleID = std::move(topic->bundle);
    // Labels win over the suffix: "tok:voip" under a ".remote" topic still fills CallToken.
    if (tokens->labelled) {
      p.CallToken = std::move(tokens->voip);
      p.RemoteToken = std::move(tokens->remote);
    } else if (topic->suffix == Suffix::kVoip) {
      p.CallToken = std::move(tokens->voip);
    } else if (topic->suffix == Suffix::kRemoteVoip) {
      return base::Unexpected(
          base::Error::New("pn: pn-param names two tokens, pn-prid has one without a label"));
    } else {
      p.RemoteToken = std::move(tokens->voip);
    }
  } else {
    // FCM fills one token only, the voip one by preference. splitPrid does not succeed with both
    // empty, so CallToken always gets a value.
    p.CallToken = !tokens->voip.empty() ? std::move(tokens->voip) : std::move(tokens->remote);
  }
  std::string_view callStr = f.callStr;
  // pn-call-str is not decoded, so the bound and the stored value concern the text as it came:
  // "%41" stays three bytes.
  if (base::Error err = checkValue(callStr)) return base::Unexpected(err);
  p.CallStr = std::string(callStr);
  return p;
}

std::string queryCaps(std::string_view providers) {
  return base::Sprintf("*;+sip.pns=\"%s\"", providers);
}

// The host and port of an https URL, read as a URL parser that follows RFC 3986 would, with
// the host limited to what every such parser reads alike: ASCII letters, digits, "-", "_"
// and ".", or a bracketed IPv6 literal. Nothing when the text is not such a URL (another
// scheme, no "//" authority, user information, a bad escape, a control character).
struct HostPort {
  std::string host;  // lower case, brackets and one trailing "." removed
  std::string port;  // digits, empty for none and for 443
};

bool validEscapes(std::string_view s) { return base::PathUnescape(s).has_value(); }

std::optional<HostPort> httpsHost(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    if (!validEscapes(s.substr(hash + 1))) return std::nullopt;
    s = s.substr(0, hash);
  }
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || !base::EqualFold(s.substr(0, colon), "https")) {
    return std::nullopt;
  }
  std::string_view rest = s.substr(colon + 1);
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with("//")) return std::nullopt;  // opaque, or no authority
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos && !validEscapes(rest.substr(slash))) return std::nullopt;
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host, port;
  if (authority.starts_with('[')) {
    size_t close = authority.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    host = authority.substr(1, close - 1);
    port = after.empty() ? after : after.substr(1);
    if (host.find(':') == std::string_view::npos || !isIP(host)) return std::nullopt;
  } else {
    size_t c = authority.rfind(':');
    host = authority.substr(0, c);
    port = c == std::string_view::npos ? std::string_view() : authority.substr(c + 1);
    // An IPv6 address without brackets fails here too, as the split at the last colon leaves other
    // colons in host.
    for (char ch : host) {
      if (!isAlpha(ch) && !isDigit(ch) && ch != '-' && ch != '_' && ch != '.') return std::nullopt;
    }
  }
  // Only a port that names one: a reader that wraps or truncates could reach another.
  if (!port.empty() && !validPort(port)) return std::nullopt;
  // "Push.Example.com.:443" becomes the host "push.example.com" with no port, so callers can
  // compare and join plain strings.
  HostPort hp{asciiLower(trimOneDot(host)), std::string(port == "443" ? "" : port)};
  if (hp.host.empty() || hp.host.starts_with('.') || hp.host.find("..") != std::string::npos) {
    return std::nullopt;
  }
  return hp;
}

}  // namespace

ParseResult Parse(const lumek::sip::HeaderParams& params) {
  Found f = find(params);
  // Only pn-provider makes a push registration. Without it the other values are not decoded, and a
  // bad escape in them is no error.
  if (!f.hasProvider) return {};
  auto p = parse(f);
  if (!p) return {.Params = {}, .Found = true, .Err = p.error()};
  return {.Params = std::move(*p), .Found = true, .Err = {}};
}

bool IsParam(std::string_view name) {
  return name.size() >= 3 && base::EqualFold(name.substr(0, 3), "pn-");
}

lumek::sip::HeaderParams Strip(const lumek::sip::HeaderParams& params) {
  lumek::sip::HeaderParams out = params;
  const auto pairs = params.Pairs();
  if (std::ranges::none_of(pairs, [](const auto& kv) { return IsParam(kv.K); })) return out;
  // A list holds each name once, so adding the kept pairs one by one gives the list less its
  // push parameters, in order, without splitting the copy's text again.
  out.clear();
  out.reserve(pairs.size());
  for (const auto& kv : pairs) {
    if (!IsParam(kv.K)) out.Add(kv.K, kv.V);
  }
  return out;
}

std::string QueryFeatureCaps(model::Provider provider) {
  return queryCaps(model::String(provider));
}

// The values go between the quotes unescaped, so purr must hold no quote. NewPURR gives only
// URL-safe base64 characters.
std::string ManagedFeatureCaps(model::Provider provider, std::string_view purr) {
  return base::Sprintf("*;+sip.pns=\"%s\";+sip.pnspurr=\"%s\"", model::String(provider), purr);
}

std::string FeatureCaps(model::Provider provider, int64_t interval, std::string_view purr) {
  return base::Sprintf("*;+sip.pns=\"%s\";+sip.pnsreg=\"%d\";+sip.pnspurr=\"%s\"",
                       model::String(provider), interval, purr);
}

std::string ServedFeatureCaps() { return queryCaps(kServedProviders); }

std::string WithVAPID(std::string_view value, std::span<const uint8_t> key) {
  if (key.empty()) return std::string(value);
  return base::Sprintf("%s;+sip.vapid=\"%s\"", value,
                       base::base64::RawURLEncoding.EncodeToString(key));
}

std::string NewPURR() { return model::RandomToken(16); }

std::optional<std::string> PushService(std::string_view uri) {
  auto u = httpsHost(uri);
  if (!u) return std::nullopt;
  // Only an IPv6 address can hold a colon here. Its brackets are put back to keep the address
  // apart from the port.
  std::string service = u->host.find(':') == std::string::npos ? u->host : "[" + u->host + "]";
  if (!u->port.empty()) service += ":" + u->port;
  return service;
}

base::Error WebPushHosts::Check(std::string_view uri) const {
  auto u = httpsHost(uri);
  if (!u) return errHostNotAllowed;
  bool uriIsIP = isIP(u->host);
  for (const auto& entry : Hosts) {
    std::string_view host = entry, port;
    // An entry without a port does not split and is taken whole, which also covers a bare IPv6
    // address.
    auto split = base::SplitHostPort(entry);
    if (split) {
      host = split->host;
      port = split->port;
    }
    // httpsHost gives 443 as an empty port, so the entry must do the same before the two are
    // compared.
    if (port == "443") port = {};
    if (port != u->port) continue;
    std::string h = asciiLower(trimOneDot(host));
    if (h.starts_with("*.")) {
      std::string_view domain = std::string_view(h).substr(2);
      // The character before the domain must be a dot with something in front of it. For
      // "*.wild.example.net", "a.wild.example.net" has its dot at 18 - 16 - 1 = 1 and matches;
      // "evilwild.example.net" has an "l" at that place and does not.
      if (!uriIsIP && !domain.empty() && u->host.size() > domain.size() + 1 &&
          u->host.ends_with(domain) && u->host[u->host.size() - domain.size() - 1] == '.') {
        return {};
      }
    } else if (h == u->host) {
      return {};
    }
  }
  return errHostNotAllowed;
}

bool ValidWebPushHost(std::string_view entry) {
  std::string_view host = entry;
  auto split = base::SplitHostPort(entry);
  if (split) {
    // A port that is present must be valid, so "push.example.com:" is refused, not read as having
    // none.
    if (!validPort(split->port)) return false;
    host = split->host;
  }
  if (isIP(host)) return true;
  // The dot goes before the "*." test, so the entry "*." shrinks to "*" and then fails as a label.
  // A second wildcard fails the same way, since "*" is no label character.
  host = trimOneDot(host);
  if (host.starts_with("*.")) host.remove_prefix(2);
  if (host.empty()) return false;
  while (true) {
    size_t dot = host.find('.');
    std::string_view label = host.substr(0, dot);
    if (label.empty()) return false;
    for (char c : label) {
      if (!isAlpha(c) && !isDigit(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

}  // namespace zuv::pn
