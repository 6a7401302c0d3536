#pragma once

// One writer per output file that keeps lines whole: every Write is one write(2) call (repeated
// only for what a partial write left over) under a mutex, so lines written by different threads
// never interleave. The JSON log and the SIP message log share the one over standard output.

#include <unistd.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"

namespace base::log {

struct WriteResult {
  size_t n = 0;  // bytes written
  base::Error err;
};

class LockedWriter {
 public:
  // Writes to fd, which the writer does not own (nor close).
  explicit LockedWriter(int fd = STDOUT_FILENO) : fd_(fd) {}
  LockedWriter(const LockedWriter&) = delete;
  LockedWriter& operator=(const LockedWriter&) = delete;

  // Writes all of data under the lock, retrying after EINTR, partial writes and (for a
  // non-blocking fd) EAGAIN. On failure reports how much was written and the error.
  WriteResult Write(std::string_view data);

  int fd() const { return fd_; }

 private:
  Mutex mu_;  // one write(2) sequence at a time on fd_
  int fd_;
};

// The process's one locked writer over standard output.
std::shared_ptr<LockedWriter> StdoutWriter();

// Ignores SIGPIPE in the whole process, so that a closed pipe or socket is a write error (EPIPE)
// and not the end of the process. Safe to call any number of times.
void IgnoreSigpipe();

}  // namespace base::log
