#pragma once

// The random source of the SIP stack's tags, branches and UUIDs: a per-thread buffer of bytes
// drawn from the kernel's secure source, refilled when used up. Peers match responses by
// branch, so branches must not be predictable from earlier ones; reading the secure source in
// blocks keeps that cheap.

#include <cstdint>
#include <string>

namespace lumek::sip {

// 64 random bits.
uint64_t randomUint64();

// A random UUID (version 4) in its 36-character lower-case text form.
std::string newUUID();

}  // namespace lumek::sip
