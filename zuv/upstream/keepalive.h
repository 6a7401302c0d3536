#pragma once

// Watches upstreams with SIP OPTIONS: every upstream whose KeepaliveSeconds is above 0 is
// probed at that interval; three missed answers in a row mark it down (zuv_upstream_up 0 and
// a warning), the next answer marks it up again.
//
//   auto ka = upstream::NewKeepalive({.List = list, .Clock = clk, .Metrics = m,
//                                     .Probe = upstream::OptionsProbe(clk, core)});
//   co_await ka->Run(ctx);  // until ctx ends

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/async/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "base/sync.h"
#include "zuv/clock/clock.h"
#include "zuv/model/model.h"
#include "zuv/telemetry/metrics.h"
#include "zuv/upstream/core.h"

namespace zuv::sipcore {
class Core;
}

namespace zuv::upstream {

// One probe of one upstream; no error means it answered.
using ProbeFunc =
    std::function<boost::asio::awaitable<base::Error>(base::Context, model::Upstream)>;

struct KeepaliveOptions {
  // Every upstream of every tenant.
  std::function<boost::asio::awaitable<base::Result<std::vector<model::Upstream>>>(base::Context)>
      List;
  std::shared_ptr<clock::Clock> Clock;
  base::log::Logger Logger;  // empty: the default logger
  telemetry::Metrics Metrics;
  ProbeFunc Probe;
};

class Keepalive {
 public:
  explicit Keepalive(KeepaliveOptions o);
  Keepalive(const Keepalive&) = delete;
  Keepalive& operator=(const Keepalive&) = delete;

  // Scans at once, then 1 s after each scan has finished, until ctx ends; a scan waits for
  // all of its probes. Returns once ctx has ended and the probes have returned.
  boost::asio::awaitable<void> Run(base::Context ctx);

 private:
  struct ProbeState {
    model::Upstream up;
    clock::Time next;
    int missed = 0;
    bool known = false;
    bool down = false;
  };

  boost::asio::awaitable<void> scanOnce(base::Context ctx);
  boost::asio::awaitable<void> reload(base::Context ctx, clock::Time now);
  std::vector<model::Upstream> claimDue(clock::Time now);
  void record(const model::Upstream& up, const base::Error& err);

  KeepaliveOptions o_;
  base::Mutex mu_;
  std::unordered_map<std::string, ProbeState> state_ GUARDED_BY(mu_);
  std::optional<clock::Time> listed_ GUARDED_BY(mu_);  // the last successful listing
};

std::shared_ptr<Keepalive> NewKeepalive(KeepaliveOptions o);

// The probe that sends one OPTIONS to the upstream and waits at most 5 s on clk for a final
// answer; any final answer, whatever its status, counts as alive.
ProbeFunc OptionsProbe(std::shared_ptr<clock::Clock> clk, std::shared_ptr<sipcore::Core> core);
ProbeFunc OptionsProbe(std::shared_ptr<clock::Clock> clk, std::shared_ptr<Core> core);

}  // namespace zuv::upstream
