// INVITEs through the router's admission to a held call and its call push, with a push
// dispatcher that answers at once: INVITEs a second on one io thread, and the gateway's own
// latency from the INVITE's arrival to the push request (p50 and p99, in microseconds). Each
// INVITE is for a device of its own, asleep, so every one is held and pushed; the SIP core's
// per-instance parts are fakes, its message code is the real one.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <vector>

#include "base/async/spawn.h"
#include "zuv/clock/fake.h"
#include "zuv/router/router.h"
#include "zuv/router/router_fakes.h"

namespace {

using namespace std::chrono_literals;
namespace router = zuv::router;
namespace fakes = zuv::router::fakes;
using Steady = std::chrono::steady_clock;

// Measures how fast a router turns INVITEs into pushes, with fakes around it and a single
// io_context polled by the benchmark's own thread. Each INVITE is stamped, spawned into
// handleInvite and drained before the next, and the push fake's onSend callback turns the stamp
// into a latency sample. The store supplies one upstream, whose host matches the source address
// set on the INVITEs, and fails both single lookups. After the loop the samples become percentiles
// and the router is stopped.
class OneUpstreamStore final : public router::Store {
 public:
  zuv::store::Awaitable<base::Result<std::vector<zuv::model::Upstream>>> AllUpstreams(
      base::Context) override {
    zuv::model::Upstream up;
    up.ID = "up1";
    up.Host = "192.0.2.10";
    co_return std::vector<zuv::model::Upstream>{up};
  }
  zuv::store::Awaitable<base::Result<zuv::model::App>> GetApp(base::Context,
                                                              std::string_view) override {
    co_return base::Unexpected(base::Error::New("none"));
  }
  zuv::store::Awaitable<base::Result<zuv::model::Upstream>> GetUpstreamByID(
      base::Context, std::string_view) override {
    co_return base::Unexpected(base::Error::New("none"));
  }
};

std::shared_ptr<lumek::sip::Request> inviteFor(int i) {
  // The number goes into ft, branch, From tag and Call-ID, so 7 gives b7, z9hG4bK-7, a7 and
  // call-7; ft must equal the binding key the benchmark registers.
  auto r =
      fakes::parse(base::Sprintf("INVITE sip:gw:5060;ft=b%d SIP/2.0\n"
                                 "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK-%d\n"
                                 "From: \"Alice\" <sip:alice@pbx.example>;tag=a%d\n"
                                 "To: <sip:bob@example.com>\n"
                                 "Call-ID: call-%d\n"
                                 "CSeq: 1 INVITE\n"
                                 "Max-Forwards: 70\n"
                                 "Content-Length: 0\n\n",
                                 i, i, i, i));
  r->SetSource("192.0.2.10:5060");
  r->SetTransport("UDP");
  return r;
}

void drain(boost::asio::io_context& io) {
  for (;;) {
    // An io_context that has run out of work stays stopped, and poll would then return 0 at once
    // despite newly spawned work.
    io.restart();
    if (io.poll() == 0) return;
  }
}

void BM_InviteToPush(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  boost::asio::io_context io;
  auto clk = std::make_shared<zuv::clock::FakeClock>(io.get_executor());
  auto core = std::make_shared<fakes::FakeCore>();
  auto reg = std::make_shared<fakes::FakeRegistrar>();
  auto push = std::make_shared<fakes::FakePush>();
  router::Options o;
  o.Core = core;
  o.Registrar = reg;
  o.Store = std::make_shared<OneUpstreamStore>();
  o.Push = push;
  o.Clock = clk;
  o.Logger = base::log::Discard();
  o.HoldTime = 30s;
  o.DeliveryMode = "provisional";
  o.ProvisionalTimeout = 3s;
  o.MaxHeldPerBinding = 1;
  // Held calls pile up over all iterations, so the total limit is set far above any count reached
  // here.
  o.MaxHeldInvites = 1 << 30;
  o.Executor = io.get_executor();
  auto r = *router::New(std::move(o));

  std::vector<double> latencies;
  // One stamp is enough only because each INVITE is drained before the next overwrites it.
  Steady::time_point sent;
  push->onSend = [&] {
    latencies.push_back(std::chrono::duration<double, std::micro>(Steady::now() - sent).count());
  };
  std::vector<std::shared_ptr<lumek::sip::Request>> invites;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    invites.clear();
    // n carries on across iterations, so no binding key or Call-ID repeats within a run.
    for (int i = 0; i < batch; ++i, ++n) {
      auto b = zuv::router::fakes::binding("b" + std::to_string(n));
      reg->bindings[b.Key] = b;
      invites.push_back(inviteFor(n));
    }
    push->sent.clear();
    state.ResumeTiming();
    for (auto& inv : invites) {
      sent = Steady::now();
      base::Spawn(io.get_executor(), r->handleInvite(inv, std::make_shared<fakes::FakeTx>()));
      drain(io);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    // With 200 samples this reads index 198 and the median index 100; both stay in range for any
    // non-empty list.
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
  }
  state.counters["held"] = static_cast<double>(r->Held());
  // The router is passed as a parameter, not captured: the coroutine keeps its own copy after the
  // temporary lambda is gone.
  base::Spawn(io.get_executor(),
              [](std::shared_ptr<router::Router> r) -> boost::asio::awaitable<void> {
                (void)co_await r->Stop(base::Context());
              }(r));
  drain(io);
}
BENCHMARK(BM_InviteToPush)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
