#pragma once

// The reader of name-addr and bare-URI values (To, From, Contact, Route, ... and each entry
// of a Path value).

#include <string>
#include <string_view>

#include "base/error.h"
#include "lumek/sip/params.h"
#include "lumek/sip/uri.h"

namespace lumek::sip {

// Reads a name-addr ("Bob" <sip:bob@pbx>;tag=1) or bare URI (sip:bob@pbx;tag=1) value into
// uri and, when params is not null, its header parameters; returns the display name (without
// its quotes). The parameters after a bare URI are header parameters. An empty text fails with
// "Empty Address".
[[nodiscard]] base::Result<std::string> ParseAddressValue(std::string_view value, Uri& uri,
                                                          HeaderParams* params);

// Used inside the SIP stack only: as ParseAddressValue, the display name into display; borrow:
// value outlives uri and params, which may view into it.
base::Error parseNameAddr(std::string_view value, std::string& display, Uri& uri,
                          HeaderParams* params, bool borrow);

}  // namespace lumek::sip
