#pragma once

// Reading JSON: nlohmann's parser behind the replacements Go's decoder makes, so input that Go
// would accept is accepted here too.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::json {

// Parses one JSON text (surrounding white space allowed, nothing else after it). Like Go's
// decoder, each byte of invalid UTF-8 and each unpaired surrogate escape (\ud800) reads as U+FFFD.
// A syntax error is an Error with nlohmann's description.
Result<nlohmann::json> Parse(std::string_view text);

// The replacements Parse makes before parsing: each byte of invalid UTF-8 becomes U+FFFD and each
// \uXXXX escape of an unpaired surrogate becomes \ufffd.
std::string Sanitize(std::string_view text);

}  // namespace base::json
