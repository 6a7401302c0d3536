#pragma once

// The secure random source. A failing source stops the process: a weak value is never given.

#include <cstdint>
#include <span>
#include <string>

namespace base {

// Fills out with bytes from the secure random source.
void RandomBytes(std::span<uint8_t> out);

// A uniformly distributed 64-bit number from the secure random source.
uint64_t RandomUint64();

// A new random UUID (RFC 4122 version 4) in its 36-character lower-case text form,
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" with y one of 8, 9, a, b.
std::string NewUUID();

}  // namespace base
