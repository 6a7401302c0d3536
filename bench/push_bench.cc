// Push throughput through the dispatcher: callers keep one provider's queue full, and a
// sender answers every push after a fixed delay. With W workers and a delay D, no more than
// W / D pushes a second can go through; the counter "limit" shows that bound beside the
// measured rate. The store is a file database, the events go through the event writer, and
// the callers are tasks on strands of an io_context with two threads.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "bench/dispatch_env.h"
#include "zuv/clock/clock.h"
#include "zuv/push/dispatcher.h"

namespace {

using namespace std::chrono_literals;
namespace push = zuv::push;

class DelayedSender final : public push::Sender {
 public:
  DelayedSender(std::shared_ptr<zuv::clock::Clock> clk, zuv::clock::Duration d)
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

// The dispatcher over the delayed sender, with an Android app.
class Env : public bench::Dispatch {
 public:
  Env(int workers, zuv::clock::Duration delay) {
    Start(
        workers,
        [](zuv::model::App& a, const zuv::secrets::Vault& vault, const zuv::model::Bytes& key) {
          a.Platform = zuv::model::Platform::kAndroid;
          a.FCMProjectID = "p1";
          a.FCMServiceAccEnc = *vault.Encrypt(
              key, std::string_view("{}"),
              zuv::secrets::Label{"t1", "a1", std::string(zuv::secrets::kFieldFCMServiceAccount)});
        },
        [&] { return std::make_shared<DelayedSender>(clock(), delay); });
  }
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
