// Hot counters of the gateway's metrics: a labelled counter increment, as the registrar and
// the router make on every request, from several threads at once.

#include <benchmark/benchmark.h>

#include "zuv/telemetry/metrics.h"

namespace {

using zuv::telemetry::Metrics;
using zuv::telemetry::NewMetrics;
using zuv::telemetry::Registry;

Registry& registry() {
  static Registry reg;
  return reg;
}

const Metrics& metrics() {
  static Metrics m = NewMetrics(
      registry(), [] { return 0; }, [] { return 0; });
  return m;
}

// One label, found among the pre-created series.
void BM_CountRegistration(benchmark::State& state) {
  const Metrics& m = metrics();
  for (auto _ : state) m.CountRegistration("ok");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountRegistration)->Threads(1)->Threads(8)->UseRealTime();

// Three labels, as a push result is counted.
void BM_CountPush(benchmark::State& state) {
  const Metrics& m = metrics();
  for (auto _ : state) m.CountPush("apns", "call", "ok");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountPush)->Threads(1)->Threads(8)->UseRealTime();

// Two labels, the class computed from the status code.
void BM_CountUpstreamResponse(benchmark::State& state) {
  const Metrics& m = metrics();
  for (auto _ : state) m.CountUpstreamResponse("REGISTER", 200);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountUpstreamResponse)->Threads(1)->Threads(8)->UseRealTime();

// A histogram observation with one label.
void BM_ObservePushLatency(benchmark::State& state) {
  const Metrics& m = metrics();
  for (auto _ : state) m.ObservePushLatency("fcm", std::chrono::milliseconds(42));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObservePushLatency)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
