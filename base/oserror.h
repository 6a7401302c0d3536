#pragma once

// Errors of system calls in Go's form: "open /etc/x: no such file or directory", with the
// failure kinds testable by identity (base::Is(err, base::ErrNotExist)).

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

inline const Error ErrNotExist = Error::New("file does not exist");
inline const Error ErrExist = Error::New("file already exists");
inline const Error ErrPermission = Error::New("permission denied");

// Detail of an errno error (base::As<Errno>).
struct Errno {
  int Code = 0;
};

// The error of an errno value: the system's message with its first letter in lower case
// ("no such file or directory"), wrapping ErrNotExist, ErrExist or ErrPermission where it
// is one of those.
Error ErrnoError(int code);

// Detail of a failed operation on a path (base::As<PathError>): its text is
// "<Op> <Path>: <Err>", and Err is its one cause.
struct PathError {
  std::string Op;
  std::string Path;
  Error Err;
};

Error NewPathError(std::string_view op, std::string_view path, int code);

}  // namespace base
