// A gateway for the router's black-box tests, until the program's assembly exists: a seeded
// SQLite store, the SIP core (app TLS listener, PBX-side UDP and TCP), the upstream client, the
// registrar and the router, with a push sender that records each push as a line
// "<type> <Call-ID>" in a file instead of calling a provider. Serves on loopback until SIGTERM.
//
//   zuv_router_testgw --db FILE --app HOST:PORT --pbx-side HOST:PORT --upstream HOST:PORT
//                     --pushes FILE [--hold DURATION]
//
// It prints "listening" on stdout once every listener is bound.

#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/async/spawn.h"
#include "base/duration.h"
#include "base/log/log.h"
#include "base/tls/config.h"
#include "zuv/clock/clock.h"
#include "zuv/registrar/registrar.h"
#include "zuv/router/registrar_view.h"
#include "zuv/router/router.h"
#include "zuv/secrets/vault.h"
#include "zuv/sipcore/sipcore.h"
#include "zuv/store/sqlite/db.h"
#include "zuv/upstream/upstream.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace zuv;

namespace {

// Bridges main, which is no coroutine, to the io threads: the result or error travels back through
// the promise, and main sleeps in get() meanwhile. Calling it from an io thread takes that thread
// out of service and can deadlock.
template <class T>
T await(asio::io_context& io, asio::awaitable<T> aw) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  // The coroutine shares ownership of the promise and holds aw in its own frame, so neither
  // depends on the lambda object, which is gone after this statement.
  base::Spawn(
      io.get_executor(),
      [](asio::awaitable<T> aw, std::shared_ptr<std::promise<T>> p) -> asio::awaitable<void> {
        p->set_value(co_await std::move(aw));
      }(std::move(aw), p));
  return f.get();
}

// Can be called at any point of main, also with the io threads running, because std::exit does not
// destroy main's locals.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "testgw: %s\n", what.c_str());
  std::exit(1);
}

std::pair<std::string, int64_t> splitHostPort(const std::string& hp) {
  auto colon = hp.rfind(':');
  return {hp.substr(0, colon), std::stoll(hp.substr(colon + 1))};
}

// Answers every push with the provider's 200 and appends it to a file, one line each.
class recordingPush final : public router::PushSender {
 public:
  explicit recordingPush(std::string path) : path_(std::move(path)) {}

  // Passes a fresh signal that nobody else holds, so a plain Send has no call end to watch for and
  // both entry points share one way of writing.
  asio::awaitable<push::Result> Send(base::Context ctx, model::Binding b, push::Event e) override {
    return SendUnlessEnded(std::move(ctx), std::move(b), std::move(e), base::Signal());
  }
  asio::awaitable<push::Result> SendUnlessEnded(base::Context, model::Binding, push::Event e,
                                                base::Signal ended) override {
    // Checked once, before the file is touched: a push for a call that has already ended leaves no
    // line, and the caller gets ErrCallEnded.
    if (ended.IsSet()) co_return push::Result{.Err = push::ErrCallEnded};
    // Two io threads can send at the same time; the lock keeps their lines whole. No co_await
    // happens while it is held, so the coroutine cannot resume on another thread with the lock.
    std::lock_guard lk(mu_);
    // Append mode keeps earlier lines, including those of a previous run with the same file.
    std::ofstream out(path_, std::ios::app);
    out << model::String(e.Type) << ' ' << e.CallID << '\n';
    // Forces the write out before the stream is tested, so a full disk shows up as an error, and
    // the line is readable by the time the 200 is returned.
    out.flush();
    if (!out) co_return push::Result{.Err = base::Error::New("testgw: push file not written")};
    co_return push::Result{.StatusCode = 200};
  }

 private:
  std::mutex mu_;
  const std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string db, app, pbxSide, upstreamAddr, pushes;
  clock::Duration hold = 3s;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] {
      if (i + 1 >= argc) fail("missing value of " + a);
      return std::string(argv[++i]);
    };
    if (a == "--db") {
      db = next();
    } else if (a == "--app") {
      app = next();
    } else if (a == "--pbx-side") {
      pbxSide = next();
    } else if (a == "--upstream") {
      upstreamAddr = next();
    } else if (a == "--pushes") {
      pushes = next();
    } else if (a == "--hold") {
      // The cast drops whatever part of the parsed duration is finer than the clock's unit.
      auto d = base::ParseDuration(next());
      if (!d) fail("--hold: " + d.error().Text());
      hold = std::chrono::duration_cast<clock::Duration>(*d);
    } else {
      fail("unknown flag " + a);
    }
  }
  // Checked before any thread or file is opened. --hold is not in the list because it defaults to
  // 3 s.
  if (db.empty() || app.empty() || pbxSide.empty() || upstreamAddr.empty() || pushes.empty()) {
    fail("--db, --app, --pbx-side, --upstream and --pushes are required");
  }
  // Has to come before the threads are created, since they inherit this mask and sigwait needs the
  // signals blocked.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  asio::io_context io(2);
  // Without this guard both run() calls could return before the first coroutine is spawned, and
  // the first await() would then never finish.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  auto clk = clock::NewRealClock(io.get_executor());

  auto store = store::sqlite::DB::Open(db, clk);
  if (!store) fail("store: " + store.error().Text());
  auto [pbxHost, pbxPort] = splitHostPort(upstreamAddr);
  auto vault = secrets::NewVault(std::array<uint8_t, 32>{7});
  model::Tenant tenant{.ID = "t1", .Name = "tenant", .DataKey = *vault.NewDataKey("t1")};
  // The allow-list is the upstream's host: the PBX's INVITEs come from 127.0.0.1 only.
  model::Upstream up{.ID = "up1",
                     .TenantID = "t1",
                     .Name = "pbx",
                     .Host = pbxHost,
                     .Port = pbxPort,
                     .Transport = model::Transport::kUDP,
                     .Mode = model::Mode::kPassthrough,
                     .ContactStrategy = model::ContactStrategy::kPath,
                     .MaxExpires = 3600,
                     .StrictPath = true};
  model::App iosApp{.ID = "app1",
                    .TenantID = "t1",
                    .Platform = model::Platform::kIOS,
                    .BundleID = "com.example.app"};
  // Parent before children: the upstream and the app carry the tenant's ID. The registrar and
  // router are built only after all three are stored.
  if (auto err = await(io, (*store)->CreateTenant({}, tenant))) fail("tenant: " + err.Text());
  if (auto err = await(io, (*store)->CreateUpstream({}, up))) fail("upstream: " + err.Text());
  if (auto err = await(io, (*store)->CreateApp({}, iosApp))) fail("app: " + err.Text());

  auto now = std::chrono::system_clock::now();
  auto pem = base::tls::GenerateSelfSigned(
      {.CommonName = "zuv", .Hosts = {"127.0.0.1"}, .NotBefore = now - 1h, .NotAfter = now + 24h});
  if (!pem) fail("certificate: " + pem.error().Text());
  auto certs = std::make_shared<base::tls::CertStore>(
      *base::tls::LoadX509KeyPair(pem->CertPEM, pem->KeyPEM));
  sipcore::Config cfg;
  cfg.Hostname = "127.0.0.1";
  cfg.AppListen = app;
  cfg.AppTLS = *base::tls::NewServerContext({.GetCertificate = certs->Getter()});
  cfg.UpstreamListen = pbxSide;
  cfg.AppLimits = {.MaxConns = 64, .Handshake = 5s};
  // Shared because the callback is copied along with the configuration; it fulfils the promise
  // that main waits on before it prints.
  auto listening = std::make_shared<std::promise<void>>();
  cfg.Listening = [listening] { listening->set_value(); };
  auto core = sipcore::New(io.get_executor(), base::log::Default(), cfg);
  if (!core) fail("core: " + core.error().Text());

  // Breaks a cycle: the registrar wants its hooks when it is built, while the router needs the
  // finished registrar. The hooks object is therefore made first, handed to the registrar, and
  // bound to the router further down.
  auto hooks = std::make_shared<router::RouterHooks>();
  registrar::Options opts;
  opts.Store = *store;
  opts.Forwarder = upstream::New(*core);
  opts.Clock = clk;
  opts.Executor = io.get_executor();
  // Borrowed, not owned: the vault on main's stack must outlast the registrar's work.
  opts.Vault = &vault;
  opts.Hooks = hooks->Hooks();
  opts.FlowAlive = [c = *core](std::string_view t, std::string_view a) {
    return c->FlowAlive(t, a);
  };
  auto reg = await(io, registrar::New(std::move(opts)));
  if (!reg) fail("registrar: " + reg.error().Text());
  (*reg)->Attach(**core);

  router::Options ro;
  ro.Core = router::NewCore(*core);
  ro.Registrar = router::NewRegistrarView(*reg);
  ro.Store = *store;
  ro.Push = std::make_shared<recordingPush>(pushes);
  ro.Clock = clk;
  ro.HoldTime = hold;
  ro.DeliveryMode = "provisional";
  ro.ProvisionalTimeout = 3s;
  // Twenty bindings at their own limit of 5 reach the overall limit of 100.
  ro.MaxHeldPerBinding = 5;
  ro.MaxHeldInvites = 100;
  ro.Executor = io.get_executor();
  auto rt = router::New(std::move(ro));
  if (!rt) fail("router: " + rt.error().Text());
  (*rt)->Attach();
  // Has to precede Start, so that the router is already connected when the first REGISTER arrives.
  hooks->Bind(*rt);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto p = std::make_shared<std::promise<base::Error>>();
  auto started = p->get_future();
  // Runs beside main until cancel; its outcome is read from started during shutdown.
  base::Spawn(io.get_executor(),
              [](std::shared_ptr<sipcore::Core> c, base::Context ctx,
                 std::shared_ptr<std::promise<base::Error>> p) -> asio::awaitable<void> {
                p->set_value(co_await c->Start(ctx));
              }(*core, ctx, p));
  if (listening->get_future().wait_for(10s) != std::future_status::ready) fail("not listening");
  std::printf("listening\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&sigs, &sig);
  // Stops in reverse order of construction: the router first, while the registrar and the core it
  // uses still run, then the registrar, then the core. A router that fails to stop makes the exit
  // status 1.
  if (auto err = await(io, (*rt)->Stop(base::Background()))) fail("router stop: " + err.Text());
  (void)await(io, (*reg)->Stop(base::Background()));
  cancel();
  if (auto err = started.get()) fail("core: " + err.Text());
  if (auto err = await(io, (*core)->Close())) fail("close: " + err.Text());
  // Close has finished by now, so the io threads are no longer needed and may run dry.
  work.reset();
  for (auto& t : threads) t.join();
  return 0;
}
