#pragma once

// The lease book: for every lease key (the key under which the gateway holds one registration
// of its own at a PBX), when its next renewal is due, whether a renewal is running, and how
// many renewals in a row failed or were refused.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "zuv/clock/clock.h"

namespace zuv::registrar {

struct leaseFailures {
  int failed = 0;   // renewals in a row that did not succeed, refusals included
  int refused = 0;  // PBX refusals of the stored credentials in a row
};

class leaseBook {
 public:
  // next = at; a success ends a failure run.
  void schedule(const std::string& key, clock::Time at);
  leaseFailures fail(const std::string& key, bool refused);
  leaseFailures failDrop(const std::string& key);
  // next = at; the failure counts stay.
  void retry(const std::string& key, clock::Time at);
  // Due now, unless the key is backing off after failures.
  void hurry(const std::string& key, clock::Time now);
  void forget(std::string_view key);
  bool isDue(const std::string& key, clock::Time now) const;
  // Marks the key in flight when it is due and not in flight already.
  bool claim(const std::string& key, clock::Time now);
  template <class Keep>
  void retain(Keep&& keep) {
    std::lock_guard lk(mu_);
    for (auto it = next_.begin(); it != next_.end();) {
      if (!keep(it->first) && !inFlight_.contains(it->first)) {
        failures_.erase(it->first);
        it = next_.erase(it);
      } else {
        ++it;
      }
    }
  }
  void release(std::string_view key);

  // For tests: the due time of key, when set.
  std::optional<clock::Time> dueAt(std::string_view key) const;

 private:
  mutable std::mutex mu_;  // guards the fields below
  std::map<std::string, clock::Time, std::less<>> next_;
  std::map<std::string, bool, std::less<>> inFlight_;
  std::map<std::string, leaseFailures, std::less<>> failures_;
};

}  // namespace zuv::registrar
