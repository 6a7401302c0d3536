/*
 * Records stack traces when exceptions are made and reads text and traces back from a caught
 * exception_ptr.
 */
#include "base/panic.h"

#include <boost/stacktrace.hpp>

namespace base {

namespace async_internal {
struct Frames {
  boost::stacktrace::stacktrace trace;
};
}  // namespace async_internal

// Skips this constructor's own frame and keeps at most 64. Copies of the exception share the one
// immutable trace.
StackHolder::StackHolder()
    : frames_(std::make_shared<const async_internal::Frames>(
          async_internal::Frames{boost::stacktrace::stacktrace(1, 64)})) {}

std::string StackHolder::Stack() const {
  return frames_ ? boost::stacktrace::to_string(frames_->trace) : std::string();
}

void Panic(const std::string& what) { throw PanicError(what); }

std::string ExceptionText(const std::exception_ptr& e) {
  if (!e) return "";
  try {
    // Rethrowing is the way to reach the type behind an exception_ptr.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string ExceptionStack(const std::exception_ptr& e) {
  if (e) {
    try {
      std::rethrow_exception(e);
    } catch (const StackHolder& h) {
      return h.Stack();
    } catch (...) {
    }
  }
  // Reached for a null pointer and for exceptions without a StackHolder base.
  return "(stack of the catch site; throw with base::Panic to record the thrower's)\n" +
         boost::stacktrace::to_string(boost::stacktrace::stacktrace(1, 64));
}

}  // namespace base
