/*
 * Runs SIP over WebSocket against a real loopback listener and checks both the bytes on the wire
 * and the parsed messages. Three tests speak the protocol by hand: they dial a plain TCP socket,
 * send the HTTP upgrade and, in two of them, frames built by the helper below, while the fixture's
 * input buffer carries leftover bytes from one read to the next. The other two use a second
 * transport layer as the client and send a request one way and a response the other. The
 * coroutines run on two threads, so the close counter is atomic and tests that wait for it poll
 * with a time limit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <vector>

#include "base/async/spawn.h"
#include "base/async/testing.h"
#include "base/tls/config.h"
#include "lumek/sip/netconn.h"
#include "lumek/sip/transport_testutil.h"

namespace lumek::sip {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace testing;

// A client frame (masked unless told otherwise).
std::string frame(uint8_t opcode, std::string_view payload, bool fin = true, bool mask = true) {
  // The length takes the shortest of three forms. A payload of 300 bytes gives the length byte 126
  // and then 0x01 0x2C; one of 70000 bytes gives 127 and then 00 00 00 00 00 01 11 70, high byte
  // first. The mask flag shares the length byte, so it is combined into each form.
  std::string f;
  f.push_back(char((fin ? 0x80 : 0) | opcode));
  uint8_t m = mask ? 0x80 : 0;
  if (payload.size() < 126) {
    f.push_back(char(m | payload.size()));
  } else if (payload.size() < 65536) {
    f.push_back(char(m | 126));
    f.push_back(char(payload.size() >> 8));
    f.push_back(char(payload.size() & 0xff));
  } else {
    f.push_back(char(m | 127));
    for (int i = 7; i >= 0; --i) f.push_back(char((uint64_t(payload.size()) >> (8 * i)) & 0xff));
  }
  // A fixed key keeps the wire bytes the same on each run. It goes between the length and the
  // payload, and payload byte i is combined with key byte i % 4.
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (mask) f.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i)
    f.push_back(mask ? char(payload[i] ^ key[i % 4]) : payload[i]);
  return f;
}

// Server side of a test plus the client's receive buffer. The close callback keeps a pointer to
// the fixture, so the fixture must stay in place until the server has been stopped.
struct WSFixture {
  Collector got;
  Served s;
  StreamListenerPtr l;
  std::atomic<int> closed{0};
  tcp::socket* c = nullptr;
  // Bytes received but not yet used. The upgrade and the frame reader both take from its front, so
  // they must run one after the other.
  std::string in;

  asio::awaitable<tcp::socket> start() {
    auto ex = co_await asio::this_coro::executor;
    s.tl = newLayer();
    s.tl->OnMessage(got.handler());
    // Both callbacks are set before serving starts, so a connection cannot arrive or close
    // unobserved.
    s.tl->ws().onConnClose = [this](const Connection&) { closed++; };
    l = *ListenTCP(ex, "tcp", loopback());
    co_return co_await serveAndDial(s, l, &TransportLayer::ServeWS);
  }

  // Sends the upgrade request and gives the answer's head.
  asio::awaitable<std::string> upgrade(tcp::socket& sock, std::string extra) {
    std::string req =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
        extra + "\r\n";
    co_await asio::async_write(sock, asio::buffer(req), base::use_nothrow);
    // The read may bring in more than the head. Here n counts up to and including the blank line,
    // so cutting n bytes leaves the start of a following frame for readFrame.
    auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(in), "\r\n\r\n",
                                                   base::use_nothrow);
    EXPECT_FALSE(ec) << ec.message();
    std::string head = in.substr(0, n);
    in.erase(0, n);
    co_return head;
  }

  // The next server frame: opcode and payload; opcode -1 at the end of the stream.
  asio::awaitable<std::pair<int, std::string>> readFrame(tcp::socket& sock) {
    // Makes sure that the buffer holds at least k bytes, reading from the socket just when it is
    // short. A false result means that the stream ended or failed first.
    auto need = [&](size_t k) -> asio::awaitable<bool> {
      if (in.size() >= k) co_return true;
      auto [ec, n] =
          co_await asio::async_read(sock, asio::dynamic_buffer(in),
                                    asio::transfer_at_least(k - in.size()), base::use_nothrow);
      co_return !ec;
    };
    if (!co_await need(2)) co_return std::pair<int, std::string>{-1, ""};
    auto* p = reinterpret_cast<const uint8_t*>(in.data());
    int op = p[0] & 0x0f;
    size_t len = p[1] & 0x7f, hdr = 2;
    if (len == 126) {
      if (!co_await need(4)) co_return std::pair<int, std::string>{-1, ""};
      // The second read can make the string grow and move its bytes, so the pointer is taken
      // again.
      p = reinterpret_cast<const uint8_t*>(in.data());
      // Two length bytes, high byte first: 0x9C 0x40 gives 40000.
      len = size_t(p[2]) << 8 | p[3];
      hdr = 4;
    }
    // Server frames carry no mask key, so the payload follows the header directly.
    if (!co_await need(hdr + len)) co_return std::pair<int, std::string>{-1, ""};
    std::string payload = in.substr(hdr, len);
    in.erase(0, hdr + len);
    co_return std::pair<int, std::string>{op, payload};
  }
};

// A client that offers "sip", nothing or "chat" gets the same answer: status 101 with the "sip"
// subprotocol and no Server header.
TEST(TransportWS, UpgradeAlwaysAnswersSipWithoutServerHeader) {
  for (std::string offer :
       {"Sec-WebSocket-Protocol: sip\r\n", "", "Sec-WebSocket-Protocol: chat\r\n"}) {
    // The offer is a parameter and not a capture: parameters are copied into the coroutine's
    // frame, while captures would stay in the lambda object.
    base::testing::RunCoro(
        [](std::string offer) -> asio::awaitable<void> {
          WSFixture f;
          tcp::socket c = co_await f.start();
          std::string head = co_await f.upgrade(c, offer);
          EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
          EXPECT_NE(head.find("\r\nSec-WebSocket-Protocol: sip\r\n"), std::string::npos) << head;
          EXPECT_EQ(head.find("Server:"), std::string::npos) << head;
          co_await f.s.stop(f.l);
        }(offer),
        {.threads = 2});
  }
}

// Sends a mix of frames in a single write, then checks what is answered, what is delivered and how
// the close ends.
TEST(TransportWS, MessagesControlFramesAndClose) {
  base::testing::RunCoro(
      []() -> asio::awaitable<void> {
        WSFixture f;
        tcp::socket c = co_await f.start();
        (void)co_await f.upgrade(c, "");
        std::string big = optionsText("big", 40000, 'z', false);
        std::string one = optionsText("one", 0, 'x', false) + "body to the end";
        // The "one" message is cut into bytes 0 to 29 (text, not final), 30 to 59 (continuation,
        // not final) and the rest (continuation, final). It must come out as one message, although
        // a keep-alive, a ping and a binary frame precede it.
        std::string wire = frame(1, "\r\n\r\n") + frame(9, "are you there") + frame(2, "binary") +
                           frame(1, one.substr(0, 30), false) +
                           frame(0, one.substr(30, 30), false) + frame(0, one.substr(60)) +
                           frame(1, big);
        co_await asio::async_write(c, asio::buffer(wire), base::use_nothrow);
        // The ping is answered; the keep-alive is not.
        auto [op, payload] = co_await f.readFrame(c);
        // 0xA is a pong, which must echo the ping's payload. The keep-alive was sent earlier, so
        // an answer to it would have been read here instead.
        EXPECT_EQ(op, 0xA);
        EXPECT_EQ(payload, "are you there");
        auto m = co_await f.got.next();
        EXPECT_TRUE(m);
        if (m) {
          EXPECT_EQ(m->CallID()->Text(), "one");
          EXPECT_EQ(m->Body(), "body to the end");
          EXPECT_EQ(m->Transport(), "WS");
        }
        auto m2 = co_await f.got.next();
        EXPECT_TRUE(m2);
        if (m2) EXPECT_EQ(m2->Body().size(), 40000u);  // longer than the read buffer, whole
        // Nothing further arrives, so neither the keep-alive nor the binary frame was delivered as
        // a message.
        EXPECT_EQ(co_await f.got.next(50ms), nullptr);

        // The message's source address is the key under which the server's pool holds this
        // connection. The fallback avoids reading a null message after a failed expectation.
        std::string src = m ? m->Source() : "";
        EXPECT_TRUE(f.s.tl->GetConnection("ws", src).has_value());
        // A close frame is answered and ends the connection.
        std::string close = frame(8, std::string("\x03\xe8", 2));
        co_await asio::async_write(c, asio::buffer(close), base::use_nothrow);
        auto [cop, cpayload] = co_await f.readFrame(c);
        EXPECT_EQ(cop, 8);
        // The pool lets the connection go just after its close is reported.
        for (int i = 0; i < 200 && (f.closed == 0 || f.s.tl->GetConnection("ws", src)); ++i) {
          // At most 200 waits of 10 ms, so a connection that stays open fails the checks below
          // after about two seconds instead of hanging.
          co_await sleepFor(10ms);
        }
        EXPECT_EQ(f.closed, 1);
        EXPECT_FALSE(f.s.tl->GetConnection("ws", src).has_value());
        co_await f.s.stop(f.l);
      }(),
      {.threads = 2});
}

// Each case must close the connection once and deliver no message.
TEST(TransportWS, BrokenFramesEndTheConnection) {
  struct Case {
    const char* name;
    std::string wire;
  };
  // 70000 bytes exceed 65535, so the frame uses the eight-byte length form.
  std::string huge(70000, 'h');
  // The unmasked frame holds an ordinary request, so the missing mask is what sets it apart from
  // the frames accepted above.
  for (const Case& tc : std::vector<Case>{{"unmasked", frame(1, optionsText("u"), true, false)},
                                          {"over 65535", frame(1, huge)}}) {
    base::testing::RunCoro(
        [](Case tc) -> asio::awaitable<void> {
          WSFixture f;
          tcp::socket c = co_await f.start();
          (void)co_await f.upgrade(c, "");
          co_await asio::async_write(c, asio::buffer(tc.wire), base::use_nothrow);
          for (int i = 0; i < 300 && f.closed == 0; ++i) co_await sleepFor(10ms);
          EXPECT_EQ(f.closed, 1) << tc.name;
          EXPECT_EQ(co_await f.got.next(20ms), nullptr) << tc.name;
          co_await f.s.stop(f.l);
        }(tc),
        {.threads = 2});
  }
}

// The client side is a transport layer here, which dials, upgrades and masks by itself.
TEST(TransportWS, DialedConnectionCarriesBothWays) {
  base::testing::RunCoro(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        WSFixture f;
        // The fixture dials a raw socket as part of its start; this test needs just the listener
        // and closes that socket.
        tcp::socket unused = co_await f.start();
        unused.close();
        Collector back;
        auto cl = newLayer({WithTransportLayerDialNetworks({"ws"})});
        cl->OnMessage(back.handler());
        // The dial takes its settings and its URI from the transport's functions.
        std::atomic<int> created{0};
        std::string dialed;
        // Counts the call and passes it on, so the dial still gets the usual settings. The hooks
        // refer to locals of this coroutine, which is why the client layer is closed and waited
        // for before they go out of scope.
        cl->ws().DialerCreate = [&created](const std::optional<Addr>& local) {
          created++;
          return dialerCreate(local);
        };
        cl->ws().DialURI = [&dialed](std::string_view addr) {
          dialed = std::string(addr);
          return "ws://" + std::string(addr) + "/sip";
        };
        auto parser = NewParser();
        auto r = AsRequest(*parser->ParseSIP(optionsText("dial")));
        r->SetTransport("WS");
        r->SetDestination("127.0.0.1:" + std::to_string(f.l->LocalAddr().Port));
        auto c = co_await cl->ClientRequestConnection(base::Context(), *r);
        EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
        EXPECT_EQ(created.load(), 1);
        EXPECT_EQ(dialed, "127.0.0.1:" + std::to_string(f.l->LocalAddr().Port));
        if (c) {
          EXPECT_FALSE(co_await (*c)->WriteMsg(*r));
          auto m = co_await f.got.next();
          EXPECT_TRUE(m);
          if (m) {
            auto res = NewResponseFromRequest(*AsRequest(m), 200, "OK", std::nullopt);
            // The response is addressed to the request's source. This test opens no listener for
            // the client, so its arrival shows that it came back over the dialed connection.
            EXPECT_FALSE(co_await f.s.tl->WriteMsgTo(res, m->Source(), "WS"));
            auto got = co_await back.next();
            EXPECT_TRUE(got && !got->IsRequest());
          }
          (void)c->Drop();
        }
        (void)ex;
        (void)cl->Close();
        (void)co_await cl->Wait();
        co_await f.s.stop(f.l);
      }(),
      {.threads = 2});
}

// Same exchange over TLS, plus a check that idle connections hold no extra tasks.
TEST(TransportWSS, SecureWebSocketBothWays) {
  base::testing::RunCoro(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto now = std::chrono::system_clock::now();
        // The certificate names the address that is dialed and serves as the client's root too, so
        // no outside authority is involved. Its validity starts an hour back, which leaves room
        // for clock differences.
        auto pem = *base::tls::GenerateSelfSigned({.CommonName = "t",
                                                   .Hosts = {"127.0.0.1"},
                                                   .NotBefore = now - 1h,
                                                   .NotAfter = now + 24h});
        auto store = std::make_shared<base::tls::CertStore>(
            *base::tls::LoadX509KeyPair(pem.CertPEM, pem.KeyPEM));
        auto server = *base::tls::NewServerContext({.GetCertificate = store->Getter()});
        auto client = *base::tls::NewClientContext({.RootCAsPEM = pem.CertPEM});
        Collector got, back;
        Served s;
        s.tl = newLayer();
        s.tl->OnMessage(got.handler());
        auto l = *NewTLSListener(*ListenTCP(ex, "tcp", loopback()), server);
        // The pointer and the listener are passed as parameters, which live in the coroutine's
        // frame. The serve error is stored before the event is set, so whoever waits for the event
        // can read it.
        base::Spawn(ex, [](Served* s, StreamListenerPtr l) -> asio::awaitable<void> {
          s->serveErr = co_await s->tl->ServeWSS(l);
          s->done.Set();
        }(&s, l));
        auto cl = newLayer({WithTransportLayerDialNetworks({"wss"})}, client);
        cl->OnMessage(back.handler());
        auto& io = asio::query(ex, asio::execution::context);
        // Gives the serving task time to start, so that it is part of the count taken next.
        co_await sleepFor(20ms);
        const size_t before = base::LiveTasks(io);
        auto r = AsRequest(*NewParser()->ParseSIP(optionsText("secure", 3000)));
        r->SetTransport("WSS");
        r->SetDestination("127.0.0.1:" + std::to_string(l->LocalAddr().Port));
        auto c = co_await cl->ClientRequestConnection(base::Context(), *r);
        EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
        if (c) {
          EXPECT_FALSE(co_await (*c)->WriteMsg(*r));
          auto m = co_await got.next();
          EXPECT_TRUE(m);
          if (m) {
            EXPECT_EQ(m->Transport(), "WSS");
            EXPECT_EQ(m->Body().size(), 3000u);
            auto res = NewResponseFromRequest(*AsRequest(m), 200, "OK", std::nullopt);
            EXPECT_FALSE(co_await s.tl->WriteMsgTo(res, m->Source(), "WSS"));
            EXPECT_TRUE(co_await back.next());
          }
          // Between messages neither end's reader keeps a task.
          size_t live = base::LiveTasks(io);
          // Tasks that handled the exchange may end shortly after the response is seen, so the
          // count gets up to a second (200 times 5 ms) to return to its earlier value.
          for (int i = 0; i < 200 && live != before; ++i) {
            co_await sleepFor(5ms);
            live = base::LiveTasks(io);
          }
          EXPECT_EQ(live, before);
          (void)c->Drop();
        }
        (void)cl->Close();
        (void)co_await cl->Wait();
        co_await s.stop(l);
      }(),
      {.threads = 2});
}

}  // namespace
}  // namespace lumek::sip
