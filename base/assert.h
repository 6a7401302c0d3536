#pragma once

// ZUV_ASSERT(cond): an invariant that only a bug breaks. In debug builds (the test and
// sanitizer trees) a false condition prints the condition, where it stands and the stack,
// then aborts, so the test that broke it fails at the spot. Under NDEBUG (the release tree)
// the condition is not evaluated. For programmer errors that must be caught in production
// too, use base::Panic.

namespace base::assert_internal {
[[noreturn]] void Fail(const char* cond, const char* file, int line);
}  // namespace base::assert_internal

#ifdef NDEBUG
#define ZUV_ASSERT(cond) static_cast<void>(sizeof(!(cond)))
#else
#define ZUV_ASSERT(cond) \
  ((cond) ? static_cast<void>(0) : ::base::assert_internal::Fail(#cond, __FILE__, __LINE__))
#endif
