// The core: construction, the listeners, stray responses, the counts and the self-signed
// certificate.

#include <boost/asio/awaitable.hpp>
#include <exception>

#include "base/async/panic.h"
#include "base/netip/hostport.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "lumek/sip/addr.h"
#include "lumek/sip/connection.h"
#include "lumek/sip/listener_limits.h"
#include "lumek/sip/resolver.h"
#include "lumek/sip/transaction_layer.h"
#include "lumek/sip/transport_layer.h"
#include "zuv/sipcore/internal.h"
#include "zuv/telemetry/logging.h"

namespace zuv::sipcore {

namespace asio = boost::asio;
namespace log = base::log;

namespace {

// Lets a 32768-byte message out over UDP (the stack refuses UDPMTUSize - 200 and more).
const bool kUDPSizeSet = [] {
  // Stored once for the whole process while static objects are set up, not per core. New mentions
  // the constant so that it counts as used.
  sip::UDPMTUSize.store(int(sip::TransportBufferSize) + 200);
  return true;
}();

// The port of a "host:port" text.
base::Result<int> portOf(std::string_view hostport) {
  auto hp = sip::ParseAddr(hostport);
  if (!hp) return base::Unexpected(hp.error());
  return hp->Port;
}

// The local address to bind for "host:port": an IP literal, no host (any address), or a name
// resolved to its first address.
asio::awaitable<base::Result<sip::Addr>> listenAddr(std::string hostport) {
  // The text is taken by value because the coroutine frame then holds its own copy, which outlasts
  // a caller's temporary across the lookup below.
  auto hp = sip::ParseAddr(hostport);
  if (!hp) co_return base::Unexpected(hp.error());
  sip::Addr a;
  a.Port = hp->Port;
  a.Hostname = hp->Host;
  if (hp->Host.empty()) co_return a;
  // The literal is tried before the resolver, so a plain IP address costs no lookup and can't fail
  // with one.
  if (auto ip = base::netip::ParseAddr(hp->Host)) {
    a.IP = *ip;
    co_return a;
  }
  auto ips = co_await sip::DefaultResolver()->LookupIPAddr(base::Context(), hp->Host);
  if (!ips) co_return base::Unexpected(ips.error());
  // An empty list is turned into an error here because front() below needs at least one element.
  if (ips->empty()) co_return base::Unexpected(base::Errorf("no address found for %s", hp->Host));
  a.IP = ips->front();
  co_return a;
}

}  // namespace

// An empty tag that the constructor takes first. It is defined in this source file, so code that
// sees just its declaration can't make one and has to go through New.
struct Core::Private {};

// Checks and completes cfg, makes the core, then hangs the user agent, the server and two clients
// on its state. A failing step returns an error, and the half-built core goes away with c. The
// listeners are bound later, in Start.
base::Result<std::shared_ptr<Core>> New(base::Executor ex, base::log::Logger logger, Config cfg) {
  (void)kUDPSizeSet;
  if (cfg.AppLimits.MaxConns <= 0 || cfg.AppLimits.Handshake <= clock::Duration::zero()) {
    return base::Unexpected(
        base::Error::New("sipcore: the app connection cap and handshake time are required"));
  }
  // This has to come before cfg moves into the core, since the constructor hands the clock on to
  // the ended-INVITE table.
  if (!cfg.Clock) cfg.Clock = clock::NewRealClock(ex);
  if (cfg.UpstreamPort == 0) {
    auto p = portOf(cfg.UpstreamListen);
    if (!p) return base::Unexpected(base::Errorf("sipcore: upstream listen: %w", p.error()));
    cfg.UpstreamPort = *p;
  }
  // A port stays 0 when its listen text is empty.
  int appPort = 0, wssPort = 0;
  if (!cfg.AppListen.empty()) {
    auto p = portOf(cfg.AppListen);
    if (!p) return base::Unexpected(base::Errorf("sipcore: app listen: %w", p.error()));
    appPort = *p;
  }
  if (!cfg.AppWSSListen.empty()) {
    auto p = portOf(cfg.AppWSSListen);
    if (!p) return base::Unexpected(base::Errorf("sipcore: app WSS listen: %w", p.error()));
    wssPort = *p;
  }
  // logger and cfg are moved from here, so the rest of the function reads st.cfg and st.log.
  auto c = std::make_shared<Core>(Core::Private{}, ex, std::move(logger), std::move(cfg));
  auto& st = *c->st_;
  st.appPort = appPort;
  st.wssPort = wssPort;

  // The state owns the user agent and the user agent keeps the callbacks below. A shared pointer
  // in them would close a cycle and neither would be freed.
  std::weak_ptr<Core::State> w = c->st_;
  auto ua = lumek::NewUA(
      ex, {lumek::WithUserAgent("zuv"), lumek::WithUserAgentHostname(st.cfg.Hostname),
           lumek::WithUserAgenTLSConfig({.Server = st.cfg.AppTLS, .Client = {}}),
           lumek::WithUserAgentTransportLayerOptions({sip::WithTransportLayerLogger(st.log)}),
           lumek::WithUserAgentTransactionLayerOptions(
               {sip::WithTransactionLayerLogger(st.log),
                sip::WithTransactionLayerScreen([w](const sip::Request& req) -> sip::ScreenVerdict {
                  // load() takes its own reference, so Screen can swap the function while this
                  // request is being judged. Without a state or a function the request gets a
                  // default verdict.
                  auto s = w.lock();
                  auto screen = s ? s->screen.load() : nullptr;
                  return screen ? (*screen)(req) : sip::ScreenVerdict{};
                }),
                sip::WithTransactionLayerUnhandledResponseHandler(
                    [w](std::shared_ptr<sip::Response> res) -> asio::awaitable<void> {
                      // s stays in the coroutine across the wait and keeps the state alive until
                      // onStray is done.
                      if (auto s = w.lock()) co_await s->onStray(std::move(res));
                    })})});
  if (!ua) return base::Unexpected(base::Errorf("sipcore: user agent: %w", ua.error()));
  st.ua = *ua;
  auto server = lumek::NewServer(st.ua, {lumek::WithServerLogger(st.log)});
  if (!server) return base::Unexpected(base::Errorf("sipcore: server: %w", server.error()));
  st.server = *server;
  auto appClient = lumek::NewClient(
      st.ua, {lumek::WithClientLogger(st.log), lumek::WithClientHostname(st.cfg.Hostname)});
  if (!appClient) return base::Unexpected(base::Errorf("sipcore: client: %w", appClient.error()));
  st.appClient = *appClient;
  // Both clients share one user agent. This one presents the core under pbxHost and UpstreamPort,
  // which can differ from the Hostname that the app client uses.
  auto pbxClient = lumek::NewClient(
      st.ua, {lumek::WithClientLogger(st.log), lumek::WithClientHostname(st.pbxHost),
              lumek::WithClientPort(st.cfg.UpstreamPort), lumek::WithClientNAT()});
  if (!pbxClient) {
    return base::Unexpected(base::Errorf("sipcore: PBX client: %w", pbxClient.error()));
  }
  st.pbxClient = *pbxClient;
  if (st.cfg.SIPLog) {
    // The level is looked at once, here. Raising it to debug later doesn't start the trace.
    if (!st.log.Enabled(log::Level::Debug)) {
      st.log.Warn("sip_log is on but log_level isn't debug, so zuv logs no SIP messages");
    } else {
      st.sipLog =
          std::make_shared<internal::SIPLogQueue>(st.cfg.Clock, st.log, st.cfg.SIPLogWriter);
      st.sipLog->start();
    }
  }
  return c;
}

Core::Core(Private, base::Executor ex, base::log::Logger logger, Config cfg)
    : st_(std::make_shared<State>()) {
  st_->ex = std::move(ex);
  st_->cfg = std::move(cfg);
  // New passes this logger, not the caller's, to the transport, transaction, server and client
  // parts, so the wrapper covers what they log.
  st_->log =
      logger.handler() ? log::Logger(telemetry::DropRawMessages(logger.handler())) : log::Logger();
  st_->pbxHost = st_->cfg.UpstreamHostname.empty() ? st_->cfg.Hostname : st_->cfg.UpstreamHostname;
  for (const std::string* l : {&st_->cfg.AppListen, &st_->cfg.AppWSSListen,
                               &st_->cfg.UpstreamListen}) {
    // A text that doesn't split is passed over without an error; New and Start do their own
    // parsing and report it.
    auto hp = base::SplitHostPort(*l);
    if (hp && !internal::isUnspecified(hp->host)) st_->listenHosts.push_back(hp->host);
  }
  // The list may hold a name twice: with no UpstreamHostname the second entry equals the first.
  st_->ownHosts.emplace_back(st_->cfg.Hostname);
  st_->ownHosts.emplace_back(st_->pbxHost);
  for (const std::string& h : st_->listenHosts) st_->ownHosts.emplace_back(h);
  // This is the port in the listen text, kept apart from cfg.UpstreamPort, which may be configured
  // to another number.
  if (auto hp = sip::ParseAddr(st_->cfg.UpstreamListen)) st_->upstreamListenPort = hp->Port;
  st_->ended = std::make_shared<internal::EndedInvites>(st_->cfg.Clock);
}

// A destructor can't wait as a coroutine does, so it uses stop() where Close awaits stopAsync().
Core::~Core() {
  // A core dropped without Close still takes its tracer out.
  if (st_->sipLog) st_->sipLog->stop();
}

const std::string& Core::Hostname() const { return st_->cfg.Hostname; }

lumek::UserAgent& Core::UA() const { return *st_->ua; }

// Case is ignored, and a transport other than "wss" is answered with the TLS listener's count. The
// pointer is null until that listener is bound, which gives 0.
int64_t Core::AppConnections(std::string_view transport) const {
  auto l = base::EqualFold(transport, "wss") ? st_->wss.load() : st_->app.load();
  return l ? l->Open() : 0;
}

// Both app listeners share this counter, so refusals on TLS and WSS are added together.
int64_t Core::RefusedAppConnections() const { return st_->conns->refused.load(); }

std::vector<std::pair<std::string, size_t>> Core::TableSizes() const {
  auto [branches, queued] = st_->ended->size();
  auto& txl = st_->ua->TransactionLayer();
  return {{"ended_invites", branches},
          {"ended_invite_queue", queued},
          {"client_transactions", txl.ClientTransactions()},
          {"server_transactions", txl.ServerTransactions()}};
}

uint64_t Core::SIPLogDropped() const { return st_->sipLog ? st_->sipLog->Dropped() : 0; }

// An empty function removes the hook. The pointer is swapped atomically, and a call already
// running keeps the old function alive.
void Core::OnStrayResponse(std::function<void(std::shared_ptr<sip::Response>)> hook) {
  st_->stray.store(
      hook ? std::make_shared<std::function<void(std::shared_ptr<sip::Response>)>>(std::move(hook))
           : nullptr);
}

void Core::Screen(std::function<sip::ScreenVerdict(const sip::Request&)> screen) {
  st_->screen.store(screen
                        ? std::make_shared<std::function<sip::ScreenVerdict(const sip::Request&)>>(
                              std::move(screen))
                        : nullptr);
}

void Core::OnPanic(std::function<void()> hook) {
  st_->panicked.store(hook ? std::make_shared<std::function<void()>>(std::move(hook)) : nullptr);
}

void Core::State::runPanicHook() {
  if (auto h = panicked.load()) (*h)();
}

asio::awaitable<void> Core::State::onStray(std::shared_ptr<sip::Response> res) {
  auto hook = stray.load();
  if (!hook) co_return;
  std::exception_ptr escaped;
  try {
    (*hook)(res);
  } catch (...) {
    // The hook got a copy of the pointer, so res is still there for the Call-ID below.
    escaped = std::current_exception();
  }
  if (escaped) {
    log.Error("stray response panic", {log::String("call_id", CallID(*res)),
                                       log::String("panic", base::ExceptionText(escaped)),
                                       log::String("stack", base::ExceptionStack(escaped))});
    // The hook comes after the log line, so whoever sees the hook run can already find the line.
    // The stray-response test counts on that.
    runPanicHook();
  }
}

namespace {

// One app listener: TCP, TLS over it, the app wrappers, served by the stack until it fails.
asio::awaitable<base::Error> serveApps(std::shared_ptr<Core::State> st, base::Context ctx,
                                       std::string addr, bool wss, std::function<void()> ready,
                                       std::shared_ptr<const internal::AppListenerShared> sh) {
  auto la = co_await listenAddr(addr);
  if (!la) co_return base::Errorf("sipcore: app listener: %w", la.error());
  auto tcp = sip::ListenTCP(st->ex, "tcp", *la);
  if (!tcp) co_return base::Errorf("sipcore: app listener: %w", tcp.error());
  // The app limits replace the stack's set-up limits; a message under way keeps its own.
  sip::StreamLimits lim;
  lim.Message = sip::DefaultStreamLimits().Message;
  (void)sip::SetStreamLimits(*tcp, lim);
  auto tls = sip::NewTLSListener(*tcp, st->ua->TLSConfig().Server);
  // The hook that closes the listener on cancellation isn't set yet, so this path closes the bound
  // socket itself.
  if (!tls) {
    (void)(*tcp)->Close();
    co_return base::Errorf("sipcore: app listener: %w", tls.error());
  }
  auto al = std::make_shared<internal::AppListener>(*tls, sh);
  sip::StreamListenerPtr outer = al;
  // The server gets the upgrade wrapper, while st->wss keeps the inner listener, whose Open()
  // AppConnections reads.
  if (wss) {
    outer =
        std::make_shared<internal::UpgradeAhead>(al, st->cfg.Clock, st->cfg.AppLimits.Handshake);
    st->wss.store(al);
  } else {
    st->app.store(al);
  }
  // Cancellation reaches the serve loop by closing its listener; Start then sorts the resulting
  // error.
  auto stop = base::AfterFunc(ctx, [outer] { (void)outer->Close(); });
  // Called after the bind and after the listener is stored, so AppConnections already has it when
  // Listening fires.
  ready();
  base::Error err =
      wss ? co_await st->server->ServeWSS(outer) : co_await st->server->ServeTLS(outer);
  (void)stop();
  co_return err;
}

// TCP toward PBXs, with a cap on open connections per source.
asio::awaitable<base::Error> servePBXTCP(std::shared_ptr<Core::State> st, base::Context ctx,
                                         std::function<void()> ready) {
  auto la = co_await listenAddr(st->cfg.UpstreamListen);
  if (!la) co_return base::Errorf("fail to resolve address. err=%w", la.error());
  auto tcp = sip::ListenTCP(st->ex, "tcp", *la);
  if (!tcp) co_return base::Errorf("listen tcp error. err=%w", tcp.error());
  auto l = std::make_shared<internal::SourceCapListener>(*tcp, internal::kPBXConnsPerSource);
  auto stop = base::AfterFunc(ctx, [l] { (void)l->Close(); });
  ready();
  base::Error err = co_await st->server->ServeTCP(l);
  (void)stop();
  co_return err;
}

}  // namespace

asio::awaitable<base::Error> Core::Start(base::Context ctx) {
  auto st = st_;
  const bool wss = !st->cfg.AppWSSListen.empty();
  // One bind each for app TLS, PBX UDP and PBX TCP makes 3; WSS makes it 4.
  const int want = wss ? 4 : 3;
  auto count = std::make_shared<std::atomic<int>>(0);
  // fetch_add returns the old value, so with want at 4 the fourth caller sees 3 + 1 and makes the
  // one call. If a listener fails to bind, the count stays short and Listening isn't called.
  std::function<void()> ready = [count, want, listening = st->cfg.Listening] {
    if (count->fetch_add(1) + 1 == want && listening) listening();
  };
  // One object for both app listeners: the connection cap and the handshake warnings are counted
  // across TLS and WSS together.
  auto sh = std::make_shared<internal::AppListenerShared>();
  sh->lim = st->cfg.AppLimits;
  sh->clock = st->cfg.Clock;
  sh->log = st->log;
  sh->all = st->conns;
  sh->handshakeWarn =
      std::make_shared<internal::WarnLimiter>(st->cfg.Clock, std::chrono::minutes(10), 4096);

  auto [cctx, cancel] = base::WithCancel(ctx);
  base::TaskGroup g(st->ex, cctx);
  // The tasks get the group's context, not ctx, so one listener's failure also closes the others
  // and Wait can return.
  g.Go(serveApps(st, g.ctx(), st->cfg.AppListen, false, ready, sh));
  if (wss) g.Go(serveApps(st, g.ctx(), st->cfg.AppWSSListen, true, ready, sh));
  g.Go(st->server->ListenAndServe(g.ctx(), "udp", st->cfg.UpstreamListen,
                                  [ready](std::string, std::string) { ready(); }));
  g.Go(servePBXTCP(st, g.ctx(), ready));
  base::Error err = co_await g.Wait();
  // After a requested stop, a closed-listener error is the expected end and becomes success.
  // Another error is still returned, as is a closed listener that nobody asked for.
  if (ctx.Err() && (!err || base::Is(err, sip::ErrNetClosed))) co_return base::Error();
  co_return err;
}

asio::awaitable<base::Error> Core::Close() {
  // The trace is finished before the user agent closes, so messages queued until then are written.
  if (st_->sipLog) co_await st_->sipLog->stopAsync();
  co_return co_await st_->ua->Close();
}

base::Result<CertPEM> SelfSignedCert(std::chrono::system_clock::time_point now,
                                     std::chrono::system_clock::duration lifetime,
                                     const std::vector<std::string>& hosts) {
  base::tls::SelfSignedOptions o;
  o.CommonName = "zuv";
  o.Hosts = hosts;
  // Starting an hour early allows for peers whose clocks run behind. With now at 12:00 and a
  // lifetime of 24 hours, the certificate is valid from 11:00 to 12:00 the next day.
  o.NotBefore = now - std::chrono::hours(1);
  o.NotAfter = now + lifetime;
  auto p = base::tls::GenerateSelfSigned(o);
  if (!p) return base::Unexpected(base::Errorf("sipcore: %w", p.error()));
  return CertPEM{std::move(p->CertPEM), std::move(p->KeyPEM)};
}

}  // namespace zuv::sipcore
