#pragma once

// Refresh pushes: shortly before a binding's registration ends, a silent push of type
// "refresh" wakes the app so that it registers again. The same scan removes passthrough
// bindings whose registration at the PBX has lapsed.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/log/log.h"
#include "base/sync.h"
#include "zuv/clock/clock.h"
#include "zuv/push/push.h"
#include "zuv/registrar/bindings.h"
#include "zuv/telemetry/metrics.h"

namespace zuv::registrar {

// Sends one push (the push dispatcher).
class PushSender {
 public:
  virtual ~PushSender() = default;
  virtual boost::asio::awaitable<push::Result> Send(base::Context ctx, model::Binding b,
                                                    push::Event e) = 0;
};

// When the binding's registration ends: the app's for a managed binding, the PBX's grant
// for a passthrough one.
model::Time registrationEnd(const model::Binding& b);
// How long before the end the refresh push goes out: half the registered lifetime, at most
// 600 s on Android and 120 s elsewhere.
clock::Duration refreshLead(const model::Binding& b);

class Refresher {
 public:
  static constexpr clock::Duration kInterval = std::chrono::seconds(5);
  static constexpr clock::Duration kRetry = std::chrono::seconds(30);
  static constexpr clock::Duration kPushTimeout = std::chrono::seconds(10);
  // The longest refresh lead (Android's).
  static constexpr clock::Duration kLongestLead = std::chrono::seconds(600);

  Refresher(std::shared_ptr<RefreshTarget> reg, std::shared_ptr<PushSender> push,
            std::shared_ptr<clock::Clock> clk, base::log::Logger log, int workers,
            telemetry::Metrics metrics);

  // Scans every 5 s, the first after 5 s, each 5 s after the previous one finished.
  boost::asio::awaitable<void> Run(base::Context ctx);
  // One scan; returns when every push it started has finished.
  boost::asio::awaitable<void> ScanOnce(base::Context ctx);

 private:
  struct Retry {
    model::Time registered;
    clock::Time at;
  };

  using AppSettings = std::map<std::string, bool>;  // app ID -> refresh pushes on
  // Whether b stays a candidate (its app, loaded once per scan, leaves refresh pushes on).
  boost::asio::awaitable<bool> refreshOn(base::Context ctx, const model::Binding& b,
                                         AppSettings& apps);
  boost::asio::awaitable<std::vector<model::Binding>> refreshable(base::Context ctx,
                                                                  std::vector<model::Binding> due,
                                                                  AppSettings& apps);
  // The retries whose binding is no candidate any more, or registered again.
  boost::asio::awaitable<std::set<std::string>> staleRetries(base::Context ctx, AppSettings& apps);
  std::vector<model::Binding> claimDue(const std::vector<model::Binding>& candidates,
                                       const std::set<std::string>& stale, const clock::Time& now);
  boost::asio::awaitable<void> refresh(base::Context ctx, model::Binding b);
  boost::asio::awaitable<void> push(base::Context ctx, const model::Binding& b);
  void release(const std::string& key);
  void retryAt(const model::Binding& b, const clock::Time& at);

  const std::shared_ptr<RefreshTarget> reg_;
  const std::shared_ptr<PushSender> push_;
  const std::shared_ptr<clock::Clock> clock_;
  const base::log::Logger log_;
  const int workers_;
  const telemetry::Metrics metrics_;

  base::Mutex mu_;
  std::map<std::string, Retry> retries_ GUARDED_BY(mu_);
  std::set<std::string> inFlight_ GUARDED_BY(mu_);
};

// A worker count of 0 or less fails with "registrar: the refresh workers are required".
base::Result<std::shared_ptr<Refresher>> NewRefresher(std::shared_ptr<RefreshTarget> reg,
                                                      std::shared_ptr<PushSender> push,
                                                      std::shared_ptr<clock::Clock> clk,
                                                      std::optional<base::log::Logger> log,
                                                      int workers, telemetry::Metrics metrics = {});

}  // namespace zuv::registrar
