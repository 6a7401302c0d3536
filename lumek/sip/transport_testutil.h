#pragma once

// Helpers of the transport tests: a message collector, SIP texts, and a loopback listener
// served by a transport layer.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/async/await.h"
#include "base/async/chan.h"
#include "base/async/context.h"
#include "base/async/spawn.h"
#include "base/netip/netip.h"
#include "base/tls/config.h"
#include "lumek/sip/log_capture.h"
#include "lumek/sip/message.h"
#include "lumek/sip/parser.h"
#include "lumek/sip/transport_layer.h"

namespace lumek::sip::testing {

// A self-signed certificate for 127.0.0.1: the server context that presents it and a client
// context that trusts it.
struct TLSCerts {
  base::tls::ServerContext server;
  base::tls::ClientContext client;
};

inline TLSCerts makeCerts() {
  using namespace std::chrono_literals;
  auto now = std::chrono::system_clock::now();
  auto pem = base::tls::GenerateSelfSigned(
      {.CommonName = "test", .Hosts = {"127.0.0.1"}, .NotBefore = now - 1h, .NotAfter = now + 24h});
  EXPECT_TRUE(pem.has_value());
  auto cert = base::tls::LoadX509KeyPair(pem->CertPEM, pem->KeyPEM);
  EXPECT_TRUE(cert.has_value());
  auto store = std::make_shared<base::tls::CertStore>(*cert);
  return {*base::tls::NewServerContext({.GetCertificate = store->Getter()}),
          *base::tls::NewClientContext({.RootCAsPEM = pem->CertPEM})};
}

using namespace std::chrono_literals;

inline Addr loopback(int port = 0) {
  Addr a;
  a.IP = *base::netip::ParseAddr("127.0.0.1");
  a.Port = port;
  return a;
}

// An OPTIONS request with a body of n copies of fill.
inline std::string optionsText(const std::string& callID, size_t n = 0, char fill = 'x',
                               bool contentLength = true) {
  std::string body(n, fill);
  std::string s =
      "OPTIONS sip:gw@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bK." +
      callID + "\r\nFrom: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:gw@127.0.0.1>\r\nCall-ID: " + callID +
      "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\n";
  if (contentLength) s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return s + "\r\n" + body;
}

// Collects the messages a handler receives.
struct Collector {
  std::shared_ptr<base::Chan<std::shared_ptr<Message>>> ch =
      std::make_shared<base::Chan<std::shared_ptr<Message>>>(1024);
  MessageHandler handler() {
    return [ch = ch](std::shared_ptr<Message> m) { (void)ch->TrySend(std::move(m)); };
  }
  // The next message, or null after the time-out.
  boost::asio::awaitable<std::shared_ptr<Message>> next(
      std::chrono::milliseconds timeout = 5000ms) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), timeout);
    auto r = co_await ch->Receive(ctx);
    co_return r ? *r : nullptr;
  }
};

inline boost::asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(base::use_nothrow);
}

// A layer serving one listener in a task of its own; stop() ends it all.
struct Served {
  std::shared_ptr<TransportLayer> tl;
  base::Event done;
  base::Error serveErr;

  // Closes the listener (or socket), waits for the serve task, closes the layer and waits for
  // its connection tasks.
  template <class L>
  boost::asio::awaitable<void> stop(const L& l) {
    (void)l->Close();
    (void)co_await done.Wait(base::Context());
    (void)tl->Close();
    (void)co_await tl->Wait();
  }
};

// Serves the UDP socket pc with s.tl in a task of its own.
inline void serveUDP(Served& s, const boost::asio::any_io_executor& ex, PacketConnPtr pc) {
  base::Spawn(ex, [](Served* s, PacketConnPtr pc) -> boost::asio::awaitable<void> {
    s->serveErr = co_await s->tl->ServeUDP(pc);
    s->done.Set();
  }(&s, std::move(pc)));
}

// Serves the stream listener l with s.tl's serve (&TransportLayer::ServeTCP, ServeWS, ...) in a
// task of its own, and connects a raw TCP client to it.
inline boost::asio::awaitable<boost::asio::ip::tcp::socket> serveAndDial(
    Served& s, StreamListenerPtr l,
    boost::asio::awaitable<base::Error> (TransportLayer::*serve)(StreamListenerPtr)) {
  auto ex = co_await boost::asio::this_coro::executor;
  base::Spawn(ex, [](Served* s, StreamListenerPtr l, auto serve) -> boost::asio::awaitable<void> {
    s->serveErr = co_await ((*s->tl).*serve)(l);
    s->done.Set();
  }(&s, l, serve));
  boost::asio::ip::tcp::socket c(ex);
  auto [ec] = co_await c.async_connect(
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                     uint16_t(l->LocalAddr().Port)),
      base::use_nothrow);
  EXPECT_FALSE(ec) << ec.message();
  co_return c;
}

inline std::shared_ptr<TransportLayer> newLayer(std::vector<TransportLayerOption> opts = {},
                                                base::tls::ClientContext client = {}) {
  auto tl = NewTransportLayer(nullptr, NewParser(), std::move(client), std::move(opts));
  EXPECT_TRUE(tl.has_value());
  return *tl;
}

}  // namespace lumek::sip::testing
