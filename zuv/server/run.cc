// Run: the options, the start-up steps outside the components, the SIP core, the assembly
// and the run, and the closing of what was opened.

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <thread>

#include "base/async/io_threads.h"
#include "base/async/spawn.h"
#include "base/fmt.h"
#include "base/numcpu.h"
#include "zuv/server/assembly.h"
#include "zuv/server/checks.h"
#include "zuv/server/internal.h"
#include "zuv/sipcore/sipcore.h"
#include "zuv/telemetry/metrics.h"
#include "zuv/telemetry/registry.h"

namespace zuv::server {

namespace asio = boost::asio;

// ---- options

Option WithGetenv(Getenv getenv) {
  return [g = std::move(getenv)](Options& o) { o.getenv = g; };
}
Option WithReload(ReloadQueue reload) {
  return [r = std::move(reload)](Options& o) { o.reload = r; };
}
Option WithSIPLogWriter(std::shared_ptr<base::log::LockedWriter> w) {
  return [w = std::move(w)](Options& o) { o.sipLog = w; };
}
Option WithBuildInfo(std::string version, std::string revision) {
  return [v = std::move(version), r = std::move(revision)](Options& o) {
    o.buildVersion = v;
    o.buildRevision = r;
  };
}
Option WithClock(std::shared_ptr<clock::Clock> clk) {
  return [c = std::move(clk)](Options& o) { o.clock = c; };
}

Options newOptions(const std::vector<Option>& opts) {
  Options o;
  o.getenv = [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v ? v : "");
  };
  o.sipLog = std::make_shared<base::log::LockedWriter>(STDOUT_FILENO);
  for (const auto& opt : opts) {
    if (opt) opt(o);
  }
  return o;
}

std::shared_ptr<base::log::LockedWriter> Options::sipLogWriter(const Config& cfg) const {
  return cfg.SIPLogFormat == "text" ? sipLog : nullptr;
}

// ---- assembly

namespace {

asio::awaitable<base::Error> runGateway(base::Context ctx, Prepared& p) {
  base::Error err;
  if (auto gw = co_await newGateway(p)) {
    err = co_await (*gw)->serve(ctx);
  } else {
    err = gw.error();
  }
  base::Error closeErr = co_await p.core->Close();
  co_return base::Join({err, closeErr});
}

}  // namespace

// ---- Run

base::Error Run(base::Context ctx, base::log::Logger logger, Config cfg, std::vector<Option> opts) {
  // Writes to a peer that left must fail with EPIPE rather than end the process.
  ::signal(SIGPIPE, SIG_IGN);
  raiseFileLimit();

  Options o = newOptions(opts);
  capThreadCaches(o.getenv);
  asio::io_context io;
  base::Executor ex = io.get_executor();
  if (!o.clock) o.clock = clock::NewRealClock(ex);

  // Settings that pass validation but deserve a word: hosts that would not make valid SIP
  // hosts, an admin API in plain HTTP off loopback.
  for (const auto& w : cfg.Warnings()) logger.Warn(w);
  const int64_t appConns = checkFileLimit(openFileLimit, cfg.AppMaxConnections, logger);
  auto vault = [&]() -> base::Result<secrets::Vault> {
    auto mk = loadMasterKey(o.getenv, logger);  // wiped on the way out; the vault holds it
    if (!mk) return base::Unexpected(mk.error());
    return secrets::NewVault(mk->Bytes());
  }();
  if (!vault) return vault.error();

  auto st = openStore(cfg.DataDir, o.clock);
  if (!st) return st.error();

  base::Error result = [&]() -> base::Error {
    auto tls = loadTLS(*o.clock, logger, cfg);
    if (!tls) return tls.error();
    base::Event listening;
    sipcore::Config sc;
    sc.Hostname = cfg.Hostname;
    sc.AppListen = cfg.AppListen;
    sc.AppWSSListen = cfg.AppWSSListen;
    sc.AppTLS = tls->settings;
    sc.UpstreamListen = cfg.UpstreamListen;
    sc.UpstreamPort = static_cast<int>(cfg.UpstreamPort);
    sc.UpstreamHostname = cfg.UpstreamHostname;
    sc.Listening = [listening] { listening.Set(); };
    sc.AppLimits = {.MaxConns = static_cast<int>(appConns),
                    .Handshake = cfg.AppHandshakeTimeout,
                    .Idle = cfg.AppIdleTimeout};
    sc.Clock = o.clock;
    sc.SIPLog = cfg.SIPLog;
    sc.SIPLogWriter = o.sipLogWriter(cfg);
    auto core = sipcore::New(ex, logger, std::move(sc));
    if (!core) return base::Errorf("server: %w", core.error());

    Prepared p{ex, logger, st->db, *vault, *core, tls->certs, listening, cfg, o};
    core->reset();

    base::Error err;
    base::Spawn(ex,
                [](base::Context ctx, Prepared& p, base::Error& err) -> asio::awaitable<void> {
                  err = co_await runGateway(ctx, p);
                  p.core.reset();
                }(ctx, p, err));
    // The io threads: up to the CPU count (at least 2), one always and the others while
    // handlers queue up (base/async/io_threads.h); each survives an escaped exception. The
    // run ends once the gateway's task, and all it started, have ended.
    int n = static_cast<int>(std::max(2u, base::NumCPU()));
    base::RunIoThreads(io, {.min = 1, .max = n, .survive = true});
    return err;
  }();
  return base::Join({result, st->close()});
}

}  // namespace zuv::server
