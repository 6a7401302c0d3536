#pragma once

// Programmer errors (the other language's panics) are exceptions. Throwing them through
// Panic or ThrowWithStack records the stack where they were thrown; the catch sites that
// recover (base::Spawn, the SIP core's handler wrapper, the dispatcher, the router) log it
// with ExceptionStack.

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace base {

namespace async_internal {
struct Frames;
}

// The stack recorded where an exception was made (a base class of the exceptions that carry
// one).
class StackHolder {
 public:
  StackHolder();  // records the caller's stack
  virtual ~StackHolder() = default;
  // The recorded stack, one frame a line.
  std::string Stack() const;

 private:
  std::shared_ptr<const async_internal::Frames> frames_;
};

class PanicError : public std::logic_error, public StackHolder {
 public:
  explicit PanicError(const std::string& what) : std::logic_error(what) {}
};

// Throws PanicError(what), with the current stack.
[[noreturn]] void Panic(const std::string& what);

// An exception of type E that also carries the stack where it was made.
template <class E>
class WithStack : public E, public StackHolder {
 public:
  explicit WithStack(E e) : E(std::move(e)) {}
};

template <class E>
[[noreturn]] void ThrowWithStack(E e) {
  throw WithStack<E>(std::move(e));
}

// The text of an exception (what() for std::exception).
std::string ExceptionText(const std::exception_ptr& e);

// The stack of an exception thrown through Panic or ThrowWithStack; otherwise the stack of
// this call (the catch site), marked as such.
std::string ExceptionStack(const std::exception_ptr& e);

}  // namespace base
