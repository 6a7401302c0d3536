// Linked into every test program: an exception that escapes a task, an io thread's handler
// or a callback fails the test that was running (production only logs it and goes on).

#include <gtest/gtest.h>

#include "base/async/spawn.h"
#include "base/panic.h"

namespace {

void failRunningTest(const std::exception_ptr& e, const char* where) {
  ADD_FAILURE() << where << ": " << base::ExceptionText(e) << "\n" << base::ExceptionStack(e);
}

const bool installed = (base::SetEscapeHook(&failRunningTest), true);

}  // namespace
