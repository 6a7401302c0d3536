/*
 * Wakes apps before their registration lapses and clears out passthrough bindings that have
 * already lapsed. Run repeats ScanOnce, which removes expired bindings, filters the due ones by
 * their app's setting, claims them and hands them to a bounded set of worker coroutines. A worker
 * sends one push at a time and files the outcome as a retry or a recorded refresh time, which the
 * next scan's claim reads. retries_ and inFlight_ are shared under mu_, which is not held across a
 * co_await. A claimed key has to be released again, by refresh or by the scan itself.
 */
#include "zuv/registrar/refresh.h"

#include <boost/asio/this_coro.hpp>

#include "base/async/chan.h"
#include "base/async/group.h"
#include "base/async/panic.h"
#include "base/async/spawn.h"
#include "base/fmt.h"

namespace zuv::registrar {

namespace log = base::log;
using boost::asio::awaitable;

model::Time registrationEnd(const model::Binding& b) {
  return b.Managed ? b.AppExpires : b.UpstreamExpires;
}

clock::Duration refreshLead(const model::Binding& b) {
  clock::Duration platform = b.Platform == model::Platform::kAndroid ? std::chrono::seconds(600)
                                                                     : std::chrono::seconds(120);
  // Half the lifetime keeps a short registration from being pushed right after it began. On iOS
  // 120 s gives a lead of 60 s, while 3600 s gives 1800 s, which the platform limit cuts to 120 s.
  clock::Duration half = (registrationEnd(b) - b.LastRegisterAt) / 2;
  return std::min(half, platform);
}

Refresher::Refresher(std::shared_ptr<RefreshTarget> reg, std::shared_ptr<PushSender> push,
                     std::shared_ptr<clock::Clock> clk, base::log::Logger log, int workers,
                     telemetry::Metrics metrics)
    : reg_(std::move(reg)),
      push_(std::move(push)),
      clock_(std::move(clk)),
      log_(std::move(log)),
      workers_(workers),
      metrics_(std::move(metrics)) {}

base::Result<std::shared_ptr<Refresher>> NewRefresher(std::shared_ptr<RefreshTarget> reg,
                                                      std::shared_ptr<PushSender> push,
                                                      std::shared_ptr<clock::Clock> clk,
                                                      std::optional<base::log::Logger> log,
                                                      int workers, telemetry::Metrics metrics) {
  // With 0 workers nobody would receive from the scan's queue; a negative count, cast to size_t in
  // ScanOnce, would become huge and lift the limit.
  if (workers <= 0) {
    return base::Unexpected(base::Error::New("registrar: the refresh workers are required"));
  }
  return std::make_shared<Refresher>(std::move(reg), std::move(push), std::move(clk),
                                     log ? *log : log::Default(), workers, std::move(metrics));
}

awaitable<void> Refresher::Run(base::Context ctx) {
  for (;;) {
    if (co_await clock::Sleep(ctx, *clock_, kInterval)) co_return;
    std::exception_ptr failed;
    // A scan that throws is logged and counted, then the loop sleeps again, so one bad scan does
    // not end the refreshes.
    try {
      co_await ScanOnce(ctx);
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      auto bindings = reg_->all();
      log_.Error("refresh scan panic",
                 {log::String("panic", push::RedactTokens(base::ExceptionText(failed), bindings)),
                  log::String("stack", base::ExceptionStack(failed))});
      metrics_.CountPanic();
    }
  }
}

awaitable<bool> Refresher::refreshOn(base::Context ctx, const model::Binding& b,
                                     AppSettings& apps) {
  // No app setting applies to a passthrough binding or to one without an app ID, so both stay
  // without a lookup.
  if (!b.Managed || b.AppID.empty()) co_return true;
  auto it = apps.find(b.AppID);
  if (it == apps.end()) {
    const bool def = reg_->refreshPushDefault();
    auto [actx, cancel] = clock::WithTimeout(ctx, *clock_, std::chrono::seconds(5));
    auto app = co_await reg_->app(actx, b.AppID);
    // An app that can't be loaded gets the default, and that answer is kept too, so the lookup is
    // not repeated within this scan.
    it = apps.emplace(b.AppID, app ? app->ManagedRefreshPushOr(def) : def).first;
  }
  co_return it->second;
}

awaitable<std::vector<model::Binding>> Refresher::refreshable(base::Context ctx,
                                                              std::vector<model::Binding> due,
                                                              AppSettings& apps) {
  std::vector<model::Binding> out;
  for (auto& b : due) {
    if (co_await refreshOn(ctx, b, apps)) out.push_back(std::move(b));
  }
  co_return out;
}

awaitable<std::set<std::string>> Refresher::staleRetries(base::Context ctx, AppSettings& apps) {
  std::vector<std::pair<std::string, model::Time>> pending;
  {
    // The retries are copied out because refreshOn below suspends, and the mutex must not be held
    // meanwhile.
    base::MutexLock lk(mu_);
    for (const auto& [k, r] : retries_) pending.emplace_back(k, r.registered);
  }
  std::set<std::string> stale;
  for (auto& [k, registered] : pending) {
    auto cur = reg_->get(k);
    if (!cur || cur->LastRegisterAt != registered || !co_await refreshOn(ctx, *cur, apps)) {
      stale.insert(std::move(k));
    }
  }
  co_return stale;
}

std::vector<model::Binding> Refresher::claimDue(const std::vector<model::Binding>& candidates,
                                                const std::set<std::string>& stale,
                                                const clock::Time& now) {
  // Checking and inserting into inFlight_ under one lock keeps two overlapping scans from claiming
  // the same binding.
  base::MutexLock lk(mu_);
  // Stale retries go first; otherwise a retry left from the old registration could delay the push
  // of the new one.
  for (const auto& k : stale) retries_.erase(k);
  const model::Time wall = now.Wall();
  std::vector<model::Binding> claimed;
  for (const auto& b : candidates) {
    model::Time end = registrationEnd(b);
    // A refresh time at or after the last registration means this registration has had its push. A
    // later registration makes the old time count for nothing.
    bool refreshed = b.RefreshPushAt != model::Time{} && b.RefreshPushAt >= b.LastRegisterAt;
    auto r = retries_.find(b.Key);
    // The window includes its start and excludes its end: Android with 3600 s is due from 3000 s
    // until just before 3600 s. A retry whose time equals now is due as well.
    if (inFlight_.contains(b.Key) || wall >= end || b.Provider == model::Provider::kNone ||
        !b.DeadReason.empty() || b.Platform == model::Platform::kWeb ||
        wall < end - refreshLead(b) || refreshed || (r != retries_.end() && r->second.at > now)) {
      continue;
    }
    inFlight_.insert(b.Key);
    claimed.push_back(b);
  }
  return claimed;
}

void Refresher::release(const std::string& key) {
  base::MutexLock lk(mu_);
  inFlight_.erase(key);
}

void Refresher::retryAt(const model::Binding& b, const clock::Time& at) {
  base::MutexLock lk(mu_);
  // Keeping the registration time of the pushed copy lets staleRetries see that the device has
  // registered since.
  retries_.insert_or_assign(b.Key, Retry{b.LastRegisterAt, at});
}

awaitable<void> Refresher::ScanOnce(base::Context ctx) {
  clock::Time now = clock_->Now();
  const model::Time wall = now.Wall();
  // Only what the cache's due indexes give: the passthrough bindings whose grant has ended,
  // and the bindings whose refresh window has begun. The window of a binding that is not
  // past its registration end began less than the longest lead (600 s) ago, so older
  // windows need not be read. Both come in key order, as a copy of every binding would.
  auto next = wall + model::Time::duration(1);
  // next lies one tick past wall, so a window that begins exactly now is still found; claimDue
  // checks the exact bounds again.
  std::vector<model::Binding> due = reg_->refreshDue(wall - kLongestLead, next);

  for (const auto& b : reg_->expiring(next)) {
    auto r = co_await reg_->removeIfExpired(ctx, b, wall);
    if (r.err) {
      log_.Error("remove expired binding", {log::String("binding", b.Key), log::Err(r.err)});
    } else if (r.removed) {
      log_.Info("binding expired", {log::String("binding", b.Key), log::String("aor", b.AOR)});
    }
  }

  AppSettings apps;
  auto candidates = co_await refreshable(ctx, std::move(due), apps);
  auto stale = co_await staleRetries(ctx, apps);
  auto claimed = claimDue(candidates, stale, now);
  if (claimed.empty()) co_return;

  // With no buffer, a binding leaves the loop below only when a worker takes it, so none is left
  // lying in the queue.
  base::Chan<model::Binding> queue(0);
  base::WaitGroup wg;
  size_t n = std::min(size_t(workers_), claimed.size());
  auto ex = co_await boost::asio::this_coro::executor;
  auto worker = [this, &queue, &wg](base::Context ctx) -> awaitable<void> {
    for (;;) {
      // Workers ignore ctx here and stop when the queue is closed; push itself checks ctx.
      auto b = co_await queue.Receive(base::Background());
      if (!b) break;
      co_await refresh(ctx, std::move(*b));
    }
    wg.Done();
  };
  wg.Add(long(n));
  for (size_t i = 0; i < n; ++i) base::Spawn(base::NewStrand(ex), worker(ctx));
  for (auto& b : claimed) {
    // The key is copied first because b is moved into Send, and a binding that no worker took must
    // still be released.
    std::string key = b.Key;
    if (ctx.Err() || co_await queue.Send(ctx, std::move(b))) release(key);
  }
  // The wait after this ignores ctx too: the workers use queue, wg and the lambda, which live in
  // this coroutine's frame.
  queue.Close();
  (void)co_await wg.Wait(base::Background());
}

awaitable<void> Refresher::refresh(base::Context ctx, model::Binding b) {
  std::exception_ptr failed;
  try {
    co_await push(ctx, b);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    log_.Error(
        "refresh push panic",
        {log::String("binding", b.Key),
         log::String("panic", push::RedactTokens(base::ExceptionText(failed), std::span(&b, 1))),
         log::String("stack", base::ExceptionStack(failed))});
    metrics_.CountPanic();
    // An exception is treated like a retryable failure. The retry is stored before the release, so
    // another scan can't claim the binding in between.
    retryAt(b, clock_->Now() + kRetry);
  }
  release(b.Key);
}

awaitable<void> Refresher::push(base::Context ctx, const model::Binding& b) {
  if (ctx.Err()) co_return;
  push::Event e{.Type = model::EventType::kRefresh, .ToAOR = b.AOR, .Expires = registrationEnd(b)};
  push::Result r;
  {
    auto [pctx, cancel] = clock::WithTimeout(ctx, *clock_, kPushTimeout);
    r = co_await push_->Send(pctx, b, e);
  }
  // If the scan's context ended during the send, the result is dropped: neither a retry nor a
  // refresh time is stored.
  if (ctx.Err()) co_return;
  clock::Time now = clock_->Now();
  if (r.Retryable()) {
    retryAt(b, now + kRetry);
    co_return;
  }
  {
    base::MutexLock lk(mu_);
    retries_.erase(b.Key);
  }
  if (r.TokenDead()) co_await reg_->MarkDead(ctx, b, r);
  // Reached for success and for final refusals alike, so a refused push is not repeated for the
  // same registration.
  if (base::Error err = co_await reg_->recordRefresh(ctx, b, now.Wall())) {
    log_.Error("update refresh time", {log::String("binding", b.Key), log::Err(err)});
  }
}

}  // namespace zuv::registrar
