#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <vector>

#include "base/async/await.h"
#include "base/async/spawn.h"
#include "base/fmt.h"
#include "lumek/sip/listener_limits.h"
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

// The upgrade of a request whose head the stream's owner read ahead.
asio::awaitable<ErrorCode> acceptReadAhead(WSStream& ws, const std::string& head) {
  beast::http::request_parser<beast::http::empty_body> p;
  p.header_limit(std::uint32_t(head.size() + 1));
  p.eager(true);
  ErrorCode ec;
  p.put(asio::buffer(head), ec);
  if (!ec && !p.is_header_done()) ec = beast::http::error::partial_message;
  if (ec) co_return ec;
  auto [aec] = co_await ws.async_accept(p.get(), base::use_nothrow);
  co_return aec;
}

// An accepted connection's task: the upgrade, then the read loop. The connection and its
// WebSocket state are made once the upgrade request has begun to arrive (or, when the stream's
// owner reads it ahead, once it is whole), so that a client that connects and stalls costs
// little more than its stream.
asio::awaitable<void> wsServeConn(TransportWS* t, std::string network, StreamPtr st,
                                  MessageHandler handler) {
  StreamTimers* lim = st->Timers();
  if (lim) lim->UpgradeStarted();
  std::optional<std::string> head = co_await st->ReadUpgradeHead();
  if (head && head->empty()) {
    // The owner refused the request (too large, late, unreadable): no answer.
    st->Close();
    co_return;
  }
  ErrorCode ec;
  if (!head) ec = co_await st->WaitRead();
  if (ec) {
    t->log.Error("Fail to upgrade", {log::Err("error", errorFromCode(ec))});
    st->Close();
    co_return;
  }
  auto c = std::make_shared<WSConnection>(st, network, t->log, BaseConnectionRefs + 1);
  c->writeTimeout = t->WriteTimeout;
  c->ws().set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(beast::http::field::sec_websocket_protocol, "sip");
  }));
  // A control frame ends the message limit as a whole message does: a client that only pings
  // between messages is not stalling.
  c->ws().control_callback([ws = &c->ws()](websocket::frame_type, beast::string_view) {
    ws->next_layer().messageDone();
  });
  c->ws().next_layer().gatherHead = true;
  if (head) {
    ec = co_await acceptReadAhead(c->ws(), *head);
  } else {
    std::tie(ec) = co_await c->ws().async_accept(base::use_nothrow);
  }
  c->ws().next_layer().gatherHead = false;
  if (!ec) {
    if (lim) lim->UpgradeDone();
    c->ws().next_layer().timeMessages = true;
  }
  if (ec) {
    t->log.Error("Fail to upgrade", {log::Err("error", errorFromCode(ec))});
    st->Close();
    co_return;
  }
  ZUV_LOG_DEBUG(t->log, "New WS connection", log::String("raddr", c->remoteText()));
  t->pool.Add(c->localText(), c);
  t->pool.Add(c->remoteText(), c);
  if (t->scope->Closed()) {
    // The transport closed while this connection was being upgraded.
    t->pool.deleteIf(c->localText(), c.get());
    t->pool.deleteIf(c->remoteText(), c.get());
    st->Close();
  }
  if (!startWSReader(t, c, std::move(handler))) {
    // The transport closed meanwhile: the connection ends as a reader's end would end it.
    t->pool.deleteIf(c->localText(), c.get());
    t->pool.deleteIf(c->remoteText(), c.get());
    c->endWriter();
    if (t->onConnClose) t->onConnClose(*c);
    st->Close();
  }
}

}  // namespace

void TransportWS::init(std::shared_ptr<const Parser> p) {
  initBase(std::move(p), "Transport<" + network_ + ">");
  if (!DialerCreate) DialerCreate = &dialerCreate;
  if (!DialURI) {
    DialURI = [scheme = secure_ ? std::string("wss://") : std::string("ws://")](
                  std::string_view addr) { return scheme + std::string(addr); };
  }
}

void TransportWSS::init(std::shared_ptr<const Parser> p, base::tls::ClientContext client) {
  network_ = "WSS";
  secure_ = true;
  client_ = std::move(client);
  TransportWS::init(std::move(p));
}

asio::awaitable<base::Error> TransportWS::Serve(StreamListenerPtr l, MessageHandler handler) {
  ZUV_LOG_DEBUG(log, "begin listening on", log::String("network", network_),
                log::String("laddr", l->LocalAddr().String()));
  for (;;) {
    auto s = co_await l->Accept();
    if (!s) {
      if (!base::Is(s.error(), ErrNetClosed)) {
        log.Error("Failed to accept connection", {log::Err("error", s.error())});
      }
      co_return s.error();
    }
    StreamPtr st = std::move(*s);
    ZUV_LOG_DEBUG(log, "New connection accept", log::String("addr", st->RemoteAddr().String()));
    if (!scope->Spawn(st->Executor(), wsServeConn(this, network_, st, handler))) st->Close();
  }
}

base::Error TransportWS::Close() { return pool.Clear(); }

}  // namespace lumek::sip
