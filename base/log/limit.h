#pragma once

// A bound on the lines of one kind that outside input can cause: a datagram that does not
// parse, a connection a peer resets, a request refused before anyone checked its sender. Each
// such event would otherwise write a line, so a peer could fill the log (and the disk, and the
// operator's console) at its own rate. A LineLimit lets a few lines through at once and then one
// per interval; the lines it refuses are counted, and the next line let through carries that
// count under "suppressed", so the log still says how much happened.
//
//   static log::LineLimit parseErrors(5, 1s);
//   if (auto n = parseErrors.Take(); n >= 0) {
//     l.Error("failed to parse", {log::Err(err), log::Suppressed(n)});
//   }
//
// Take is lock-free and cheap when it refuses, so it can sit on a path that a flood runs.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/log/log.h"

namespace base::log {

class LineLimit {
 public:
  // At most burst lines at once, and one more for each every that passes after that.
  LineLimit(int burst, std::chrono::nanoseconds every);
  LineLimit(const LineLimit&) = delete;
  LineLimit& operator=(const LineLimit&) = delete;

  // Whether a line may be written now: the number of lines refused since the last one let
  // through (0 or more) when it may, -1 when not (the refusal is counted). now is a monotonic
  // reading from any fixed origin, the same for every call.
  int64_t Take(std::chrono::nanoseconds now);
  int64_t Take() { return Take(std::chrono::steady_clock::now().time_since_epoch()); }

 private:
  const int64_t every_;
  const int64_t window_;            // burst times every
  std::atomic<int64_t> next_;       // when the bucket is full again (GCRA's arrival time)
  std::atomic<int64_t> refused_{0};  // since the last line let through
};

// The attribute that reports refused lines: "suppressed" with n, or nothing (an attribute that
// handlers skip) when n is 0 or less.
Attr Suppressed(int64_t n);

}  // namespace base::log
