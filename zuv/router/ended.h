#pragma once

// Two small memories that outlive a call: the calls that ended while their device slept (told
// at the device's next REGISTER), and the 2xx answers relayed to INVITEs (so that a
// retransmission, or a 2xx of another dialog of a forking far end, arriving after the client
// transaction ended still reaches the requester or is hung up).

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/sync.h"
#include "lumek/sip/message.h"
#include "zuv/clock/clock.h"

namespace zuv::router {

class EndedCalls {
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
  struct EndedCall {
    std::string callID;
    clock::Time at;
  };
  void sweepLocked(clock::Time now) REQUIRES(mu_);

  base::Mutex mu_;
  std::unordered_map<std::string, std::deque<EndedCall>> byKey_ GUARDED_BY(mu_);
  std::optional<clock::Time> swept_ GUARDED_BY(mu_);
};

struct AnswerKey {
  std::string callID;
  std::string toTag;
  uint32_t cseq = 0;
  friend auto operator<=>(const AnswerKey&, const AnswerKey&) = default;
};

// The key of a response to an INVITE that has a Call-ID.
std::optional<AnswerKey> answerKeyOf(const lumek::sip::Response& res);
// The value of the To header's tag parameter; empty when there is none.
std::string toTag(const lumek::sip::Message& m);

struct AnsweredCall {
  std::string from;       // where the 2xx came from (the app's flow)
  std::string addr;       // where to forward it (where the INVITE came from)
  std::string transport;  // the INVITE's transport
  clock::Time at;
  uint64_t seq = 0;
  // A 2xx of another dialog of the same INVITE (a forking far end): none passes it on to addr
  // as the first; else this takes it (a delivery attempt's: acknowledged and ended).
  std::function<void(std::shared_ptr<lumek::sip::Response>)> otherDialog;
  // The dialog was ended by the gateway: its retransmissions go nowhere.
  bool hungUp = false;
};

class AnsweredCalls {
 public:
  explicit AnsweredCalls(size_t limit) : limit_(limit) {}

  void record(const AnswerKey& key, AnsweredCall rec, clock::Time now);
  void record(const AnswerKey& key, std::string from, std::string addr, std::string transport,
              clock::Time now) {
    record(key, {std::move(from), std::move(addr), std::move(transport), {}, 0, nullptr, false},
           now);
  }
  // The record of key when it came from source and is younger than 32 s.
  std::optional<AnsweredCall> lookup(const AnswerKey& key, const std::string& source,
                                     clock::Time now);
  // What a stray 2xx with this key from source belongs to: its own record, else (newDialog
  // set) the record of another dialog of the same INVITE (Call-ID and CSeq number) from the
  // same source, younger than 32 s; the new dialog is then recorded as the other one's (hung
  // up when that one has otherDialog), at once, so that a second copy finds its own record.
  struct Found {
    AnsweredCall rec;
    bool newDialog = false;
  };
  std::optional<Found> resolve(const AnswerKey& key, const std::string& source, clock::Time now);
  size_t size();

  static constexpr clock::Duration kMaxAge = std::chrono::seconds(32);

 private:
  struct AnsweredEntry {
    AnswerKey key;
    clock::Time at;
    uint64_t seq = 0;
  };
  void dropOldestLocked() REQUIRES(mu_);
  void recordLocked(const AnswerKey& key, AnsweredCall rec, clock::Time now) REQUIRES(mu_);
  const AnsweredCall* liveLocked(const AnswerKey& key, const std::string& source,
                                 clock::Time now) const REQUIRES(mu_);

  const size_t limit_;
  base::Mutex mu_;
  std::map<AnswerKey, AnsweredCall> byKey_ GUARDED_BY(mu_);
  std::deque<AnsweredEntry> queue_ GUARDED_BY(mu_);
  uint64_t seq_ GUARDED_BY(mu_) = 0;
};

}  // namespace zuv::router
