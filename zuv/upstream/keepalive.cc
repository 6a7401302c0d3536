/*
 * Runs a loop of scans, each of which refreshes the list of watched upstreams when it is due,
 * claims those whose probe time has come, probes them concurrently and records the results. The
 * state per upstream lives in state_ under mu_, which is released before each co_await and taken
 * again afterwards. One time is read at the start of a scan and used for both listing and
 * claiming, so an upstream that was just added is probed in the same scan.
 */
#include "zuv/upstream/keepalive.h"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <unordered_set>

#include "base/async/group.h"
#include "base/async/spawn.h"
#include "base/fmt.h"
#include "base/sync.h"
#include "lumek/sip/transaction.h"
#include "zuv/sipcore/sipcore.h"
#include "zuv/upstream/internal.h"
#include "zuv/upstream/upstream.h"

namespace zuv::upstream {

namespace sip = lumek::sip;
using namespace std::chrono_literals;

namespace {

constexpr clock::Duration scanEvery = 1s;
constexpr clock::Duration listEvery = 30s;
constexpr int missesDown = 3;
// Also bounds a scan with this probe, since a scan waits for all its probes. An upstream with a 1
// s interval is probed about every 6 s while a silent one holds up each scan: 5 s of waiting, then
// the 1 s beat.
constexpr clock::Duration probeLimit = 5s;

std::vector<base::log::Attr> upstreamAttrs(const model::Upstream& up) {
  return {base::log::String("upstream", up.ID), base::log::String("host", up.Host),
          base::log::Int("port", up.Port)};
}

boost::asio::awaitable<base::Error> optionsProbe(std::shared_ptr<clock::Clock> clk,
                                                 std::shared_ptr<Core> core, base::Context parent,
                                                 model::Upstream up) {
  auto [ctx, cancel] = clock::WithTimeout(parent, *clk, probeLimit);
  sip::Uri target;
  target.Scheme = "sip";
  target.Host = model::URIHost(up.Host);
  target.Port = static_cast<int>(up.Port);
  if (up.Transport == model::Transport::kTCP) target.UriParams.Add("transport", "tcp");
  sip::Uri from;
  from.Scheme = "sip";
  from.User = "zuv";
  from.Host = core->Hostname();
  auto req = sipcore::NewOwnRequest(sip::OPTIONS, target, from, target);
  FinalAnswer got = co_await exchange(ctx, *core, req, up);
  if (got.relayErr) co_return base::Errorf("upstream: send options: %w", got.relayErr);
  if (got.ctxErr) co_return base::Errorf("upstream: options: %w", got.ctxErr);
  if (got.ended) {
    // A clean end carries no useful cause, so it is reported as a missing response; other errors,
    // such as a time-out, are wrapped and kept.
    if (!got.txErr || base::Is(got.txErr, sip::ErrTransactionTerminated)) {
      co_return base::Error::New("upstream: options: no response");
    }
    co_return base::Errorf("upstream: options: %w", got.txErr);
  }
  co_return base::Error();
}

}  // namespace

Keepalive::Keepalive(KeepaliveOptions o) : o_(std::move(o)) {
  if (!o_.Logger.handler()) o_.Logger = base::log::Default();
}

std::shared_ptr<Keepalive> NewKeepalive(KeepaliveOptions o) {
  return std::make_shared<Keepalive>(std::move(o));
}

ProbeFunc OptionsProbe(std::shared_ptr<clock::Clock> clk, std::shared_ptr<Core> core) {
  return [clk = std::move(clk), core = std::move(core)](base::Context ctx, model::Upstream up) {
    // The coroutine takes its arguments by value, so a probe under way keeps the clock and the
    // core alive by itself.
    return optionsProbe(clk, core, std::move(ctx), std::move(up));
  };
}

boost::asio::awaitable<void> Keepalive::Run(base::Context ctx) {
  co_await scanOnce(ctx);
  while (!ctx.Err()) {
    auto t = o_.Clock->NewTimer(scanEvery);
    auto fired = co_await t->C().Receive(ctx);
    if (!fired) {
      t->Stop();
      co_return;
    }
    co_await scanOnce(ctx);
  }
}

boost::asio::awaitable<void> Keepalive::scanOnce(base::Context ctx) {
  const clock::Time now = o_.Clock->Now();
  co_await reload(ctx, now);
  auto due = claimDue(now);
  if (due.empty()) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  base::TaskScope probes(ctx);
  for (auto& up : due) {
    // The lambda captures nothing and gets all it needs as parameters: those are copied into the
    // coroutine's frame, while captures would die with the temporary lambda.
    probes.Spawn(
        base::NewStrand(ex),
        [](Keepalive* self, base::Context ctx, model::Upstream up) -> boost::asio::awaitable<void> {
          base::Error err = co_await self->o_.Probe(ctx, up);
          // A probe that the shut-down cut short says nothing of the upstream: no miss.
          if (err && ctx.Err()) co_return;
          self->record(up, err);
        }(this, probes.ctx(), std::move(up)));
  }
  (void)co_await probes.Wait();
}

boost::asio::awaitable<void> Keepalive::reload(base::Context ctx, clock::Time now) {
  {
    base::MutexLock lk(mu_);
    // listed_ moves only when a listing succeeds, so after a failure the next scan tries again
    // instead of waiting 30 s. Probing goes on with the upstreams already known.
    if (listed_ && now - *listed_ < listEvery) co_return;
  }
  auto list = co_await o_.List(ctx);
  if (!list) {
    if (!ctx.Err())
      o_.Logger.Warn("keepalive upstreams not listed", {base::log::Err(list.error())});
    co_return;
  }
  std::vector<std::string> forgotten;
  {
    base::MutexLock lk(mu_);
    listed_ = now;
    std::unordered_set<std::string> watched;
    for (auto& up : *list) {
      if (up.KeepaliveSeconds <= 0) continue;
      watched.insert(up.ID);
      // An upstream already known keeps its next probe time and its misses and only gets its new
      // settings. A new one is due at once. The ID is used before up is moved from.
      auto [it, made] = state_.try_emplace(up.ID);
      if (made) it->second.next = now;
      it->second.up = std::move(up);
    }
    for (auto it = state_.begin(); it != state_.end();) {
      if (watched.contains(it->first)) {
        ++it;
      } else {
        forgotten.push_back(it->first);
        it = state_.erase(it);
      }
    }
  }
  for (const auto& id : forgotten) o_.Metrics.ForgetUpstream(id);
}

std::vector<model::Upstream> Keepalive::claimDue(clock::Time now) {
  base::MutexLock lk(mu_);
  std::vector<model::Upstream> due;
  for (auto& [id, st] : state_) {
    if (st.next > now) continue;
    // The next time counts from this scan, not from the missed due time, so a late scan causes no
    // burst of catch-up probes. With an interval of 10 s, a probe due at 10 but claimed at 12 is
    // next due at 22.
    st.next = now + std::chrono::seconds(st.up.KeepaliveSeconds);
    due.push_back(st.up);
  }
  return due;
}

void Keepalive::record(const model::Upstream& up, const base::Error& err) {
  base::MutexLock lk(mu_);
  auto it = state_.find(up.ID);
  // A result for an upstream no longer watched is dropped, so it brings back neither state nor
  // series.
  if (it == state_.end()) return;
  ProbeState& st = it->second;
  if (err) {
    o_.Metrics.CountKeepaliveFailure(up.ID);
    ++st.missed;
    // The down flag makes the gauge change and the warning happen once per outage; later misses
    // still raise the counter and missed.
    if (st.missed >= missesDown && !st.down) {
      st.known = true;
      st.down = true;
      o_.Metrics.SetUpstreamUp(up.ID, false);
      auto attrs = upstreamAttrs(st.up);
      attrs.push_back(base::log::Int("missed", st.missed));
      attrs.push_back(base::log::Err(err));
      o_.Logger.Warn("upstream unreachable", attrs);
    }
    return;
  }
  if (st.down) o_.Logger.Info("upstream reachable", upstreamAttrs(st.up));
  // known stays false until the gauge is first set, so the first answer publishes 1 without a log
  // line and steady answers touch the gauge no more.
  if (st.down || !st.known) o_.Metrics.SetUpstreamUp(up.ID, true);
  st.missed = 0;
  st.known = true;
  st.down = false;
}

}  // namespace zuv::upstream
