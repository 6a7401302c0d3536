#pragma once

// The per-source REGISTER rate limit: one token bucket per source key.
//
// The source key names a source as the limit and the bans know it: an IPv4 address, the /64
// of an IPv6 address ("2001:db8::/64"), or the host when the source is no IP address. The
// table is bounded at 65,536 keys. A holder of many /64s (a /48 has 65,536 of them) could
// fill it; a new source then takes the place of the least recently seen one instead of being
// refused, so filling the table denies nobody else a bucket for good. Such a source's bucket
// starts empty and fills at the rate, so sources that keep displacing each other get nothing
// through, while one that stays in the table is served as usual.

#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/rate_limiter.h"
#include "base/sync.h"
#include "zuv/clock/clock.h"

namespace zuv::registrar {

// The source key of a "host:port" or bare host source.
std::string limiterKey(std::string_view source);

class SourceLimiter {
 public:
  static constexpr size_t kMaxSources = 65536;
  static constexpr size_t kPruneAt = 1024;
  static constexpr int kBurst = 10;

  // rate: tokens per second; 0 or less allows everything.
  SourceLimiter(std::shared_ptr<clock::Clock> clk, double rate);

  bool allow(const std::string& key);

  size_t size() const;

 private:
  struct Bucket {
    Bucket(double rate) : lim(rate, kBurst) {}
    base::RateLimiter lim;
    std::list<std::string>::iterator seen;  // place in seen_
  };

  base::RateLimiter::TimePoint at(const clock::Time& t) const;

  const std::shared_ptr<clock::Clock> clock_;
  const double rate_;
  const clock::Time origin_;

  mutable base::Mutex mu_;
  std::unordered_map<std::string, Bucket> limiters_ GUARDED_BY(mu_);
  std::list<std::string> seen_ GUARDED_BY(mu_);  // least recently seen first
  clock::Time pruned_ GUARDED_BY(mu_);
};

}  // namespace zuv::registrar
