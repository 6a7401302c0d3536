/*
 * Pushes whole buffers through write(2) under one mutex, and provides the shared stdout writer and
 * the process's SIGPIPE setting.
 */
#include "base/log/locked_writer.h"

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace base::log {

WriteResult LockedWriter::Write(std::string_view data) {
  MutexLock lock(mu_);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      // Waits for room with mu_ still held, so other writers queue behind a slow reader instead of
      // cutting into a half-written line.
      pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
      ::poll(&p, 1, -1);
      continue;
    }
    char buf[128];
    const char* text = ::strerror_r(e, buf, sizeof buf);
    return {done, base::Error::New(std::string("write: ") + text)};
  }
  return {done, {}};
}

std::shared_ptr<LockedWriter> StdoutWriter() {
  // Allocated once and never deleted, so it stays usable while static destructors run.
  static auto* w = new std::shared_ptr<LockedWriter>(std::make_shared<LockedWriter>(STDOUT_FILENO));
  return *w;
}

void IgnoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace base::log
