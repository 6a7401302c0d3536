// Push throughput through the dispatcher: callers keep one provider's queue full, and a
// sender answers every push after a fixed delay. With W workers and a delay D, no more than
// W / D pushes a second can go through; the counter "limit" shows that bound beside the
// measured rate. The store is a file database, the events go through the event writer, and
// the callers are tasks on strands of an io_context with two threads.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "base/async/spawn.h"
#include "zuv/clock/clock.h"
#include "zuv/push/dispatcher.h"
#include "zuv/push/events.h"
#include "zuv/store/sqlite/db.h"

namespace {

using namespace std::chrono_literals;
namespace push = zuv::push;

class delayedSender final : public push::Sender {
 public:
  delayedSender(std::shared_ptr<zuv::clock::Clock> clk, zuv::clock::Duration d)
      : clock_(std::move(clk)), delay_(d) {}
  boost::asio::awaitable<push::Result> Send(base::Context ctx, const push::Credentials&,
                                            const push::Target&, const push::Event&) override {
    if (base::Error err = co_await zuv::clock::Sleep(ctx, *clock_, delay_)) {
      co_return push::Result{.Err = err};
    }
    co_return push::Result{.StatusCode = 200};
  }

 private:
  std::shared_ptr<zuv::clock::Clock> clock_;
  zuv::clock::Duration delay_;
};

class Env {
 public:
  Env(int workers, zuv::clock::Duration delay) : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    clk_ = zuv::clock::NewRealClock(io_.get_executor());
    std::string tmpl = (std::filesystem::temp_directory_path() / "zuv-bench-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    auto db = zuv::store::sqlite::DB::Open((dir_ / "zuv.db").string(), clk_);
    if (!db) throw std::runtime_error(db.error().Text());
    db_ = *db;
    std::array<uint8_t, 32> master{9};
    auto vault = zuv::secrets::NewVault(master);
    writer_ = std::make_shared<push::EventWriter>(db_, clk_, zuv::telemetry::Metrics{},
                                                  base::log::Discard());
    run(1, [&](int) -> boost::asio::awaitable<void> {
      zuv::model::Tenant t{.ID = "t1", .Name = "bench", .DataKey = *vault.NewDataKey("t1")};
      (void)co_await db_->CreateTenantWithAPIKey({}, t, {1, 2, 3});
      zuv::model::App a{.ID = "a1", .TenantID = "t1", .Platform = zuv::model::Platform::kAndroid};
      a.FCMProjectID = "p1";
      a.FCMServiceAccEnc = *vault.Encrypt(
          t.DataKey, std::string_view("{}"),
          zuv::secrets::Label{"t1", "a1", std::string(zuv::secrets::kFieldFCMServiceAccount)});
      (void)co_await db_->CreateApp({}, a);
    });
    base::Spawn(io_.get_executor(), writer_->Run(writerCtx_.ctx),
                [this](std::exception_ptr) { writerDone_.set_value(); });
    auto sender = std::make_shared<delayedSender>(clk_, delay);
    auto d = push::NewDispatcher(io_.get_executor(), db_, vault, clk_, sender, sender, nullptr,
                                 writer_, {}, base::log::Discard(), nullptr, workers, 4096);
    if (!d) throw std::runtime_error(d.error().Text());
    d_ = *d;
  }
  ~Env() {
    run(1, [&](int) -> boost::asio::awaitable<void> { (void)co_await d_->Stop({}); });
    writerCtx_.cancel();
    writerDone_.get_future().wait();
    d_.reset();
    (void)db_->Close();
    work_.reset();
    for (auto& t : threads_) t.join();
    std::filesystem::remove_all(dir_);
  }

  // Runs body(i) for i in [0, tasks) as tasks at once; returns when all have ended.
  template <class Body>
  void run(int tasks, Body body) {
    std::promise<void> done;
    std::atomic<int> left{tasks};
    for (int i = 0; i < tasks; ++i) {
      base::Spawn(base::NewStrand(io_.get_executor()), body(i), [&](std::exception_ptr) {
        if (--left == 0) done.set_value();
      });
    }
    done.get_future().wait();
  }

  std::shared_ptr<push::Dispatcher> d_;

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<zuv::clock::Clock> clk_;
  std::filesystem::path dir_;
  std::shared_ptr<zuv::store::sqlite::DB> db_;
  std::shared_ptr<push::EventWriter> writer_;
  base::ContextWithCancel writerCtx_ = base::WithCancel({});
  std::promise<void> writerDone_;
};

// Each caller sends this many pushes one after the other.
constexpr int kPushesPerCaller = 20;

// Arguments: workers, sender delay in milliseconds. Four callers per worker keep the call lane
// from running dry.
void BM_DispatchDelayed(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  const auto delay = std::chrono::milliseconds(state.range(1));
  Env env(workers, delay);
  const int callers = workers * 4;
  std::atomic<int> failures{0};
  for (auto _ : state) {
    env.run(callers, [&](int i) -> boost::asio::awaitable<void> {
      zuv::model::Binding b{.Key = "b" + std::to_string(i), .TenantID = "t1", .AppID = "a1"};
      b.Platform = zuv::model::Platform::kAndroid;
      b.Provider = zuv::model::Provider::kFCM;
      b.CallToken = "token-" + std::to_string(i);
      for (int n = 0; n < kPushesPerCaller; ++n) {
        push::Result r = co_await env.d_->Send({}, b, {.Type = zuv::model::EventType::kCall});
        if (r.Err) ++failures;
      }
    });
  }
  if (failures > 0) state.SkipWithError("pushes failed");
  state.SetItemsProcessed(state.iterations() * callers * kPushesPerCaller);
  state.counters["limit"] =
      static_cast<double>(workers) / std::chrono::duration<double>(delay).count();
}
BENCHMARK(BM_DispatchDelayed)
    ->Args({8, 10})
    ->Args({32, 10})
    ->Args({64, 5})
    ->Args({256, 5})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
