#pragma once

// Durations in Go's text form: "0s", "500ms", "1.5s", "1m0s", "1h0m0s", "1.5µs", "-5s".

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The text of d as Go's time.Duration.String prints it.
std::string FormatDuration(std::chrono::nanoseconds d);

// Parses a duration as Go's time.ParseDuration does: a signed sequence of decimal numbers,
// each with an optional fraction and a unit ("ns", "us" or "µs", "ms", "s", "m", "h"), as in
// "300ms", "-1.5h" or "2h45m"; "0" needs no unit. Errors:
//   time: invalid duration "x"
//   time: missing unit in duration "1"
//   time: unknown unit "x" in duration "1x"
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace base
