#pragma once

// Uri: a parsed SIP or SIPS URI (or any other URI with an RFC 3986 scheme) of a Request-URI,
// a name-addr or the gateway's own Contact, Path and Record-Route values.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "lumek/sip/params.h"

namespace lumek::sip {

struct Uri {
  std::string Scheme;               // lower case; empty is written as sip
  bool Wildcard = false;            // the URI is "*"
  bool HierarhicalSlashes = false;  // "//" followed the scheme's colon
  std::string User;                 // as written, escapes not decoded
  std::string Password;             // the user information after its last colon
  std::string Host;                 // as written; a bracketed IPv6 host keeps its brackets
  int Port = 0;                     // 0 when none
  HeaderParams UriParams;           // after ";", separator ";"
  HeaderParams Headers;             // after "?", separator "&"

  std::string String() const;
  void StringWrite(std::string& sink) const;
  Uri Clone() const { return *this; }
  bool IsEncrypted() const { return Scheme == "sips"; }
  // Scheme, user and host:port without parameters or headers ("sip:bob@host:5060").
  std::string Addr() const;
  // Host, ":" and the port, always (also for port 0).
  std::string HostPort() const;
  // User, "@", host and, when there is one, ":" and the port.
  std::string Endpoint() const;
};

// Parses s into uri. On an error the fields set so far stay set.
[[nodiscard]] base::Error ParseUri(std::string_view s, Uri& uri);

// Reads a parameter list separated by sep into params (as by Add) until the end character
// (outside a quoted value) or the end of s; returns the position at which reading stopped.
std::size_t UnmarshalHeaderParams(std::string_view s, char sep, char end, HeaderParams& params);

// ---- used inside the SIP stack only ----

// ParseUri for text that outlives uri (the bytes of the message that holds it): the parameter
// lists view into text and are split when first read.
[[nodiscard]] base::Error parseUriBorrowed(std::string_view s, Uri& uri);

// Appends host, bracketed when it is an IPv6 literal without brackets.
void writeHost(std::string& sink, std::string_view host);

}  // namespace lumek::sip
