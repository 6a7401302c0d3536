#pragma once

// The state behind a Context. Internal to base/async.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/async/signal_state.h"
#include "base/error.h"

namespace base::async_internal {

class ContextState : public SignalState {
 public:
  ContextState() = default;
  ~ContextState();

  // Valid once IsSet() is true; never changed after.
  const Error& err() const { return err_; }
  const Error& cause() const { return cause_; }
  const std::optional<std::chrono::steady_clock::time_point>& deadline() const { return deadline_; }

  // Ends the context (first call only): sets err and cause, runs the callbacks (children,
  // waiters), then drops its links to its sources and its deadline timer.
  bool Cancel(const Error& err, const Error& cause);

  // A link to something whose end ends this context: the parent, or a signal of AnyOf.
  struct Link {
    CallbackNode node;
    ContextState* owner = nullptr;
    std::shared_ptr<SignalState> source;
    ContextState* parent = nullptr;  // source as a context (its Err and Cause are inherited)
  };

  // Set up while the state is being made, before any other thread sees it.
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  Link parent_link_;
  std::unique_ptr<Link[]> extra_links_;
  size_t n_extra_ = 0;
  std::atomic<uint64_t> timer_id_{0};

  // Run once by the first call of the cancel function (CancelFunc::SetBeforeCancel).
  Mutex hook_mu_;
  std::move_only_function<void()> before_cancel_ GUARDED_BY(hook_mu_);
  bool hook_done_ GUARDED_BY(hook_mu_) = false;

 private:
  void detach();

  Error err_;
  Error cause_;
};

// The process-wide deadline timer: one thread that cancels contexts whose deadline passed.
uint64_t AddDeadline(std::chrono::steady_clock::time_point when, std::weak_ptr<ContextState> s);
void RemoveDeadline(uint64_t id);

}  // namespace base::async_internal
