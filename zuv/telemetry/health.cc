#include "zuv/telemetry/health.h"

#include <boost/asio/this_coro.hpp>

#include "base/async/chan.h"
#include "base/async/spawn.h"
#include "base/sync.h"

namespace zuv::telemetry {

namespace {

using namespace std::chrono_literals;

// Runs of one check's function at once, across the probes that overlap: a check that ignores
// its context and never returns is not started again past this many.
constexpr int kMaxRuns = 8;

struct CheckResult {
  size_t i;
  base::Error err;
};

}  // namespace

struct Health::Check {
  std::string name;
  CheckFunc fn;
  std::atomic<int> running{0};  // runs started and not yet returned
};

Health::Health(std::shared_ptr<clock::Clock> clk) : clock_(std::move(clk)) {}

std::shared_ptr<Health> NewHealth(std::shared_ptr<clock::Clock> clk) {
  return std::make_shared<Health>(std::move(clk));
}

void Health::AddCheck(std::string name, CheckFunc fn) {
  auto c = std::make_shared<Check>();
  c->name = std::move(name);
  c->fn = std::move(fn);
  base::MutexLock lock(mu_);
  checks_.push_back(std::move(c));
}

HTTPResponse writeText(int status, std::string body) {
  return HTTPResponse{status, "text/plain; charset=utf-8", std::move(body)};
}

HTTPResponse Health::Healthz() const { return writeText(200, "ok\n"); }

boost::asio::awaitable<HTTPResponse> Health::Readyz(base::Context ctx) {
  if (!Ready()) co_return writeText(503, "not ready\n");
  std::string failures = co_await runChecks(ctx);
  if (!failures.empty()) co_return writeText(503, std::move(failures));
  co_return writeText(200, "ready\n");
}

boost::asio::awaitable<std::string> Health::runChecks(base::Context ctx) {
  std::vector<std::shared_ptr<Check>> checks;
  {
    base::MutexLock lock(mu_);
    checks = checks_;
  }
  auto [run, cancel] = clock::WithTimeoutCause(ctx, *clock_, 1s, ErrTimedOut);
  // Room for every result, so that delivering never waits; shared with the check tasks,
  // which may deliver after this probe has answered.
  auto results = std::make_shared<base::Chan<CheckResult>>(checks.size());
  std::vector<base::Error> errs(checks.size(), ErrTimedOut);
  base::Executor ex = co_await boost::asio::this_coro::executor;

  size_t expected = 0;
  for (size_t i = 0; i < checks.size(); ++i) {
    if (checks[i]->running.fetch_add(1) >= kMaxRuns) {
      checks[i]->running.fetch_sub(1);
      continue;  // still hung in earlier probes: timed out
    }
    ++expected;
    base::Spawn(ex,
                [](std::shared_ptr<Check> c, base::Context run,
                   std::shared_ptr<base::Chan<CheckResult>> results,
                   size_t i) -> boost::asio::awaitable<void> {
                  base::Error err = co_await c->fn(run);
                  c->running.fetch_sub(1);
                  (void)results->TrySend(CheckResult{i, std::move(err)});
                }(checks[i], run, results, i));
  }

  for (size_t got = 0; got < expected; ++got) {
    auto r = co_await results->Receive(run);
    if (!r) break;  // the limit, or the request's end: the rest keep "timed out"
    errs[r->i] = r->err && run.Err() ? run.Cause() : r->err;
  }

  std::string text;
  for (size_t i = 0; i < checks.size(); ++i) {
    if (!errs[i]) continue;
    text += checks[i]->name;
    text += ": ";
    text += errs[i].Text();
    text += '\n';
  }
  cancel();
  co_return text;
}

}  // namespace zuv::telemetry
