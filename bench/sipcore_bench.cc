// The gateway's marking of a received Via (received and rport) on a top Via with many
// parameters: a peer controls the list's length before any authentication, so the cost must
// grow linearly with it. Google Benchmark fits the complexity over 1,000 to 8,000 parameters.

#include <benchmark/benchmark.h>

#include <string>

#include "lumek/sip/parser.h"
#include "zuv/sipcore/internal.h"

namespace {

namespace sip = lumek::sip;

void BM_MarkReceived(benchmark::State& state) {
  const auto n = state.range(0);
  std::string wire = "OPTIONS sip:x SIP/2.0\r\nVia: SIP/2.0/UDP phone.example;branch=b;rport";
  for (int64_t i = 0; i < n; ++i) wire += ";p" + std::to_string(i) + "=v";
  wire += "\r\nContent-Length: 0\r\n\r\n";
  auto m = sip::NewParser()->ParseSIP(wire);
  if (!m) {
    state.SkipWithError("parse failed");
    return;
  }
  auto req = sip::AsRequest(*m);
  for (auto _ : state) {
    state.PauseTiming();
    auto via = req->Via()->Clone();
    (void)via->Params.Length();
    state.ResumeTiming();
    zuv::sipcore::internal::markReceived(*via, "203.0.113.9:4000");
    benchmark::DoNotOptimize(via);
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_MarkReceived)->RangeMultiplier(2)->Range(1000, 8000)->Complexity();

}  // namespace

BENCHMARK_MAIN();
