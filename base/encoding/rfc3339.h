#pragma once

// RFC 3339 time texts, always written in UTC with the zone letter "Z".

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// "2006-01-02T15:04:05Z": whole seconds (a fraction is cut off, towards the past).
std::string FormatRFC3339(std::chrono::system_clock::time_point t);
// "2006-01-02T15:04:05.123456789Z" with up to nine fraction digits, trailing zeros dropped,
// and no "." when the fraction is zero.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

// Parses "YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)" to the instant it names; a
// fraction (after "." or ",") is read to nanoseconds, further digits ignored. The errors read
// `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`,
// `parsing time "...": month out of range`, `parsing time "...": extra text: "..."`. A time
// outside what a time_point holds (about the years 1678 to 2261) is refused too.
[[nodiscard]] Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s);

}  // namespace base
