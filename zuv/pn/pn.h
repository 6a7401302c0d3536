#pragma once

// The push parameters of RFC 8599 in an app's REGISTER Contact URI (pn-provider, pn-param,
// pn-prid, pn-call-str): reading them, removing them from what goes to a PBX, the
// Feature-Caps values the registrar answers with, and the allow-list of Web Push services.
//
//   auto r = pn::Parse(contact.Address.UriParams);
//   if (!r.Found) ...               // no push registration
//   else if (r.Err) ...             // ErrUnknownProvider or a 400 "Bad Push Parameters"
//   relayed.UriParams = pn::Strip(relayed.UriParams);
//
// Every value Parse gives is at most kMaxValue bytes and holds no control byte (below 0x20, or
// 0x7f), also where it came percent-encoded: tokens, topics and subscription URIs are short
// printable strings, and these values are stored with the binding and sent to push services.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lumek/sip/params.h"
#include "zuv/model/model.h"

namespace zuv::pn {

// The longest push parameter value Parse accepts, in bytes: far above any real token or Web
// Push subscription URI.
inline constexpr size_t kMaxValue = 4096;

// pn-provider is present and is none of "apns", "apns.dev", "fcm", "webpush".
inline const base::Error ErrUnknownProvider = base::Error::New("pn: unknown pn-provider");
// pn-param or pn-prid holds a "%" without two hexadecimal digits after it.
inline const base::Error errBadEscape = base::Error::New("pn: invalid escape in a push parameter");
// A pn-param, pn-prid or pn-call-str value (after percent-decoding) longer than kMaxValue.
inline const base::Error errTooLong = base::Error::New("pn: push parameter too long");
// A pn-param, pn-prid or pn-call-str value (after percent-decoding) holding a control byte.
inline const base::Error errControlByte =
    base::Error::New("pn: control character in a push parameter");
// Every refusal of WebPushHosts::Check.
inline const base::Error errHostNotAllowed =
    base::Error::New("pn: web push subscription URI not allowed");

// The push parameters of one Contact.
struct Params {
  model::Provider Provider = model::Provider::kNone;
  bool Sandbox = false;     // pn-provider was "apns.dev"
  std::string Param;        // pn-param, percent-decoded
  std::string TeamID;       // APNs: pn-param before its first "."
  std::string BundleID;     // APNs: the rest, without the topic suffix
  std::string CallToken;    // VoIP token, FCM registration token, or subscription URI
  std::string RemoteToken;  // APNs: the token of ordinary remote notifications
  std::string CallStr;      // pn-call-str as written
  bool Query = false;       // pn-prid empty or absent

  bool operator==(const Params&) const = default;
};

struct ParseResult {
  pn::Params Params;   // empty when Err is set
  bool Found = false;  // pn-provider is present (also when Err is set)
  base::Error Err;
};

// Reads the push parameters of a Contact URI's parameter list; names match ignoring case,
// values exactly.
ParseResult Parse(const lumek::sip::HeaderParams& params);

// A copy of params, in order, without the parameters IsParam names.
lumek::sip::HeaderParams Strip(const lumek::sip::HeaderParams& params);

// True when name starts with "pn-" ignoring case.
bool IsParam(std::string_view name);

// *;+sip.pns="<provider>"
std::string QueryFeatureCaps(model::Provider provider);
// *;+sip.pns="<provider>";+sip.pnspurr="<purr>"
std::string ManagedFeatureCaps(model::Provider provider, std::string_view purr);
// *;+sip.pns="<provider>";+sip.pnsreg="<interval>";+sip.pnspurr="<purr>"
std::string FeatureCaps(model::Provider provider, int64_t interval, std::string_view purr);
// *;+sip.pns="apns,fcm,webpush": the answer to a pn-provider the gateway does not serve.
std::string ServedFeatureCaps();
// value;+sip.vapid="<key in unpadded URL-safe base64>", or value itself for an empty key.
std::string WithVAPID(std::string_view value, std::span<const uint8_t> key);
// A new PURR value: RandomToken(16).
std::string NewPURR();

// The allowed Web Push services (the webpush_hosts setting): a host name, "*." and a host
// name (any proper subdomain), or an IP address, each with an optional ":port"; an IPv6
// address with a port in brackets. Port 443 counts as none.
struct WebPushHosts {
  std::vector<std::string> Hosts;

  // Empty when the subscription URI is an https URL of an allowed service, else
  // errHostNotAllowed. Besides the allow-list, a host is refused unless it is made of ASCII
  // letters, digits, "-", "_" and "." (or is a bracketed IPv6 literal), so no other URL
  // reader can find a different host in a URI that passed.
  [[nodiscard]] base::Error Check(std::string_view uri) const;
};

// True when entry is a well-formed entry of the webpush_hosts setting.
bool ValidWebPushHost(std::string_view entry);

// The push service of a subscription URI as WebPushHosts::Check reads it: the host in lower
// case without one trailing dot (an IPv6 literal in brackets), then ":" and the port unless it
// is none or 443. Nothing when Check could not read the URI.
std::optional<std::string> PushService(std::string_view uri);

}  // namespace zuv::pn
