#pragma once

// The SIP stack's debug log line for a typed header that failed to parse lazily. It goes to
// the process's default structured logger. Used inside the SIP stack only.

#include <string_view>

#include "base/error.h"

namespace lumek::sip {

void logLazyParseFailure(std::string_view header, const base::Error& err);

// Tests observe the failures through this hook (null: none).
using LazyFailureHook = void (*)(std::string_view header, const base::Error& err);
void setLazyFailureHook(LazyFailureHook hook);

}  // namespace lumek::sip
