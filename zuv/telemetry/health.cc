#include "zuv/telemetry/health.h"

#include <boost/asio/this_coro.hpp>

#include "base/async/chan.h"
#include "base/async/spawn.h"

namespace zuv::telemetry {

namespace {

using namespace std::chrono_literals;

// One run of a check's function, shared by the probes that overlap it.
struct flight {
  base::Context runCtx;  // the run context of the probe that started it
  base::Event done;
  base::Error err;  // written before done is set
};

struct checkResult {
  size_t i;
  base::Error err;
};

}  // namespace

struct Health::check {
  std::string name;
  CheckFunc fn;
  std::shared_ptr<flight> current;  // under Health::mu_
};

Health::Health(std::shared_ptr<clock::Clock> clk) : clock_(std::move(clk)) {}

std::shared_ptr<Health> NewHealth(std::shared_ptr<clock::Clock> clk) {
  return std::make_shared<Health>(std::move(clk));
}

void Health::AddCheck(std::string name, CheckFunc fn) {
  auto c = std::make_shared<check>();
  c->name = std::move(name);
  c->fn = std::move(fn);
  std::lock_guard lock(mu_);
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
  std::vector<std::shared_ptr<check>> checks;
  {
    std::lock_guard lock(mu_);
    checks = checks_;
  }
  auto [run, cancel] = clock::WithTimeoutCause(ctx, *clock_, 1s, ErrTimedOut);
  // Room for every result, so that delivering never waits.
  base::Chan<checkResult> results(checks.size());
  std::vector<base::Error> errs(checks.size(), ErrTimedOut);
  base::Executor ex = co_await boost::asio::this_coro::executor;

  std::vector<base::Registration> waits;  // destroyed before results
  size_t expected = 0;
  for (size_t i = 0; i < checks.size(); ++i) {
    std::shared_ptr<flight> f;
    bool start = false;
    {
      std::lock_guard lock(mu_);
      f = checks[i]->current;
      if (f && !f->done.IsSet() && f->runCtx.Err()) continue;  // still hung: timed out
      if (!f || f->done.IsSet()) {
        f = std::make_shared<flight>();
        f->runCtx = run;
        checks[i]->current = f;
        start = true;
      }
    }
    if (start) {
      base::Spawn(ex, [](CheckFunc fn, std::shared_ptr<flight> f) -> boost::asio::awaitable<void> {
        base::Error err = co_await fn(f->runCtx);
        f->err = std::move(err);
        f->done.Set();
      }(checks[i]->fn, f));
    }
    ++expected;
    waits.push_back(f->done.signal().OnSet([&results, i, f] {
      (void)results.TrySend(checkResult{i, f->err});
    }));
  }

  for (size_t got = 0; got < expected; ++got) {
    auto r = co_await results.Receive(run);
    if (!r) break;  // the limit, or the request's end: the rest keep "timed out"
    errs[r->i] = r->err && run.Err() ? run.Cause() : r->err;
  }
  waits.clear();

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
