#pragma once

// A throttle for repeated warnings: at most one line per key per minute, with a bounded
// table of keys (the oldest forgotten first).

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "zuv/clock/clock.h"

namespace zuv::router {

class refusalLog {
 public:
  explicit refusalLog(std::shared_ptr<clock::Clock> clk) : clock_(std::move(clk)) {}
  refusalLog(const refusalLog&) = delete;
  refusalLog& operator=(const refusalLog&) = delete;

  // Whether a line for key may be written now. Only a line let through restarts the key's
  // interval.
  bool allow(const std::string& key);

  static constexpr clock::Duration kInterval = std::chrono::seconds(60);
  static constexpr size_t kMaxKeys = 1024;

 private:
  void dropOldestLocked();

  const std::shared_ptr<clock::Clock> clock_;
  std::mutex mu_;
  std::unordered_map<std::string, clock::Time> last_;  // guarded by mu_
};

}  // namespace zuv::router
