// The gateway's marking of a received Via (received and rport) on a top Via with many
// parameters: a peer controls the list's length before any authentication, so the cost must
// grow linearly with it. Google Benchmark fits the complexity over 1,000 to 8,000 parameters.
//
// The per-request work of every relayed request: its logger (call_id and source, then the
// binding) when it logs nothing, beside the same logger made with With at once; and the route
// processing of an in-dialog request that carries the gateway's own Route.

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "base/log/json_handler.h"
#include "lumek/sip/parser.h"
#include "zuv/sipcore/internal.h"
#include "zuv/telemetry/logging.h"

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

std::shared_ptr<sip::Request> bye() {
  static const std::string wire =
      "BYE sip:app@192.0.2.9:40000;transport=tls SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 192.0.2.7:5060;branch=z9hG4bK-1;rport\r\n"
      "Route: <sip:127.0.0.1:5060;lr;ft=AAAAAAAAAAAAAAAAAAAAAA>\r\n"
      "Max-Forwards: 70\r\nFrom: <sip:pbx@192.0.2.7>;tag=f1\r\n"
      "To: <sip:app@127.0.0.1>;tag=t1\r\nCall-ID: c1@192.0.2.7\r\nCSeq: 2 BYE\r\n"
      "Content-Length: 0\r\n\r\n";
  auto m = sip::NewParser()->ParseSIP(wire);
  if (!m) return nullptr;
  auto req = sip::AsRequest(*m);
  req->SetSource("192.0.2.7:5060");
  return req;
}

// The production handler chain at Info: the raw-message filter over JSON to /dev/null.
base::log::Logger infoLogger() {
  auto w = std::make_shared<base::log::LockedWriter>(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return base::log::Logger(
      zuv::telemetry::DropRawMessages(std::make_shared<base::log::JSONHandler>(w)));
}

void BM_RequestLoggerUnused(benchmark::State& state) {
  auto req = bye();
  auto l = infoLogger();
  for (auto _ : state) {
    auto log = zuv::sipcore::RequestLogger(l, *req).With({base::log::String("binding", "k")});
    log.Debug("not written");
    benchmark::DoNotOptimize(log);
  }
}
BENCHMARK(BM_RequestLoggerUnused);

void BM_LoggerWithAtOnceUnused(benchmark::State& state) {
  auto req = bye();
  auto l = infoLogger();
  for (auto _ : state) {
    auto log = l.With({base::log::String("call_id", zuv::sipcore::CallID(*req)),
                       base::log::String("source", req->Source())})
                   .With({base::log::String("binding", "k")});
    log.Debug("not written");
    benchmark::DoNotOptimize(log);
  }
}
BENCHMARK(BM_LoggerWithAtOnceUnused);

void BM_ProcessRoutesOwnRoute(benchmark::State& state) {
  boost::asio::io_context io;
  zuv::sipcore::Config cfg;
  cfg.Hostname = "127.0.0.1";
  cfg.AppListen = "0.0.0.0:5061";
  cfg.AppWSSListen = "0.0.0.0:8443";
  cfg.UpstreamListen = "127.0.0.1:5060";
  cfg.AppLimits = {10, std::chrono::seconds(5), {}};
  auto core = zuv::sipcore::New(io.get_executor(), base::log::Logger(), cfg);
  auto req = bye();
  if (!core || !req) {
    state.SkipWithError("set-up failed");
    return;
  }
  // Each processes a fresh copy, made in batches outside the timing (its release is timed).
  std::vector<std::shared_ptr<sip::Request>> copies;
  for (auto _ : state) {
    if (copies.empty()) {
      state.PauseTiming();
      for (int i = 0; i < 4096; ++i) copies.push_back(req->Clone());
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize((*core)->ProcessRoutes(*copies.back()));
    copies.pop_back();  // the same release in every build
  }
}
BENCHMARK(BM_ProcessRoutesOwnRoute);

}  // namespace

BENCHMARK_MAIN();
