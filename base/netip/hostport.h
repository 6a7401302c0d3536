#pragma once

// Splitting and joining "host:port" texts, an IPv6 host in square brackets.

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Detail of a SplitHostPort error: the reason and the text it was given. The error's text is
// "address " + Addr + ": " + Err (just Err when Addr is empty).
struct AddrError {
  std::string Err;
  std::string Addr;
};

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[host]:port" or "[host%zone]:port" at the last colon; the brackets
// are removed and the port may be empty. Errors: "missing port in address",
// "too many colons in address", "missing ']' in address", "unexpected '[' in address",
// "unexpected ']' in address", each as "address <text>: <reason>".
[[nodiscard]] Result<HostPort> SplitHostPort(std::string_view hostport);

// "host:port", or "[host]:port" when host contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace base
