// A gateway for the registrar's black-box tests, until the program's assembly exists: a
// seeded SQLite store, the SIP core (app TLS listener, PBX-side UDP and TCP), the upstream
// client and the registrar, serving REGISTERs on loopback until SIGTERM.
//
//   zuv_registrar_testgw --db FILE --app HOST:PORT --pbx-side HOST:PORT --upstream HOST:PORT
//                        [--strict-path] [--max-bindings N] [--rate R] [--bans]
//
// It prints "listening" on stdout once every listener is bound.

#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/async/spawn.h"
#include "base/log/log.h"
#include "base/tls/config.h"
#include "zuv/clock/clock.h"
#include "zuv/registrar/registrar.h"
#include "zuv/secrets/vault.h"
#include "zuv/sipcore/sipcore.h"
#include "zuv/store/sqlite/db.h"
#include "zuv/upstream/upstream.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace zuv;

namespace {

// Blocks the caller until the coroutine has finished on the io threads, so call it only from a
// thread that does not run io; if both io threads waited here, nothing could finish the work.
template <class T>
T await(asio::io_context& io, asio::awaitable<T> aw) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  // The lambda takes both values as parameters, not captures: parameters live in the coroutine's
  // frame, while captures would die with the temporary lambda at the end of this statement.
  base::Spawn(
      io.get_executor(),
      [](asio::awaitable<T> aw, std::shared_ptr<std::promise<T>> p) -> asio::awaitable<void> {
        p->set_value(co_await std::move(aw));
      }(std::move(aw), p));
  return f.get();
}

// Exits without unwinding main, so the vector of joinable threads is not destroyed, which would
// call std::terminate.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "testgw: %s\n", what.c_str());
  std::exit(1);
}

std::pair<std::string, int64_t> splitHostPort(const std::string& hp) {
  auto colon = hp.rfind(':');
  return {hp.substr(0, colon), std::stoll(hp.substr(colon + 1))};
}

}  // namespace

int main(int argc, char** argv) {
  std::string db, app, pbxSide, upstreamAddr;
  bool strictPath = false;
  int maxBindings = 0;
  double rate = 0;
  bool bans = false;    // ban a source after 10 refused credentials within a minute, for 900 s
  std::string managed;  // "per_user" or "per_device": a managed upstream with own users
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances the loop's own index, so a value is not read as a flag: with "--rate" at index 3,
    // the value comes from 4 and the loop goes on at 5.
    auto next = [&] {
      if (i + 1 >= argc) fail("missing value of " + a);
      return std::string(argv[++i]);
    };
    if (a == "--db")
      db = next();
    else if (a == "--app")
      app = next();
    else if (a == "--pbx-side")
      pbxSide = next();
    else if (a == "--upstream")
      upstreamAddr = next();
    else if (a == "--strict-path")
      strictPath = true;
    else if (a == "--max-bindings")
      maxBindings = std::stoi(next());
    else if (a == "--rate")
      rate = std::stod(next());
    else if (a == "--bans")
      bans = true;
    else if (a == "--managed")
      managed = next();
    else
      fail("unknown flag " + a);
  }
  // Blocked before any thread starts, because new threads inherit the mask. An io thread with
  // SIGTERM unblocked could receive it and end the process before the orderly stop below.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  asio::io_context io(2);
  // Keeps io.run() from returning while nothing is queued.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  auto clk = clock::NewRealClock(io.get_executor());

  auto store = store::sqlite::DB::Open(db, clk);
  if (!store) fail("store: " + store.error().Text());
  auto [pbxHost, pbxPort] = splitHostPort(upstreamAddr);
  auto vault = secrets::NewVault(std::array<uint8_t, 32>{7});
  // The data key is made for "t1", the ID that the records below repeat; it also encrypts the
  // managed user's password.
  model::Tenant tenant{.ID = "t1", .Name = "tenant", .DataKey = *vault.NewDataKey("t1")};
  model::Upstream up{.ID = "up1",
                     .TenantID = "t1",
                     .Name = "kamailio",
                     .Host = pbxHost,
                     .Port = pbxPort,
                     .Transport = model::Transport::kUDP,
                     .Mode = model::Mode::kPassthrough,
                     .ContactStrategy = model::ContactStrategy::kPath,
                     .MaxExpires = 3600,
                     .StrictPath = strictPath};
  model::App iosApp{.ID = "app1",
                    .TenantID = "t1",
                    .Platform = model::Platform::kIOS,
                    .BundleID = "com.example.app"};
  // "per_user" selects one registration mode and every other non-empty value the per-device one.
  // Without the flag the upstream stays in passthrough mode and no user is created.
  if (!managed.empty()) {
    up.Mode = model::Mode::kManaged;
    up.UserSource = model::UserSource::kZuv;
    up.AppAuth = model::AppAuth::kDigest;
    up.ManagedRegistration = managed == "per_user" ? model::ManagedRegistration::kPerUser
                                                   : model::ManagedRegistration::kPerDevice;
  }
  // The tenant goes in first because the other records refer to it by ID.
  if (auto err = await(io, (*store)->CreateTenant({}, tenant))) fail("tenant: " + err.Text());
  if (auto err = await(io, (*store)->CreateUpstream({}, up))) fail("upstream: " + err.Text());
  if (auto err = await(io, (*store)->CreateApp({}, iosApp))) fail("app: " + err.Text());
  if (!managed.empty()) {
    // The PBX (tests/registrar's Kamailio) takes users named lease* with this password.
    model::User u{.ID = "u1",
                  .TenantID = "t1",
                  .UpstreamID = "up1",
                  .Username = "lease-alice",
                  .Enabled = true};
    auto enc = vault.Encrypt(tenant.DataKey, "lease-secret",
                             {"t1", "u1", std::string(secrets::kFieldSIPPassword)});
    if (!enc) fail("password: " + enc.error().Text());
    u.PasswordEnc = *enc;
    if (auto err = await(io, (*store)->CreateUser({}, u))) fail("user: " + err.Text());
  }

  auto now = std::chrono::system_clock::now();
  // Nothing renews this certificate, so a run that lasts longer than 24 hours ends up serving an
  // expired one.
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
  // std::function needs a copyable callable and a promise can only be moved, hence the shared
  // pointer. The callback may run only once, as a second set_value throws.
  auto listening = std::make_shared<std::promise<void>>();
  cfg.Listening = [listening] { listening->set_value(); };
  auto core = sipcore::New(io.get_executor(), base::log::Default(), cfg);
  if (!core) fail("core: " + core.error().Text());

  registrar::Options opts;
  opts.Store = *store;
  opts.Forwarder = upstream::New(*core);
  opts.Clock = clk;
  opts.Executor = io.get_executor();
  opts.RegisterRate = rate;
  // A plain pointer to a local of main, which has to stay in scope until the io threads are
  // joined.
  opts.Vault = &vault;
  opts.MaxBindingsPerAOR = maxBindings;
  if (bans) {
    opts.RegisterAuthFailures = 10;
    opts.RegisterAuthFailureWindow = 60s;
    opts.RegisterBan = 900s;
  }
  opts.FlowAlive = [c = *core](std::string_view t, std::string_view a) {
    return c->FlowAlive(t, a);
  };
  auto reg = await(io, registrar::New(std::move(opts)));
  if (!reg) fail("registrar: " + reg.error().Text());
  (*reg)->Attach(**core);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto p = std::make_shared<std::promise<base::Error>>();
  auto started = p->get_future();
  // Start's result is collected only at shutdown, so it gets its own promise; await() would block
  // main here.
  base::Spawn(io.get_executor(),
              [](std::shared_ptr<sipcore::Core> c, base::Context ctx,
                 std::shared_ptr<std::promise<base::Error>> p) -> asio::awaitable<void> {
                p->set_value(co_await c->Start(ctx));
              }(*core, ctx, p));
  if (listening->get_future().wait_for(10s) != std::future_status::ready) fail("not listening");
  std::printf("listening\n");
  // A piped stdout is fully buffered, so without the flush a waiting test would not see the line.
  std::fflush(stdout);

  int sig = 0;
  // A signal that arrived during setup is still pending and is taken here at once.
  sigwait(&sigs, &sig);
  (void)await(io, (*reg)->Stop(base::Background()));
  cancel();
  if (auto err = started.get()) fail("core: " + err.Text());
  if (auto err = await(io, (*core)->Close())) fail("close: " + err.Text());
  // Released only now, since the awaits above need running io threads. Without the guard, run()
  // returns once the remaining work is done and the joins can complete.
  work.reset();
  for (auto& t : threads) t.join();
  return 0;
}
