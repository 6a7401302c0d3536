#pragma once

// The bucket of held requests: SIP requests that wait for a device to wake up. Each request
// is held under a key of the caller's choosing with a timer of its own; it leaves the bucket
// when its timer runs out (onTimeout), when its binding is released (onForward), or when the
// caller takes it out (Take). Callbacks never run under the bucket's lock, so they may call
// back into the bucket.
//
//   auto b = bucket::New(clk, 30s, onTimeout, onForward);
//   auto e = b->HoldWithin({.BindingKey = key, .HoldKey = key + "|" + merge, .Request = req},
//                          perBinding, total);
//   if (!e) ...  // bucket::ErrBindingFull or bucket::ErrBucketFull
//   ...
//   b->Release(key);  // onForward for each request held for key, in this task

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/async/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "zuv/clock/clock.h"

namespace lumek::sip {
class Request;
}

namespace zuv::bucket {

inline const base::Error ErrBindingFull =
    base::Error::New("bucket: too many requests held for the binding");
inline const base::Error ErrBucketFull = base::Error::New("bucket: too many requests held");
// Holding after Close.
inline const base::Error ErrClosed = base::Error::New("bucket: closed");

// One held request.
struct Entry {
  // The binding (device) the request waits for.
  std::string BindingKey;
  // The request's own key, unique in the bucket.
  std::string HoldKey;
  // The held request; the bucket never reads or changes it.
  std::shared_ptr<lumek::sip::Request> Request;
  // When the bucket took the request, and when its hold ends (set by the bucket).
  clock::Time HeldAt;
  clock::Time Deadline;
};

using Callback = std::function<void(const Entry&)>;

class Bucket : public std::enable_shared_from_this<Bucket> {
 public:
  // Use New.
  Bucket(std::shared_ptr<clock::Clock> clk, clock::Duration hold, Callback onTimeout,
         Callback onForward);
  ~Bucket();
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  // Holds the request of e under e.HoldKey, with at most perBinding requests held for its
  // binding and total in all; gives the entry with HeldAt and Deadline set, or ErrBindingFull
  // (tested first) or ErrBucketFull. A request already held under the same key is replaced
  // without a callback, its hold time started anew, whatever the caps. ErrClosed after Close.
  [[nodiscard]] base::Result<Entry> HoldWithin(Entry e, size_t perBinding, size_t total);
  // HoldWithin without caps.
  [[nodiscard]] base::Result<Entry> Hold(Entry e);

  // Takes out every request held for the binding, then, without the lock, calls onForward for
  // each in this task and gives them. The order among them is arbitrary. A callback that
  // throws is logged and the others still run.
  std::vector<Entry> Release(const std::string& bindingKey);
  // Takes the request held under holdKey out without a callback; nothing when none is held.
  std::optional<Entry> Take(const std::string& holdKey);

  // Requests held for the binding.
  size_t HeldFor(const std::string& bindingKey) const;
  // Requests held in all.
  size_t Len() const;

  // Stops every hold timer and refuses later holds; what is held stays for Take and Release.
  // A timer that had already fired still runs its onTimeout; Closed is set once none is
  // running.
  void Close();
  // Set once Close was called and no onTimeout is running.
  base::Signal Closed() const { return closed_; }

 private:
  struct HeldEntry {
    Entry entry;
    std::shared_ptr<clock::Timer> timer;
  };

  Entry holdLocked(Entry e) REQUIRES(mu_);
  void deleteLocked(std::unordered_map<std::string, std::shared_ptr<HeldEntry>>::iterator it)
      REQUIRES(mu_);
  void expire(const std::weak_ptr<HeldEntry>& h);

  const std::shared_ptr<clock::Clock> clock_;
  const clock::Duration hold_;
  const Callback onTimeout_;
  const Callback onForward_;

  mutable base::Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<HeldEntry>> held_ GUARDED_BY(mu_);
  std::unordered_map<std::string, size_t> byBinding_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
  size_t expiring_ GUARDED_BY(mu_) = 0;  // onTimeout calls running
  base::Event closed_;
};

// An empty bucket whose requests are held for hold (above 0) on clk.
std::shared_ptr<Bucket> New(std::shared_ptr<clock::Clock> clk, clock::Duration hold,
                            Callback onTimeout, Callback onForward);

}  // namespace zuv::bucket
