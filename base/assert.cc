/*
 * Prints the failed condition, its place and a stack trace of at most 64 frames to stderr, flushes
 * it, then aborts.
 */
#include "base/assert.h"

#include <boost/stacktrace.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace base::assert_internal {

void Fail(const char* cond, const char* file, int line) {
  std::string stack = boost::stacktrace::to_string(boost::stacktrace::stacktrace(1, 64));
  std::fprintf(stderr, "%s:%d: assertion failed: %s\n%s", file, line, cond, stack.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace base::assert_internal
