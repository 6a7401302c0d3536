#pragma once

// Two small memories that outlive a call: the calls that ended while their device slept (told
// at the device's next REGISTER), and the 2xx answers relayed to PBXs (so that a
// retransmission arriving after the client transaction ended still reaches the PBX).

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "lumek/sip/message.h"
#include "zuv/clock/clock.h"

namespace zuv::router {

class endedCalls {
 public:
  void record(const std::string& bindingKey, std::string callID, clock::Time now);
  // Takes the binding's Call-IDs younger than 5 min, oldest first, and forgets the binding.
  std::vector<std::string> drain(const std::string& bindingKey, clock::Time now);
  // The Call-IDs kept, over all bindings.
  size_t size();

  static constexpr size_t kPerBinding = 16;
  static constexpr clock::Duration kMaxAge = std::chrono::minutes(5);
  static constexpr clock::Duration kSweepEvery = std::chrono::seconds(60);

 private:
  struct endedCall {
    std::string callID;
    clock::Time at;
  };
  void sweepLocked(clock::Time now);

  std::mutex mu_;
  // guarded by mu_:
  std::unordered_map<std::string, std::deque<endedCall>> byKey_;
  std::optional<clock::Time> swept_;
};

struct answerKey {
  std::string callID;
  std::string toTag;
  uint32_t cseq = 0;
  friend auto operator<=>(const answerKey&, const answerKey&) = default;
};

// The key of a response to an INVITE that has a Call-ID.
std::optional<answerKey> answerKeyOf(const lumek::sip::Response& res);
// The value of the To header's tag parameter; empty when there is none.
std::string toTag(const lumek::sip::Message& m);

struct answeredCall {
  std::string from;       // where the 2xx came from (the app's flow)
  std::string addr;       // where to forward it (where the INVITE came from)
  std::string transport;  // the INVITE's transport
  clock::Time at;
  uint64_t seq = 0;
};

class answeredCalls {
 public:
  explicit answeredCalls(size_t limit) : limit_(limit) {}

  void record(const answerKey& key, std::string from, std::string addr, std::string transport,
              clock::Time now);
  // The record of key when it came from source and is younger than 32 s.
  std::optional<answeredCall> lookup(const answerKey& key, const std::string& source,
                                     clock::Time now);
  size_t size();

  static constexpr clock::Duration kMaxAge = std::chrono::seconds(32);

 private:
  struct answeredEntry {
    answerKey key;
    clock::Time at;
    uint64_t seq = 0;
  };
  void dropOldestLocked();

  const size_t limit_;
  std::mutex mu_;
  // guarded by mu_:
  std::map<answerKey, answeredCall> byKey_;
  std::deque<answeredEntry> queue_;
  uint64_t seq_ = 0;
};

}  // namespace zuv::router
