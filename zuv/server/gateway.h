#pragma once

// The assembled gateway and its run: the component loops as one group of tasks, readiness
// once the SIP listeners are bound, and the shut-down in its fixed order and budgets.
//
// The components are held through the narrow views below, of exactly the calls serve makes;
// the assembly fills each from the real component (a field left empty is skipped).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async/context.h"
#include "base/async/group.h"
#include "base/error.h"
#include "base/log/log.h"
#include "zuv/clock/clock.h"
#include "zuv/server/admin.h"
#include "zuv/server/config.h"
#include "zuv/server/server.h"
#include "zuv/telemetry/health.h"
#include "zuv/telemetry/registry.h"

namespace zuv::server {

// The SIP core's listeners: Start serves until ctx ends (no error) or a listener fails.
class SIPListeners {
 public:
  virtual ~SIPListeners() = default;
  virtual boost::asio::awaitable<base::Error> Start(base::Context ctx) = 0;
};

// A component loop (Refresher, Registry, Purger, Keepalive, Leaser, Trimmer, EventWriter):
// Run returns once ctx ends.
class LoopRunner {
 public:
  virtual ~LoopRunner() = default;
  virtual boost::asio::awaitable<void> Run(base::Context ctx) = 0;
};

// A component stopped at shut-down (Router, Registrar, Dispatcher).
class Stopper {
 public:
  virtual ~Stopper() = default;
  virtual boost::asio::awaitable<base::Error> Stop(base::Context ctx) = 0;
};

// One step of the shut-down: its name (the log's component) and its stop function.
struct ShutdownStep {
  std::string name;
  std::function<boost::asio::awaitable<base::Error>(base::Context)> stop;
};

struct AssembledGateway {
  Config cfg;
  std::shared_ptr<clock::Clock> clk;
  base::log::Logger logger;
  std::shared_ptr<telemetry::Health> health;
  std::shared_ptr<SIPListeners> core;
  base::Event listening;  // fired once every SIP listener is bound
  std::shared_ptr<Stopper> rt;
  std::shared_ptr<Stopper> reg;
  ReloadQueue reload;  // may be empty
  std::function<void()> reloadCert;
  std::shared_ptr<Stopper> disp;
  std::shared_ptr<LoopRunner> refresher;
  std::shared_ptr<LoopRunner> leaser;
  std::shared_ptr<LoopRunner> purger;
  std::shared_ptr<LoopRunner> fed;
  std::shared_ptr<LoopRunner> keepalive;
  std::shared_ptr<LoopRunner> trimmer;  // none when push events are kept for ever
  std::shared_ptr<LoopRunner> tables;   // the debug line of table sizes; none unless debug
  std::shared_ptr<LoopRunner> events;
  std::shared_ptr<AdminServer> admin;
  std::shared_ptr<telemetry::Registry> registry;  // what /metrics shows
  std::shared_ptr<AdminListener> adminListener;
  // What the components above refer to and must outlive them (vault, store, API, ...).
  std::vector<std::shared_ptr<const void>> owned;

  // The budgets of the shut-down and of readiness.
  std::chrono::nanoseconds readyWithin = std::chrono::seconds(5);
  std::chrono::nanoseconds sipStopBudget = std::chrono::seconds(10);
  std::chrono::nanoseconds adminStopBudget = std::chrono::seconds(5);
  // How often the wait for an overrun stop says what it still waits for.
  std::chrono::nanoseconds stillWaitingEvery = std::chrono::seconds(1);

  // Runs until ctx ends (no error) or a task fails (its error); the shut-down runs in full
  // either way.
  boost::asio::awaitable<base::Error> serve(base::Context ctx);

  void runLoops(base::TaskGroup& g);
  boost::asio::awaitable<base::Error> awaitReady(base::Context ctx);
  boost::asio::awaitable<void> shutdown(base::Context ctx, base::CancelFunc& cancelSIP);
  // "router", "registrar", "push", for the components that exist.
  std::vector<ShutdownStep> sipSteps();
  // The steps whose stop ended on its budget: their tasks may still run, so serve waits for
  // them (stopping them again without a deadline) before the store and the core are closed.
  std::vector<ShutdownStep> overran;
  // Stops an overrun step again without a deadline, logging "shutdown still waiting" with
  // the component once a second until it has ended.
  boost::asio::awaitable<void> awaitOverrun(const ShutdownStep& step);
};

}  // namespace zuv::server
