#pragma once

// Percent-escaping of URL path segments and query components (RFC 3986), upper-case hex.

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Escapes s for use as one path segment: letters, digits, "-_.~" and "$&+:=@" stay; every
// other byte, "/" ";" "," "?" and space among them, becomes "%XX".
std::string PathEscape(std::string_view s);
// Escapes s for use in a query: letters, digits and "-_.~" stay, a space becomes "+", every
// other byte becomes "%XX".
std::string QueryEscape(std::string_view s);

// Undoes PathEscape: "%XX" becomes the byte, "+" stays "+". A "%" not followed by two hex
// digits fails with `invalid URL escape "%zz"` (the faulty escape, at most three bytes).
[[nodiscard]] Result<std::string> PathUnescape(std::string_view s);
// Undoes QueryEscape: as PathUnescape, and "+" becomes a space.
[[nodiscard]] Result<std::string> QueryUnescape(std::string_view s);

}  // namespace base
