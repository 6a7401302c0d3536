#pragma once

// Dispatcher: the one entry to push delivery. Each push is queued on its provider's queue
// (a call lane that never blocks the caller, a refresh lane that does), taken by one of that
// provider's workers and carried through one pipeline: the app, its tenant, the sender, the
// device's and the app's back-off, the app's credentials, the provider call, the breaker, the
// metrics, the push event and the log line. The caller waits for the Result under its own
// context.
//
//   auto d = push::NewDispatcher({.Executor = ex, .Store = db, .Vault = vault, .Clock = clk,
//                                 .IOS = apns, .Android = fcm, .Web = web, .Events = writer,
//                                 .Metrics = metrics, .Workers = cfg.PushWorkers,
//                                 .QueueSize = cfg.PushQueueSize});
//   push::Result r = co_await (*d)->SendUnlessEnded(ctx, binding, event, call.Ended());
//   ...
//   co_await (*d)->Stop(shutdownCtx);   // before the dispatcher is dropped

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/async/context.h"
#include "base/async/group.h"
#include "base/async/spawn.h"
#include "base/async/wait.h"
#include "base/log/log.h"
#include "base/sync.h"
#include "zuv/clock/clock.h"
#include "zuv/model/model.h"
#include "zuv/push/events.h"
#include "zuv/push/push.h"
#include "zuv/secrets/vault.h"
#include "zuv/store/views.h"
#include "zuv/telemetry/metrics.h"

namespace zuv::push {

using DispatchStore = store::DispatchStore;

// The lanes of a provider queue: calls (call, missed and test pushes) go before refreshes.
enum class QueueLane : int { call = 0, refresh = 1 };
std::string_view String(QueueLane l);

class Dispatcher;

// What a dispatcher is made of. The iOS and Android senders, the workers and the queue size
// are required. An absent recorder stores each event at once; an absent logger is the
// default one; an absent jitter is a seeded uniform source in [0, 1).
struct DispatcherOptions {
  base::Executor Executor{};
  std::shared_ptr<DispatchStore> Store{};
  secrets::Vault Vault;  // required: it has no empty value
  std::shared_ptr<clock::Clock> Clock{};
  std::shared_ptr<Sender> IOS{};
  std::shared_ptr<Sender> Android{};
  std::shared_ptr<Sender> Web{};
  std::shared_ptr<EventRecorder> Events{};
  telemetry::Metrics Metrics{};
  base::log::Logger Logger{};
  std::function<double()> Jitter{};
  int Workers = 0;    // on each provider queue
  int QueueSize = 0;  // pushes queued on each provider queue
};

// Makes the dispatcher and starts its workers.
base::Result<std::shared_ptr<Dispatcher>> NewDispatcher(DispatcherOptions o);

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  // Breaker and throttle constants.
  static constexpr int kOpenFailures = 5;
  static constexpr clock::Duration kOpenPeriod = std::chrono::seconds(30);
  static constexpr clock::Duration kMaxRetryAfter = std::chrono::seconds(600);
  static constexpr clock::Duration kFirstThrottle = std::chrono::seconds(1);
  static constexpr clock::Duration kMaxThrottle = std::chrono::seconds(60);
  static constexpr clock::Duration kDeviceForget = std::chrono::seconds(60);
  // The breaker table holds at most this many entries (web apps get one per push service,
  // which subscriptions name), and forgets one that has had no result for kBreakerIdle once it
  // is neither blocked nor running its trial, at most every kBreakerSweep.
  static constexpr size_t kMaxBreakers = 4096;
  static constexpr clock::Duration kBreakerIdle = std::chrono::minutes(5);
  static constexpr clock::Duration kBreakerSweep = std::chrono::minutes(1);
  // Credentials cache.
  static constexpr clock::Duration kCredLifetime = std::chrono::minutes(10);
  static constexpr clock::Duration kCredLoadTimeout = std::chrono::seconds(5);

  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Queues the push and waits for its result or for ctx. A push whose end signal is set
  // before a worker takes it is answered ErrCallEnded; a full call lane answers at once.
  boost::asio::awaitable<Result> SendUnlessEnded(base::Context ctx, model::Binding b, Event e,
                                                 base::Signal ended);
  boost::asio::awaitable<Result> Send(base::Context ctx, model::Binding b, Event e);

  // Stops taking pushes, wakes refresh callers waiting for room, waits for the workers (and
  // running credential loads) until ctx ends (then gives ctx's error), and answers every
  // push still queued "push: queue full".
  boost::asio::awaitable<base::Error> Stop(base::Context ctx);

  // Forgets the app's cached credentials and breakers; raises its generation.
  void ForgetApp(std::string_view appID);
  // App breakers last updated by that provider with 5 or more failures.
  int OpenBreakers(model::Provider provider);

  // For tests: the sizes of the breaker, device and web-count tables.
  struct TableSizes {
    size_t breakers, devices, hostPushes, creds;
  };
  TableSizes Sizes();
  int HostLimit() const { return hostLimit_; }

 private:
  friend base::Result<std::shared_ptr<Dispatcher>> NewDispatcher(DispatcherOptions o);

  struct QueuedPush;
  using PushPtr = std::shared_ptr<QueuedPush>;
  struct ProviderQueue;
  struct Pending;

  // One app breaker or device throttle.
  struct Breaker {
    int failures = 0;
    clock::Duration backoff{0};
    clock::Time blockedUntil{};
    bool probing = false;
    model::Provider provider = model::Provider::kNone;
    clock::Time updated{};  // the last result it saw

    bool blocked(const clock::Time& now) const { return now < blockedUntil; }
    void blockUntil(const clock::Time& t) {
      if (blockedUntil < t) blockedUntil = t;
    }
    // Nothing left to remember: the entry can go.
    bool idle(const clock::Time& now) const {
      return failures == 0 && backoff == clock::Duration::zero() && !probing && !blocked(now);
    }
    // Neither holding pushes back nor running its trial: forgetting it changes no admission
    // now. An open breaker is thus kept at least until its block ends.
    bool evictable(const clock::Time& now) const { return !probing && !blocked(now); }
  };

  struct CachedCredentials {
    Credentials creds;
    clock::Time expires;
  };

  struct CredLoad {
    base::Event done;
    base::Result<Credentials> result{};  // set before done
  };

  explicit Dispatcher(DispatcherOptions o);
  void start(int workers);

  enum class Enqueued { ok, full, stopped, wait };
  ProviderQueue* queueFor(model::Platform p);
  boost::asio::awaitable<base::Error> enqueueWait(ProviderQueue& q, const PushPtr& p);
  boost::asio::awaitable<void> worker(std::shared_ptr<Dispatcher> keep, ProviderQueue* q);
  boost::asio::awaitable<PushPtr> pop(ProviderQueue& q);
  // Runs one push (a queued one: checks its context and end signal first), catching an
  // exception as an internal error.
  boost::asio::awaitable<Result> guarded(const model::Binding& b, const Event& e, base::Context ctx,
                                         QueuedPush* queued);
  boost::asio::awaitable<Result> deliver(const model::Binding& b, const Event& e,
                                         base::Context ctx);
  boost::asio::awaitable<Result> pipeline(const model::Binding& b, const Event& e,
                                          base::Context ctx);
  // Counts and records a push that was never delivered (latency 0).
  boost::asio::awaitable<void> failed(const model::Binding& b, const Event& e, base::Context ctx,
                                      const Result& r);
  boost::asio::awaitable<void> record(const model::Binding& b, const Event& e, base::Context ctx,
                                      const Result& r, clock::Time start);
  void answer(const PushPtr& p, Result r);
  void setDepth(ProviderQueue& q, QueueLane lane);

  // Breakers and throttles (under mu_ inside each).
  std::string breakerKey(const model::Binding& b) const;
  struct Admission {
    bool allowed, trial;
  };
  Admission admit(const std::string& key);
  void endTrial(const std::string& key);
  bool enterHost(const std::string& key);
  void leaveHost(const std::string& key);
  bool isDeviceBlocked(const std::string& bindingKey);
  void updateBreaker(const std::string& key, model::Provider provider,
                     const std::string& bindingKey, bool cancelled, const Result& r);
  clock::Duration openPeriod() REQUIRES(mu_);  // the default jitter draws from rng_
  void throttle(Breaker& br, const clock::Time& now, const Result& r);
  void throttleDevice(const std::string& bindingKey, const clock::Time& now, const Result& r)
      REQUIRES(mu_);
  // The app breaker for key, made when missing unless the table is full of breakers that
  // must stay (then null: the result goes unremembered).
  Breaker* breakerForLocked(const std::string& key, const clock::Time& now) REQUIRES(mu_);
  // Forgets the breakers idle for kBreakerIdle (forced: now, else when a sweep is due).
  void sweepBreakersLocked(const clock::Time& now, bool forced) REQUIRES(mu_);

  // Credentials cache.
  uint64_t appGen(const std::string& appID);
  boost::asio::awaitable<base::Result<Credentials>> credentials(base::Context ctx,
                                                                const model::App& app,
                                                                uint64_t gen);
  boost::asio::awaitable<base::Result<Credentials>> loadCredentials(base::Context ctx,
                                                                    model::App app, uint64_t gen,
                                                                    clock::Time requested);
  boost::asio::awaitable<void> runLoad(std::shared_ptr<Dispatcher> keep,
                                       std::shared_ptr<CredLoad> load, std::string key,
                                       model::App app, uint64_t gen, clock::Time requested);

  std::shared_ptr<DispatchStore> store_;
  secrets::Vault vault_;
  std::shared_ptr<clock::Clock> clock_;
  std::shared_ptr<Sender> ios_, android_, web_;
  std::shared_ptr<EventRecorder> events_;
  base::log::Logger logger_;
  telemetry::Metrics metrics_;
  std::function<double()> jitter_;
  base::Executor ex_;
  size_t queueSize_;
  int hostLimit_;

  std::array<std::unique_ptr<ProviderQueue>, 3> queues_;
  std::atomic<bool> stopped_{false};
  base::TaskScope scope_;

  // Held for map operations only, never across a wait.
  base::Mutex mu_;
  std::mt19937_64 rng_ GUARDED_BY(mu_);  // the default jitter's source
  std::map<std::string, CachedCredentials> creds_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Breaker> breakers_ GUARDED_BY(mu_);
  clock::Time nextSweep_ GUARDED_BY(mu_){};
  std::unordered_map<std::string, uint64_t> appGens_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Breaker> devices_ GUARDED_BY(mu_);
  std::unordered_map<std::string, int> hostPushes_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::shared_ptr<CredLoad>> credLoads_ GUARDED_BY(mu_);
};

}  // namespace zuv::push
