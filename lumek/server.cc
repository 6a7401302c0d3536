/*
 * Routes incoming SIP requests to per-method handlers and runs the listeners that bring them in.
 * NewServer hooks dispatch into the user agent's transaction layer; dispatch runs the middlewares,
 * calls the handler for the method or the no-route handler, and the transaction is closed in
 * ended, directly or through finish if the handler had to wait. On the listening side an address
 * is resolved and bound, its closing is tied to the context, and the socket is handed to the
 * transport layer. The handler map and middleware list have no lock here, so they are to be filled
 * before serving starts.
 */
#include "lumek/server.h"

#include <optional>

#include "base/async/spawn.h"
#include "base/fmt.h"
#include "lumek/sip/text.h"

namespace lumek {

namespace asio = boost::asio;
namespace log = base::log;

// Options run after the default logger is set, so this one replaces it. The logger is copied, not
// moved, because a std::function may be called more than once.
ServerOption WithServerLogger(base::log::Logger l) {
  return [l = std::move(l)](Server& s) {
    s.log_ = l;
    return base::Error();
  };
}

base::Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<UserAgent> ua,
                                                std::vector<ServerOption> options) {
  auto s = std::make_shared<Server>(ua);
  s->log_ = log::Default().With({log::String("caller", "Server")});
  for (auto& opt : options) {
    // The first failing option ends construction before the transaction layer is hooked, so a
    // half-configured server never receives requests.
    if (base::Error err = opt(*s)) return base::Unexpected(err);
  }
  // Both lambdas hold the server weakly. A shared pointer would form a cycle: the server owns
  // noRouteHandler_, and it also owns the user agent whose transaction layer stores the other
  // lambda.
  std::weak_ptr<Server> w = s;
  s->noRouteHandler_ = [w](std::shared_ptr<sip::Request> req,
                           std::shared_ptr<sip::ServerTransaction> tx) {
    return Server::noRoute(w, std::move(req), std::move(tx));
  };
  ua->TransactionLayer().OnRequestNow(
      [w](std::shared_ptr<sip::Request> req, std::shared_ptr<sip::ServerTx> tx) {
        return Server::dispatch(w, std::move(req), std::move(tx));
      });
  return s;
}

// Returns nullopt when the request is finished on the calling thread, or an awaitable holding the
// remaining work, which the caller has to run.
std::optional<asio::awaitable<void>> Server::dispatch(std::weak_ptr<Server> w,
                                                      std::shared_ptr<sip::Request> req,
                                                      std::shared_ptr<sip::ServerTx> tx) {
  auto srv = w.lock();
  // The hook can outlive the server; a request arriving then has no handler, so its transaction is
  // terminated at once.
  if (!srv) {
    tx->Terminate();
    return std::nullopt;
  }
  // Middlewares get the request by mutable reference before the lookup, so one that changes Method
  // also changes which handler is chosen.
  for (auto& mw : srv->requestMiddlewares) mw(*req);
  auto it = srv->requestHandlers_.find(req->Method);
  std::optional<asio::awaitable<void>> rest;
  std::exception_ptr escaped;
  // Catches what a handler throws while it is being started. The body of a coroutine handler runs
  // only when awaited, so its exceptions surface in finish.
  try {
    if (it != srv->requestHandlers_.end()) {
      // req and tx are copied into the handler, not moved, because ended or finish still needs
      // them.
      rest = it->second(req, tx);
    } else {
      rest = srv->noRouteHandler_(req, tx);
    }
  } catch (...) {
    escaped = std::current_exception();
  }
  // Moving srv into finish keeps the server alive while the handler waits, and with it the stored
  // handler whose captures a suspended lambda coroutine may still use.
  if (rest) return finish(std::move(srv), std::move(*rest), std::move(req), std::move(tx));
  srv->ended(escaped, *req, *tx);
  return std::nullopt;
}

// Takes its arguments by value so that the coroutine frame owns them until the transaction has
// been ended.
asio::awaitable<void> Server::finish(std::shared_ptr<Server> srv, asio::awaitable<void> rest,
                                     std::shared_ptr<sip::Request> req,
                                     std::shared_ptr<sip::ServerTx> tx) {
  std::exception_ptr escaped;
  try {
    co_await std::move(rest);
  } catch (...) {
    // The exception is stored rather than handled here, so success and failure both pass through
    // the one call to ended.
    escaped = std::current_exception();
  }
  srv->ended(escaped, *req, *tx);
}

void Server::ended(const std::exception_ptr& escaped, const sip::Request& req, sip::ServerTx& tx) {
  if (escaped) {
    // A programmer error in the handler: the peer still gets an answer, and the transaction
    // ends instead of absorbing retransmissions for ever.
    base::LogEscapedException(escaped, "SIP request handler");
    // An ACK is never answered in SIP, and a transaction that already has its final response must
    // not get a second one.
    if (req.Method != sip::ACK && !tx.FinalResponseSent()) {
      auto res = sip::NewResponseFromRequest(req, 500, "Server Internal Error", std::nullopt);
      if (base::Error err = tx.RespondNow(std::move(res))) {
        log_.Error("respond '500 Server Internal Error' failed", {log::Err("error", err)});
      }
    }
  }
  // Reached on every path, including a failed 500, so no handler outcome leaves the transaction
  // unreleased.
  tx.ReleaseEnd();
}

asio::awaitable<void> Server::noRoute(std::weak_ptr<Server> w, std::shared_ptr<sip::Request> req,
                                      std::shared_ptr<sip::ServerTransaction> tx) {
  // The locked pointer is a local of the if statement and so lives across the co_await, keeping
  // the server alive until the 405 has been handled.
  if (auto srv = w.lock()) co_await srv->defaultUnhandledHandler(std::move(req), std::move(tx));
}

void Server::OnRequest(const sip::RequestMethod& method, RequestHandler h) {
  // Wraps h to fit the map shared with OnRequestNow. The optional is always filled, so such a
  // handler always continues in finish. A later registration by either method replaces this one.
  requestHandlers_[method] = [h = std::move(h)](std::shared_ptr<sip::Request> req,
                                                std::shared_ptr<sip::ServerTransaction> tx) {
    return std::optional<asio::awaitable<void>>(h(std::move(req), std::move(tx)));
  };
}

void Server::OnRequestNow(const sip::RequestMethod& method, RequestHandlerNow h) {
  requestHandlers_[method] = std::move(h);
}

// The order is unspecified, since the map is unordered, and the no-route handler is not included.
std::vector<sip::RequestMethod> Server::RegisteredMethods() const {
  std::vector<sip::RequestMethod> out;
  for (const auto& [m, h] : requestHandlers_) out.push_back(m);
  return out;
}

asio::awaitable<void> Server::defaultUnhandledHandler(std::shared_ptr<sip::Request> req,
                                                      std::shared_ptr<sip::ServerTransaction> tx) {
  log_.Warn("SIP request handler not found", {log::String("method", req->Method)});
  auto res = sip::NewResponseFromRequest(*req, 405, "Method Not Allowed", std::nullopt);
  // A failed send is only logged; the transaction is still released by ended after this returns.
  if (base::Error err = co_await tx->Respond(std::move(res))) {
    log_.Error("respond '405 Method Not Allowed' failed", {log::Err("error", err)});
  }
}

// ---- Listening ----

namespace {

// The local address to bind for "host:port".
asio::awaitable<base::Result<sip::Addr>> resolveListenAddr(sip::Resolver& r, std::string network,
                                                           std::string addr) {
  auto hp = sip::ParseAddr(addr);
  if (!hp) co_return base::Unexpected(hp.error());
  sip::Addr a;
  a.Port = hp->Port;
  a.Hostname = hp->Host;
  // For ":5060" only the port is set and IP keeps its default; no lookup is made.
  if (hp->Host.empty()) co_return a;
  // A literal address is used as given, without the resolver and the family filter below.
  if (auto ip = base::netip::ParseAddr(hp->Host)) {
    a.IP = *ip;
    co_return a;
  }
  auto ips = co_await r.LookupIPAddr(base::Context(), hp->Host);
  if (!ips) co_return base::Unexpected(ips.error());
  // "tcp4" accepts only IPv4 results and "udp6" only the others; a plain "udp" or "tcp" takes the
  // first address returned.
  bool want4 = network.ends_with('4'), want6 = network.ends_with('6');
  for (const auto& ip : *ips) {
    if ((want4 && !ip.Is4()) || (want6 && ip.Is4())) continue;
    a.IP = ip;
    co_return a;
  }
  // Also reached when the name resolves but only to the wrong family, such as an IPv6-only host
  // with "udp4".
  co_return base::Unexpected(base::Errorf("no suitable address found for %s", hp->Host));
}

}  // namespace

// The coroutine and its close callback use this without owning it, so the caller must keep the
// Server alive until the call has completed.
asio::awaitable<base::Error> Server::ListenAndServe(base::Context ctx, std::string network,
                                                    std::string addr,
                                                    ListenReadyFuncCtxValue ready) {
  network = sip::ASCIIToLower(network);
  bool udp = network == "udp" || network == "udp4" || network == "udp6";
  bool tcp = network == "tcp" || network == "tcp4" || network == "tcp6";
  bool ws = network == "ws" || network == "ws4" || network == "ws6";
  if (!udp && !tcp && !ws) co_return ErrProtocolNotSupported;
  // WebSocket runs over TCP, so the family digit is carried over: "ws4" binds "tcp4" and "ws"
  // binds "tcp".
  std::string lnet = ws ? "tcp" + network.substr(2) : network;

  auto ua = ua_;
  auto laddr = co_await resolveListenAddr(*sip::DefaultResolver(), lnet, addr);
  if (!laddr) co_return base::Errorf("fail to resolve address. err=%w", laddr.error());

  // The returned callback holds its own copy of the listener handle, so it can still close the
  // socket whenever the context ends.
  auto closer = [this](auto listener) {
    return [this, listener] {
      if (base::Error err = listener->Close()) {
        log_.Error("Failed to close listener", {log::Err("error", err)});
      }
    };
  };
  if (udp) {
    auto pc = sip::ListenUDP(ua->Executor(), lnet, *laddr);
    if (!pc) co_return base::Errorf("listen udp error. err=%w", pc.error());
    // Armed before ready is called, so a context that ends during the callback still closes the
    // socket. The stop call after serving withdraws it.
    auto stop = base::AfterFunc(ctx, closer(*pc));
    // Reports the address actually bound, which matters for port 0, where the system picks the
    // port.
    if (ready) ready(network, (*pc)->LocalAddr().String());
    base::Error err = co_await ServeUDP(*pc);
    (void)stop();
    co_return err;
  }
  // The empty TLS context is what makes serveStream listen in plain text.
  co_return co_await serveStream(ctx, lnet, *laddr, ws ? "ws" : "tcp", {}, std::move(ready));
}

asio::awaitable<base::Error> Server::ListenAndServeTLS(base::Context ctx, std::string network,
                                                       std::string addr,
                                                       base::tls::ServerContext tls,
                                                       ListenReadyFuncCtxValue ready) {
  network = sip::ASCIIToLower(network);
  // Here "tcp" and "ws" also mean their TLS forms; the caller chose encryption by calling this
  // method.
  bool sipTLS = network == "tls" || network == "tcp" || network == "tcp4" || network == "tcp6";
  bool wss = network == "wss" || network == "ws" || network == "ws4" || network == "ws6";
  if (!sipTLS && !wss) co_return ErrProtocolNotSupported;
  std::string lnet = "tcp";
  // Keeps only the family digit: "ws6" gives "tcp6", while "tls" and "wss" stay "tcp".
  if (network.ends_with('4') || network.ends_with('6')) lnet += network.back();

  auto laddr = co_await resolveListenAddr(*sip::DefaultResolver(), lnet, addr);
  if (!laddr) co_return base::Errorf("fail to resolve address. err=%w", laddr.error());
  if (!tls) tls = ua_->TLSConfig().Server;
  co_return co_await serveStream(ctx, lnet, *laddr, wss ? "wss" : "tls", std::move(tls),
                                 std::move(ready));
}

// Listens on a stream network and serves what it accepts as kind ("tcp", "ws", "tls", "wss";
// the last two over TLS with tls) until the listener fails or ctx ends.
asio::awaitable<base::Error> Server::serveStream(base::Context ctx, std::string lnet,
                                                 sip::Addr laddr, std::string kind,
                                                 base::tls::ServerContext tls,
                                                 ListenReadyFuncCtxValue ready) {
  // Read before tls is moved into the TLS listener below; afterwards the context could no longer
  // be tested.
  const bool overTLS = static_cast<bool>(tls);
  auto l = sip::ListenTCP(ua_->Executor(), lnet, laddr);
  if (!l && overTLS) co_return base::Errorf("listen tls error. err=%w", l.error());
  if (!l) co_return base::Errorf("listen tcp error. err=%w", l.error());
  sip::StreamListenerPtr listener = *l;
  if (overTLS) {
    auto tl = sip::NewTLSListener(listener, std::move(tls));
    // No close callback is registered yet, so the raw listener has to be closed here when wrapping
    // fails.
    if (!tl) {
      (void)listener->Close();
      co_return base::Errorf("listen tls error. err=%w", tl.error());
    }
    listener = *tl;
  }
  // Registered after the wrapping, so that the callback closes the listener actually being served.
  auto stop = base::AfterFunc(ctx, [this, listener] {
    if (base::Error err = listener->Close()) {
      log_.Error("Failed to close listener", {log::Err("error", err)});
    }
  });
  // With TLS ready gets the kind, "tls" or "wss"; otherwise the bound network, so a "ws4" listener
  // is reported as "tcp4".
  if (ready) ready(overTLS ? kind : lnet, listener->LocalAddr().String());
  base::Error err;
  // lnet is a TCP name in all four cases, so only kind tells which protocol to speak; "tcp" falls
  // to the last branch.
  if (kind == "ws") {
    err = co_await ServeWS(listener);
  } else if (kind == "tls") {
    err = co_await ServeTLS(listener);
  } else if (kind == "wss") {
    err = co_await ServeWSS(listener);
  } else {
    err = co_await ServeTCP(listener);
  }
  (void)stop();
  co_return err;
}

// ListenAndServe comes here after binding. Called directly with a socket the caller has bound, no
// context is attached, so closing it is up to the caller; the four stream variants work the same
// way.
asio::awaitable<base::Error> Server::ServeUDP(sip::PacketConnPtr c) {
  co_return co_await ua_->TransportLayer().ServeUDP(std::move(c));
}
asio::awaitable<base::Error> Server::ServeTCP(sip::StreamListenerPtr l) {
  co_return co_await ua_->TransportLayer().ServeTCP(std::move(l));
}
asio::awaitable<base::Error> Server::ServeTLS(sip::StreamListenerPtr l) {
  co_return co_await ua_->TransportLayer().ServeTLS(std::move(l));
}
asio::awaitable<base::Error> Server::ServeWS(sip::StreamListenerPtr l) {
  co_return co_await ua_->TransportLayer().ServeWS(std::move(l));
}
asio::awaitable<base::Error> Server::ServeWSS(sip::StreamListenerPtr l) {
  co_return co_await ua_->TransportLayer().ServeWSS(std::move(l));
}

// Passes res straight to the transport layer; no ServerTx takes part.
asio::awaitable<base::Error> Server::WriteResponse(std::shared_ptr<sip::Response> res) {
  co_return co_await ua_->TransportLayer().WriteMsg(std::move(res));
}

}  // namespace lumek
