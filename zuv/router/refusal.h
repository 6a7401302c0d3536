#pragma once

// A throttle for repeated warnings: at most one line per key per minute, with a bounded
// table of keys (the oldest forgotten first), and a bound on the lines of all keys together.
// The keys come from peers (a source host, a binding), and a peer may have many: without the
// total bound, 4,096 rotating sources wrote a line each every minute.

#include <memory>
#include <string>
#include <unordered_map>

#include "base/log/limit.h"
#include "base/sync.h"
#include "zuv/clock/clock.h"

namespace zuv::router {

class RefusalLog {
 public:
  // burst and spacing bound the lines of all keys together: burst at once, then one more per
  // spacing.
  explicit RefusalLog(std::shared_ptr<clock::Clock> clk, int burst = kBurst,
                      clock::Duration spacing = kSpacing);
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  struct Verdict {
    bool write = false;
    // Lines that the total bound refused since the last one let through (for "suppressed").
    int64_t suppressed = 0;
    explicit operator bool() const { return write; }
  };

  // Whether a line for key may be written now. Only a line let through restarts the key's
  // interval; a key refused by the total bound stays due.
  Verdict allow(const std::string& key);

  static constexpr clock::Duration kInterval = std::chrono::seconds(60);
  static constexpr size_t kMaxKeys = 1024;
  static constexpr int kBurst = 10;
  static constexpr clock::Duration kSpacing = std::chrono::seconds(6);

 private:
  void dropOldestLocked() REQUIRES(mu_);

  const std::shared_ptr<clock::Clock> clock_;
  const clock::Time origin_;  // the total bound reads the clock from here
  base::log::LineLimit total_;
  base::Mutex mu_;
  std::unordered_map<std::string, clock::Time> last_ GUARDED_BY(mu_);
};

}  // namespace zuv::router
