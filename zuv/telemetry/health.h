#pragma once

// The liveness and readiness probes of the admin server. Health holds the ready flag, which
// the assembly sets once the SIP listeners are up and clears first at shut-down, and the named
// readiness checks ("sip", "store", "cert"), which a readiness probe runs at once under one
// time limit of 1 s measured on the Health clock.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/async/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "zuv/clock/clock.h"
#include "zuv/telemetry/metrics.h"

namespace zuv::telemetry {

// The result of a check that did not answer within the limit, and the cause of the limit.
inline const base::Error ErrTimedOut = base::Error::New("timed out");

// A readiness check: no error means healthy. It should return once ctx ends.
using CheckFunc = std::function<boost::asio::awaitable<base::Error>(base::Context ctx)>;

class Health {
 public:
  explicit Health(std::shared_ptr<clock::Clock> clk);
  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  void SetReady(bool ready) { ready_.store(ready, std::memory_order_release); }
  bool Ready() const { return ready_.load(std::memory_order_acquire); }

  // Appends a check; checks are never removed, and a name may repeat.
  void AddCheck(std::string name, CheckFunc fn);

  // GET /healthz: 200 "ok\n".
  HTTPResponse Healthz() const;
  // GET /readyz: 503 "not ready\n" before SetReady(true); else the checks' failures (503) or
  // 200 "ready\n".
  boost::asio::awaitable<HTTPResponse> Readyz(base::Context ctx);

  // Runs every check at once (each in a task of its own) and gives one line per failure, in
  // the order the checks were added: "<name>: <error>\n"; empty when all passed. Every probe
  // runs each check afresh under its own run context; only a check with many runs of
  // earlier probes still hung is not started again, and reports "timed out".
  boost::asio::awaitable<std::string> runChecks(base::Context ctx);

  struct Check;

 private:
  std::shared_ptr<clock::Clock> clock_;
  std::atomic<bool> ready_{false};
  base::Mutex mu_;
  std::vector<std::shared_ptr<Check>> checks_ GUARDED_BY(mu_);
};

std::shared_ptr<Health> NewHealth(std::shared_ptr<clock::Clock> clk);

// A plain-text answer: Content-Type "text/plain; charset=utf-8".
HTTPResponse writeText(int status, std::string body);

}  // namespace zuv::telemetry
