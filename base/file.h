#pragma once

// Whole-file reads in Go's form (os.ReadFile): the failure is a PathError naming the file.

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The whole file at path, or the "open" or "read" PathError of the failed call.
[[nodiscard]] Result<std::string> ReadFile(std::string_view path);

}  // namespace base
