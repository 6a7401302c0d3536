/*
 * Take keeps one atomic time that each allowed line pushes forward by every_, and refuses a line
 * that would put it more than window_ past now.
 */
#include "base/log/limit.h"

#include <algorithm>
#include <limits>

namespace base::log {

LineLimit::LineLimit(int burst, std::chrono::nanoseconds every)
    : every_(std::max<int64_t>(every.count(), 1)),
      window_(std::max(burst, 1) * std::max<int64_t>(every.count(), 1)),
      next_(std::numeric_limits<int64_t>::min() / 2) {}

int64_t LineLimit::Take(std::chrono::nanoseconds now) {
  const int64_t t = now.count();
  int64_t next = next_.load(std::memory_order_relaxed);
  for (;;) {
    int64_t from = std::max(next, t);
    // With burst 3 and every 1s, three lines at t move next_ to t+3s; a fourth needs 4s, over the
    // 3s window.
    if (from + every_ - t > window_) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return -1;
    }
    if (next_.compare_exchange_weak(next, from + every_, std::memory_order_relaxed)) break;
  }
  return refused_.exchange(0, std::memory_order_relaxed);
}

Attr Suppressed(int64_t n) {
  if (n <= 0) return Attr{};
  return Int("suppressed", n);
}

}  // namespace base::log
