// The gateway's run: the group of tasks, readiness and the ordered shut-down.

#include <boost/asio/this_coro.hpp>

#include "base/duration.h"
#include "base/fmt.h"
#include "zuv/server/gateway.h"

namespace zuv::server {

namespace asio = boost::asio;

namespace {

using Awaitable = asio::awaitable<base::Error>;

// Gets a context of its own rather than the group's, so events written while the other parts stop
// are still taken.
Awaitable eventsTask(std::shared_ptr<LoopRunner> events, base::Context ctx) {
  co_await events->Run(ctx);
  co_return base::Error();
}

// Ends sipCtx whenever Start returns, with or without an error. cancel points into serve's frame,
// which stays alive because serve waits for the group.
Awaitable sipTask(std::shared_ptr<SIPListeners> core, base::Context ctx, base::CancelFunc* cancel) {
  base::Error err = co_await core->Start(ctx);
  (*cancel)();
  co_return err;
}

Awaitable loopTask(std::shared_ptr<LoopRunner> r, base::Context ctx) {
  co_await r->Run(ctx);
  co_return base::Error();
}

// Runs r once the SIP listeners are bound; never when ctx ends first.
Awaitable afterListeningTask(std::shared_ptr<LoopRunner> r, base::Event listening,
                             base::Context ctx) {
  if (co_await listening.Wait(ctx)) co_return base::Error();
  // The wait can succeed although ctx has ended too, if the event was set as well. Without this
  // check the loop would start during the shut-down.
  if (ctx.Err()) co_return base::Error();
  co_await r->Run(ctx);
  co_return base::Error();
}

// Reloads once for each value and ends without error when ctx ends. A value is taken even if no
// reload function is set, so the queue does not fill up.
Awaitable reloadTask(ReloadQueue q, std::function<void()> reload, base::Context ctx) {
  while (true) {
    auto v = co_await q->Receive(ctx);
    if (!v) co_return base::Error();
    if (reload) reload();
  }
}

// Takes no context: Serve ends through the Shutdown call in shutdown, or by failing, which ends
// the whole run.
Awaitable adminTask(std::shared_ptr<AdminServer> admin, std::shared_ptr<AdminListener> l) {
  base::Error err = co_await admin->Serve(l);
  if (err) co_return base::Errorf("server: admin: %w", err);
  co_return base::Error();
}

}  // namespace

// The order here is the order of stopping. Each step holds its own reference to the component, so
// it can be called a second time from awaitOverrun.
std::vector<ShutdownStep> AssembledGateway::sipSteps() {
  std::vector<ShutdownStep> steps;
  auto add = [&](std::string name, const std::shared_ptr<Stopper>& s) {
    if (!s) return;
    steps.push_back({std::move(name), [s](base::Context ctx) { return s->Stop(ctx); }});
  };
  add("router", rt);
  add("registrar", reg);
  add("push", disp);
  return steps;
}

// These loops get the group's context, so they end as soon as the shut-down begins, alongside the
// ordered steps. Components that are not set are skipped.
void AssembledGateway::runLoops(base::TaskGroup& g) {
  const base::Context& ctx = g.ctx();
  if (refresher) g.Go(loopTask(refresher, ctx));
  if (fed) g.Go(loopTask(fed, ctx));
  if (purger) g.Go(loopTask(purger, ctx));
  if (keepalive) g.Go(afterListeningTask(keepalive, listening, ctx));
  if (leaser) g.Go(afterListeningTask(leaser, listening, ctx));
  if (reload) g.Go(reloadTask(reload, reloadCert, ctx));
  if (trimmer) g.Go(loopTask(trimmer, ctx));
  if (tables) g.Go(loopTask(tables, ctx));
}

asio::awaitable<base::Error> AssembledGateway::awaitReady(base::Context ctx) {
  auto timer = clk->NewTimer(readyWithin);
  // The combined context ends on either event, so this wakes for the timer, the bound listeners or
  // the end of ctx, whichever is first.
  auto fired = co_await timer->C().Receive(base::AnyOf(ctx, listening));
  timer->Stop();
  // The timer may fire just as the listeners become bound; in that case they count as started.
  if (fired && !listening.IsSet()) {
    co_return base::Errorf("server: SIP listeners did not start within %v",
                           base::FormatDuration(readyWithin));
  }
  // If ctx ended, the cause is reported elsewhere, so this adds no error and readiness stays off.
  if (!listening.IsSet() || ctx.Err()) co_return base::Error();
  health->SetReady(true);
  logger.Info("zuv ready", {base::log::String("app_listen", cfg.AppListen),
                            base::log::String("app_wss_listen", cfg.AppWSSListen),
                            base::log::String("upstream_listen", cfg.UpstreamListen),
                            base::log::String("admin_listen", cfg.AdminListen)});
  co_return base::Error();
}

asio::awaitable<void> AssembledGateway::shutdown(base::Context, base::CancelFunc& cancelSIP) {
  health->SetReady(false);
  {
    // ctx has already ended by now, so the budget starts from an empty context. The three steps
    // share it: if the router uses it all, the registrar and push are still asked to stop, but
    // with an ended context.
    auto [budget, cancel] = clock::WithTimeout(base::Context(), *clk, sipStopBudget);
    for (auto& step : sipSteps()) {
      if (base::Error err = co_await step.stop(budget)) {
        logger.Warn("shutdown", {base::log::String("component", step.name), base::log::Err(err)});
        // Any error, not just a timeout, puts the step on the list that serve waits for again.
        overran.push_back(step);
      }
    }
  }
  cancelSIP();
  if (admin) {
    // A budget of its own, so slow SIP steps take no time from the admin server.
    auto [budget, cancel] = clock::WithTimeout(base::Context(), *clk, adminStopBudget);
    if (base::Error err = co_await admin->Shutdown(budget)) {
      logger.Warn("shutdown", {base::log::String("component", "admin"), base::log::Err(err)});
    }
  }
}

namespace {

// Logs once a second, until ctx ends, that the stop of component has not ended.
asio::awaitable<void> stillWaiting(base::Context ctx, std::shared_ptr<clock::Clock> clk,
                                   base::log::Logger logger, std::string component,
                                   std::chrono::nanoseconds every) {
  // Counts from the end of the shut-down tasks, not from the first stop call, so the time already
  // spent in the budget is not included.
  auto began = clk->Now();
  for (;;) {
    auto timer = clk->NewTimer(every);
    auto fired = co_await timer->C().Receive(ctx);
    timer->Stop();
    if (!fired) co_return;
    logger.Warn("shutdown still waiting",
                {base::log::String("component", component),
                 base::log::Duration("waited", clock::Since(*clk, began))});
  }
}

}  // namespace

// Calls the step's stop a second time, so every Stopper must accept that and return once its tasks
// have ended.
asio::awaitable<void> AssembledGateway::awaitOverrun(const ShutdownStep& step) {
  auto ex = co_await asio::this_coro::executor;
  // Without a deadline the stop may wait for ever on a stuck call or push: the operator sees
  // which component holds the process.
  base::TaskScope scope;
  scope.Spawn(ex, stillWaiting(scope.ctx(), clk, logger, step.name, stillWaitingEvery));
  (void)co_await step.stop(base::Context());
  scope.Close();
  (void)co_await scope.Wait();
}

namespace {

// Sets ready on failure too, because shutdownTask waits for it and would otherwise hang.
Awaitable readyTask(AssembledGateway* gw, base::Context ctx, base::Event ready) {
  base::Error err = co_await gw->awaitReady(ctx);
  ready.Set();
  co_return err;
}

// Waits for the group's context to end, then for readyTask, so that SetReady(true) cannot follow
// the SetReady(false) in shutdown. Both waits use an empty context, as ctx itself would cut the
// second one short.
Awaitable shutdownTask(AssembledGateway* gw, base::Context ctx, base::Event ready,
                       base::CancelFunc* cancelSIP, base::CancelFunc* cancelEvents) {
  (void)co_await ctx.Done().Wait(base::Context());
  (void)co_await ready.Wait(base::Context());
  co_await gw->shutdown(ctx, *cancelSIP);
  (*cancelEvents)();
  co_return base::Error();
}

}  // namespace

asio::awaitable<base::Error> AssembledGateway::serve(base::Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  base::TaskGroup g(ex, ctx);
  // Only the shut-down ends these two: the listeners and the event writer outlive the group.
  auto [eventsCtx, cancelEvents] = base::WithCancel(base::WithoutCancel(ctx));
  auto [sipCtx, cancelSIP] = base::WithCancel(base::WithoutCancel(ctx));
  base::Event ready;

  if (events) g.Go(eventsTask(events, eventsCtx));
  if (core) {
    g.Go(sipTask(core, sipCtx, &cancelSIP));
  } else {
    // Without a core nothing else sets the event, and awaitReady would run into its time limit.
    listening.Set();
  }
  runLoops(g);
  if (admin && adminListener) g.Go(adminTask(admin, adminListener));
  g.Go(readyTask(this, g.ctx(), ready));
  g.Go(shutdownTask(this, g.ctx(), ready, &cancelSIP, &cancelEvents));

  base::Error err = co_await g.Wait();
  cancelSIP();
  cancelEvents();
  // Comes before the error check, so a failed run also waits: once serve returns, Run closes the
  // core and the store that these tasks may still use.
  for (auto& step : overran) co_await awaitOverrun(step);
  if (err) co_return err;
  logger.Info("zuv stopped");
  co_return base::Error();
}

}  // namespace zuv::server
