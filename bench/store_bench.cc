// Store throughput: PutBinding on a file database in WAL mode, and GetApp, each from 1, 8
// and 64 callers at once; BM_PutNewBinding writes new devices as REGISTERs bring them (a
// random key and AOR each) into a store that already holds 100,000 of them, with the CPU of
// the whole process per put. Each benchmark runs its callers as tasks on strands of an
// io_context with four threads, as the gateway's tasks call the store.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "bench/bench_env.h"
#include "zuv/clock/clock.h"
#include "zuv/store/sqlite/db.h"

namespace {

using zuv::store::sqlite::DB;

// An io_context with four threads, a file database in a temporary folder, and one tenant
// with an upstream and an app.
class Env : public bench::IO {
 public:
  Env() : IO(4) {
    auto db = DB::Open((dir() / "zuv.db").string(), zuv::clock::NewRealClock(executor()));
    if (!db) throw std::runtime_error(db.error().Text());
    db_ = *db;
    run(1, [this](int) -> boost::asio::awaitable<void> {
      zuv::model::Tenant t{.ID = "t1", .Name = "bench", .DataKey = {1}, .CreatedAt = {}};
      (void)co_await db_->CreateTenantWithAPIKey({}, t, {1, 2, 3});
      zuv::model::Upstream u;
      u.ID = "u1";
      u.TenantID = "t1";
      u.Host = "pbx.example";
      u.Transport = zuv::model::Transport::kUDP;
      (void)co_await db_->CreateUpstream({}, u);
      zuv::model::App a;
      a.ID = "a1";
      a.TenantID = "t1";
      a.Platform = zuv::model::Platform::kIOS;
      a.BundleID = "com.example.phone";
      (void)co_await db_->CreateApp({}, a);
    });
  }
  ~Env() {
    (void)db_->Close();
    join();
  }

  std::shared_ptr<DB> db_;
};

constexpr int kOpsPerTask = 200;

void BM_PutBinding(benchmark::State& state) {
  Env env;
  const int tasks = static_cast<int>(state.range(0));
  int64_t round = 0;
  for (auto _ : state) {
    ++round;
    env.run(tasks, [&](int i) -> boost::asio::awaitable<void> {
      zuv::model::Binding b;
      b.TenantID = "t1";
      b.AppID = "a1";
      b.UpstreamID = "u1";
      b.AOR = "sip:alice@pbx.example";
      b.ContactURI = "sip:alice@192.0.2.1:5061;transport=tls";
      b.Platform = zuv::model::Platform::kIOS;
      b.Provider = zuv::model::Provider::kAPNs;
      b.CallToken = std::string(64, 'a');
      b.Transport = "TLS";
      b.RemoteAddr = "192.0.2.1:5061";
      for (int n = 0; n < kOpsPerTask; ++n) {
        b.Key = "k" + std::to_string(i) + "-" + std::to_string(n);
        b.LastRegisterAt = zuv::model::Time(std::chrono::seconds(round));
        if (co_await env.db_->PutBinding({}, b)) throw std::runtime_error("put binding failed");
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * tasks * kOpsPerTask);
}
BENCHMARK(BM_PutBinding)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

// A binding of a new device: random key, AOR and token, as a first REGISTER stores it.
zuv::model::Binding newDevice(std::mt19937_64& rng, int64_t at) {
  auto word = [&rng] { return bench::RandomText(rng, 22); };
  zuv::model::Binding b;
  b.Key = word();
  b.PURR = word();
  b.TenantID = "t1";
  b.AppID = "a1";
  b.UpstreamID = "u1";
  std::string user = word();
  b.AOR = "sip:" + user + "@pbx.example";
  b.ContactURI = "sip:" + user + "@192.0.2.1:5061;transport=tls";
  b.Platform = zuv::model::Platform::kIOS;
  b.Provider = zuv::model::Provider::kAPNs;
  b.CallToken = word() + word() + word();
  b.Transport = "TLS";
  b.RemoteAddr = "192.0.2.1:5061";
  b.LastRegisterAt = zuv::model::Time(std::chrono::seconds(at));
  b.AppExpires = zuv::model::Time(std::chrono::seconds(at + 3600));
  b.UpstreamExpires = b.AppExpires;
  return b;
}

// One store per size, filled once for every run of that size.
Env& filledStore(int64_t rows) {
  static std::map<int64_t, std::unique_ptr<Env>> stores;
  auto& env = stores[rows];
  if (env) return *env;
  env = std::make_unique<Env>();
  constexpr int kFillers = 64;
  env->run(kFillers, [&](int i) -> boost::asio::awaitable<void> {
    std::mt19937_64 rng(1000 + i);
    for (int64_t n = i; n < rows; n += kFillers) {
      if (co_await env->db_->PutBinding({}, newDevice(rng, n))) {
        throw std::runtime_error("put binding failed");
      }
    }
  });
  return *env;
}

void BM_PutNewBinding(benchmark::State& state) {
  Env& env = filledStore(state.range(1));
  const int tasks = static_cast<int>(state.range(0));
  static int64_t round = 0;
  for (auto _ : state) {
    ++round;
    env.run(tasks, [&](int i) -> boost::asio::awaitable<void> {
      std::mt19937_64 rng(round * 1000 + i);
      for (int n = 0; n < kOpsPerTask; ++n) {
        if (co_await env.db_->PutBinding({}, newDevice(rng, round))) {
          throw std::runtime_error("put binding failed");
        }
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * tasks * kOpsPerTask);
}
BENCHMARK(BM_PutNewBinding)
    ->Args({1, 100000})
    ->Args({64, 100000})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_GetApp(benchmark::State& state) {
  Env env;
  const int tasks = static_cast<int>(state.range(0));
  for (auto _ : state) {
    env.run(tasks, [&](int) -> boost::asio::awaitable<void> {
      for (int n = 0; n < kOpsPerTask; ++n) {
        if (!co_await env.db_->GetApp({}, "a1")) throw std::runtime_error("get app failed");
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * tasks * kOpsPerTask);
}
BENCHMARK(BM_GetApp)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
