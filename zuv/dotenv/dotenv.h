#pragma once

// The .env file of the working folder: ZUV_ assignments, read whole and edited one line at a
// time so that everything else in the file (other lines, comments, other tools' names, the
// byte-order mark, the line endings) stays as it was.
//
// An assignment line is, after any spaces and tabs and an optional "export" with exactly one
// space or tab after it, NAME=value where NAME is ZUV_ followed by letters, digits and "_".
// Blanks around the name and the value are trimmed; a value in one pair of single or double
// quotes loses them. Nothing else is special: no escapes, no expansion, no inline comments.
// Every other line is passed over. The last assignment of a name wins.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zuv::dotenv {

// The largest file read: 1 MiB.
inline constexpr size_t kMaxSize = 1 << 20;

// Detail of a bad assignment line (base::As<ParseError>); the error's text is
// "line %d: want NAME=value", lines counted from 1 after the byte-order mark.
struct ParseError {
  int Line = 0;
};

using Values = std::map<std::string, std::string, std::less<>>;

// The assignments of content. Stops at the first bad assignment line.
[[nodiscard]] base::Result<Values> Parse(std::string_view content);

struct LoadResult {
  Values Vars;
  uint32_t Mode = 0;   // the file's permission bits (0777 mask)
  bool Found = false;  // the file was read
  base::Error Err;
};

// Reads and parses the file at path (a symbolic link is followed). A missing file is no
// error (Found false). Other failures are "<path>: <cause>" ("larger than 1 MiB" for a file
// over kMaxSize); a ParseError comes back unchanged, with Found and Mode set.
LoadResult Load(std::string_view path);

// content with name assigned value: the last line assigning name is rewritten (its prefix
// kept, "name=value", its line ending kept), or a line is appended (with the line ending of
// the first line). The value is written as it is, without quotes.
std::string Set(std::string_view content, std::string_view name, std::string_view value);

// Sets one assignment in the file at path, which must exist: the file a symbolic link leads
// to is replaced in one step by a temporary file beside it (".env-*"), written, given the
// old file's mode and flushed to disk. On failure the file is untouched and no temporary
// file is left. Errors are "<path>: <cause>".
[[nodiscard]] base::Error Save(std::string_view path, std::string_view name,
                               std::string_view value);

}  // namespace zuv::dotenv
