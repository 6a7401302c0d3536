#pragma once

#include <string>

namespace version {

// Fixed when the program is built.
extern const char* const kRelease;
extern const char* const kRevision;

// The line the version command prints: "zuv <release> (<revision>)".
std::string String();

}  // namespace version
