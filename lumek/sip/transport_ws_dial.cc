/*
 * Opens outgoing WebSocket connections, plain or over TLS, for the transport. CreateConnection
 * hands the pool a coroutine that works in strict order: it derives the host names and request
 * target, connects TCP, runs the TLS handshake when secure, performs the WebSocket upgrade and
 * then starts the reader. A failure at one step ends the attempt with an error, and steps after
 * the TCP connect build on the stream the previous one produced. The plain and secure paths share
 * this sequence but word their errors differently.
 */
#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <vector>

#include "base/async/await.h"
#include "base/async/spawn.h"
#include "base/fmt.h"
#include "lumek/sip/message.h"
#include "lumek/sip/parser.h"
#include "lumek/sip/text.h"
#include "lumek/sip/tls_internal.h"
#include "lumek/sip/ws_internal.h"

namespace lumek::sip {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace log = base::log;

namespace {

// The Host and the request target of a WebSocket URI.
struct WSURI {
  // Everything between the scheme and the first '/' or '?', so a port stays in it.
  std::string host;
  std::string path;
};

base::Result<WSURI> wsTarget(std::string_view uri, bool secure) {
  std::string_view scheme = secure ? "wss://" : "ws://";
  if (uri.size() < scheme.size() || !asciiEqualFold(uri.substr(0, scheme.size()), scheme)) {
    return base::Unexpected(
        base::Errorf("invalid URI %q: scheme is not %s", uri, scheme.substr(0, scheme.size() - 3)));
  }
  std::string_view rest = uri.substr(scheme.size());
  std::size_t slash = rest.find_first_of("/?");
  WSURI out{std::string(rest.substr(0, slash)), "/"};
  if (out.host.empty()) return base::Unexpected(base::Errorf("invalid URI %q: no host", uri));
  if (slash != std::string_view::npos) {
    out.path = rest[slash] == '/' ? std::string(rest.substr(slash))
                                  : "/" + std::string(rest.substr(slash));
  }
  return out;
}

}  // namespace

asio::awaitable<base::Result<ConnRef>> TransportWS::CreateConnection(base::Context ctx, Addr laddr,
                                                                     Addr raddr,
                                                                     MessageHandler handler) {
  // No name is resolved here, so the caller must supply the IP. The check comes first because the
  // dial below dereferences raddr.IP.
  if (!raddr.IP || !raddr.IP->IsValid()) {
    if (secure_) co_return base::Unexpected(base::Error::New("remote address IP not resolved"));
    co_return base::Unexpected(base::Errorf("%s dial err=%w", String(),
                                            base::Error::New("remote address IP not resolved")));
  }
  // The captures live in the lambda object, not in the coroutine's frame, so that object has to
  // outlive the dial.
  co_return co_await pool.addSingleflight(
      raddr, laddr, connectionReuse,
      [this, ctx, laddr, raddr,
       handler = std::move(handler)]() -> asio::awaitable<base::Result<ConnectionPtr>> {
        auto strand = co_await asio::this_coro::executor;
        DialerSettings d = dialSettings(DialerCreate, laddr);
        int port = raddr.Port;
        if (port == 0 && secure_) port = 443;
        TCP::endpoint remote(asioAddrFor(*raddr.IP, raddr.IP->Is6() && !raddr.IP->Is4In6()),
                             uint16_t(port));
        std::string hostport = addrOf(remote).String();
        std::string host = raddr.IP->WithZone("").String();
        if (secure_) {
          // The name goes into the URI and the TLS handshake, while TCP still connects to
          // raddr.IP. Without a name, the IP text minus its zone serves for both.
          if (!raddr.Hostname.empty()) host = raddr.Hostname;
          Addr named;
          named.Hostname = host;
          // This is the caller's port, not the defaulted one: with port 0 the socket goes to 443,
          // but DialURI gets an address built with 0.
          named.Port = raddr.Port;
          hostport = named.String();
        }
        // Built before dialling, so a bad URI fails without opening a socket.
        auto target = wsTarget(DialURI ? DialURI(hostport) : std::string(), secure_);
        if (!target) {
          if (secure_) {
            co_return base::Unexpected(
                base::Errorf("parse request wss uri failed: %w", target.error()));
          }
          co_return base::Unexpected(base::Errorf("%s dial err=%w", String(), target.error()));
        }
        ZUV_LOG_DEBUG(log, "Dialing new connection", log::String("raddr", hostport));
        auto sock = co_await dialTCP(ctx, strand, localEndpoint(d), remote, d.Timeout);
        if (!sock) {
          if (secure_) co_return base::Unexpected(base::Errorf("dial TCP error: %w", sock.error()));
          co_return base::Unexpected(base::Errorf("%s dial err=%w", String(), sock.error()));
        }
        StreamPtr st;
        if (secure_) {
          ZUV_LOG_DEBUG(log, "Setuping TLS connection", log::String("hostname", host));
          auto t = co_await tlsClientHandshake(ctx, std::move(*sock), client_, host);
          if (!t) co_return base::Unexpected(base::Errorf("failed to upgrade: %w", t.error()));
          st = std::move(*t);
        } else {
          st = std::make_shared<TCPStream>(std::move(*sock));
        }
        // One reference more than an accepted connection starts with, since this one is also
        // returned to a caller. The reader adopts one of them.
        auto c = std::make_shared<WSConnection>(st, network_, log, BaseConnectionRefs + 2);
        c->writeTimeout = WriteTimeout;
        c->ws().set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
          req.set(beast::http::field::sec_websocket_protocol, "sip");
        }));
        auto [ec] = co_await base::Await(
            ctx, c->ws().async_handshake(target->host, target->path, asio::deferred));
        if (ec) {
          st->Close();
          // A cancelled or expired context is reported as the cause in place of the I/O error it
          // led to.
          base::Error cause = ctx.Err() ? ctx.Err() : errorFromCode(ec);
          if (secure_) co_return base::Unexpected(base::Errorf("failed to upgrade: %w", cause));
          co_return base::Unexpected(base::Errorf("%s dial err=%w", String(), cause));
        }
        ZUV_LOG_DEBUG(log, "New WS connection", log::String("raddr", c->remoteText()));
        // Fails once the transport's scope admits no more tasks. No reader exists then to close
        // the stream, so it is closed here.
        if (!startWSReader(this, c, handler)) {
          st->Close();
          co_return base::Unexpected(ErrNetClosed);
        }
        co_return ConnectionPtr(c);
      });
}

}  // namespace lumek::sip
