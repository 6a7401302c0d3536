/*
 * Turns errno values into errors whose text is for people and whose detail and causes are for code
 * to test.
 */
#include "base/oserror.h"

#include <cerrno>
#include <cstring>

namespace base {

Error ErrnoError(int code) {
  char buf[256];
  // The returned pointer is used, since the GNU strerror_r may leave buf untouched.
  std::string text = strerror_r(code, buf, sizeof buf);
  // Two leading capitals suggest an acronym, which keeps its case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] + ('a' - 'A'));
  }
  std::vector<Error> causes;
  if (code == ENOENT) causes.push_back(ErrNotExist);
  if (code == EEXIST) causes.push_back(ErrExist);
  if (code == EACCES || code == EPERM) causes.push_back(ErrPermission);
  return Error::WithDetail(std::move(text), Errno{code}, std::move(causes));
}

Error NewPathError(std::string_view op, std::string_view path, int code) {
  Error cause = ErrnoError(code);
  std::string text = std::string(op) + " " + std::string(path) + ": " + cause.Text();
  // Passing cause on keeps ErrNotExist and its like reachable from the path error.
  return Error::WithDetail(std::move(text), PathError{std::string(op), std::string(path), cause},
                           {cause});
}

}  // namespace base
