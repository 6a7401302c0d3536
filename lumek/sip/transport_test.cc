#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/async/testing.h"
#include "base/netip/asio.h"
#include "base/strconv.h"
#include "base/sync.h"
#include "base/tls/config.h"
#include "base/tls/stream.h"
#include "lumek/sip/log_capture.h"
#include "lumek/sip/netconn.h"
#include "lumek/sip/netconn_internal.h"
#include "lumek/sip/tracer.h"
#include "lumek/sip/transport_testutil.h"

namespace lumek::sip {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace testing;

// One TCP listener served by a layer; a raw client connected to it.
struct TCPFixture {
  Collector got;
  Served s;
  StreamListenerPtr l;
  std::atomic<int> closed{0};

  asio::awaitable<tcp::socket> start(std::vector<TransportLayerOption> opts = {}) {
    auto ex = co_await asio::this_coro::executor;
    s.tl = newLayer(std::move(opts));
    s.tl->OnMessage(got.handler());
    s.tl->tcp().onConnClose = [this](const Connection&) { closed++; };
    l = *ListenTCP(ex, "tcp", loopback());
    co_return co_await serveAndDial(s, l, &TransportLayer::ServeTCP);
  }
};

asio::awaitable<void> send(tcp::socket& c, std::string_view b) {
  auto [ec, n] = co_await asio::async_write(c, asio::buffer(b), base::use_nothrow);
  EXPECT_FALSE(ec) << ec.message();
}

// What the peer reads within the time-out ("" when nothing, "EOF" at the end).
asio::awaitable<std::string> readSome(tcp::socket& c, std::chrono::milliseconds timeout) {
  asio::steady_timer t(co_await asio::this_coro::executor, timeout);
  t.async_wait([&c](boost::system::error_code ec) {
    if (!ec) c.cancel();
  });
  char buf[256];
  auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), base::use_nothrow);
  t.cancel();
  if (ec == asio::error::eof || ec == asio::error::connection_reset) co_return "EOF";
  co_return std::string(buf, n);
}

TEST(TransportTCP, DeliversMessagesAsTheStreamCutsThem) {
  base::testing::RunCoro(
      []() -> asio::awaitable<void> {
        TCPFixture f;
        tcp::socket c = co_await f.start();
        // Two messages in one write, then one split inside its header block, then one whose
        // final CR LF comes in a read of its own.
        co_await send(c, optionsText("a") + optionsText("b"));
        std::string m = optionsText("c", 10);
        co_await send(c, m.substr(0, 40));
        co_await sleepFor(30ms);
        co_await send(c, m.substr(40));
        std::string d = optionsText("d");
        co_await send(c, d.substr(0, d.size() - 2));
        co_await sleepFor(30ms);
        co_await send(c, "\r\n");
        for (const char* want : {"a", "b", "c", "d"}) {
          auto got = co_await f.got.next();
          if (!got) {
            ADD_FAILURE() << "no message " << want;
            break;
          }
          EXPECT_EQ(got->CallID()->Text(), want);
          EXPECT_EQ(got->Transport(), "TCP");
          EXPECT_EQ(got->Source(), base::netip::FromAsio(c.local_endpoint().address()).String() +
                                       ":" + std::to_string(c.local_endpoint().port()));
        }
        EXPECT_EQ(co_await f.got.next(50ms), nullptr);
        co_await f.s.stop(f.l);
      }(),
      {.threads = 2});
}

// The tracer sees a received message before the handler, and a sent one also when its write
// fails; with the raw-dump switch on, the connection dumps the bytes it read and wrote.
TEST(TransportTCP, TracerAndRawDumps) {
  struct Hook : RawTraceHook {
    base::Mutex mu;
    std::string reads GUARDED_BY(mu), writes GUARDED_BY(mu);
    void Read(std::string_view, std::string_view, std::string_view, std::string_view b) override {
      base::MutexLock lk(mu);
      reads += b;
    }
    void Write(std::string_view, std::string_view, std::string_view, std::string_view b) override {
      base::MutexLock lk(mu);
      writes += b;
    }
  };
  // Static: a dump under way on another thread may still use it after it is uninstalled. So
  // it outlives the test, and a repeated run starts it empty.
  static Hook hook;
  {
    base::MutexLock lk(hook.mu);
    hook.reads.clear();
    hook.writes.clear();
  }
  base::testing::RunCoro(
      []() -> asio::awaitable<void> {
        struct Trace {
          base::Mutex mu;
          std::vector<std::string> events GUARDED_BY(mu);
          void add(std::string e) {
            base::MutexLock lk(mu);
            events.push_back(std::move(e));
          }
        };
        auto trace = std::make_shared<Trace>();
        SetMessageTracer(
            [trace](bool out, std::string_view tp, std::string_view, const Message& m) {
              trace->add(std::string(out ? "sent " : "traced ") + std::string(tp) + " " +
                         std::string(m.CallID()->Text()));
            });
        SetRawTraceHook(&hook);
        SetDebug(true);
        auto ex = co_await asio::this_coro::executor;
        Collector got;
        Served s;
        std::atomic<int> closed{0};
        s.tl = newLayer();
        auto forward = got.handler();
        s.tl->OnMessage([trace, forward](std::shared_ptr<Message> m) {
          trace->add("handled " + std::string(m->CallID()->Text()));
          forward(std::move(m));
        });
        s.tl->tcp().onConnClose = [&closed](const Connection&) { closed++; };
        auto l = *ListenTCP(ex, "tcp", loopback());
        tcp::socket c = co_await serveAndDial(s, l, &TransportLayer::ServeTCP);
        co_await send(c, optionsText("in"));
        auto m = co_await got.next();
        EXPECT_TRUE(m);
        std::string peer = base::netip::FromAsio(c.local_endpoint().address()).String() + ":" +
                           std::to_string(c.local_endpoint().port());
        ConnRef conn = s.tl->tcp().GetConnection(peer);
        EXPECT_TRUE(conn);
        if (m && conn) {
          auto res = NewResponseFromRequest(*AsRequest(m), 200, "OK", std::nullopt);
          EXPECT_FALSE(conn->Send(*res));
          EXPECT_TRUE((co_await readSome(c, 2000ms)).starts_with("SIP/2.0 200 OK\r\n"));
          // The peer goes: the write fails, and the message was traced all the same.
          c.close();
          for (int i = 0; i < 200 && closed.load() == 0; ++i) co_await sleepFor(10ms);
          auto late = AsRequest(*NewParser()->ParseSIP(optionsText("late")));
          EXPECT_TRUE(conn->Send(*NewResponseFromRequest(*late, 200, "OK", std::nullopt)));
        }
        (void)conn.Drop();
        SetDebug(false);
        SetRawTraceHook(nullptr);
        SetMessageTracer(nullptr);
        {
          base::MutexLock lk(trace->mu);
          EXPECT_EQ(trace->events, (std::vector<std::string>{"traced TCP in", "handled in",
                                                             "sent TCP in", "sent TCP late"}));
        }
        {
          base::MutexLock lk(hook.mu);
          EXPECT_EQ(hook.reads, optionsText("in"));
          EXPECT_TRUE(hook.writes.starts_with("SIP/2.0 200 OK\r\n")) << hook.writes;
          EXPECT_EQ(hook.writes.find("late"), std::string::npos);
        }
        co_await s.stop(l);
      }(),
      {.threads = 2});
}

// Above 0, ReadTimeout closes a connection whose read waited that long; a connection that
// speaks within it stays.
TEST(TransportTCP, ReadTimeoutClosesASilentConnection) {
  base::testing::RunCoro(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Collector got;
        Served s;
        s.tl = newLayer();
        s.tl->OnMessage(got.handler());
        s.tl->tcp().ReadTimeout = 300ms;
        auto l = *ListenTCP(ex, "tcp", loopback());
        tcp::socket c = co_await serveAndDial(s, l, &TransportLayer::ServeTCP);
        for (const char* id : {"a", "b", "c"}) {
          co_await sleepFor(150ms);
          co_await send(c, optionsText(id));
          EXPECT_TRUE(co_await got.next());
        }
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(co_await readSome(c, 3000ms), "EOF");
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GT(took, 200ms);
        EXPECT_LT(took, 2000ms);
        co_await s.stop(l);
      }(),
      {.threads = 2});
}

TEST(TransportTCP, DualStackListenerShowsIPv4Peers) {
  base::testing::RunCoro(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Collector got;
        Served s;
        s.tl = newLayer();
        s.tl->OnMessage(got.handler());
        Addr any;
        any.IP = *base::netip::ParseAddr("0.0.0.0");
        auto l = *ListenTCP(ex, "tcp", any);
        base::Spawn(ex, [](Served* s, StreamListenerPtr l) -> asio::awaitable<void> {
          s->serveErr = co_await s->tl->ServeTCP(l);
          s->done.Set();
        }(&s, l));
        tcp::socket c(ex);
        (void)co_await c.async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(l->LocalAddr().Port)),
            base::use_nothrow);
        co_await send(c, optionsText("v4"));
        auto m = co_await got.next();
        EXPECT_TRUE(m);
        if (m) {
          EXPECT_EQ(m->Source(), "127.0.0.1:" + std::to_string(c.local_endpoint().port()));
          EXPECT_TRUE(s.tl->GetConnection("tcp", m->Source()).has_value());
          EXPECT_TRUE(
              s.tl->GetConnection("tcp", "127.0.0.1:" + std::to_string(l->LocalAddr().Port)));
        }
        co_await s.stop(l);
      }(),
      {.threads = 2});
}

TEST(TransportTCP, KeepAlives) {
  struct Case {
    std::string in, want;
  };
  for (const Case& tc :
       std::vector<Case>{{"\r\n\r\n", "\r\n"}, {"\r\n", ""}, {std::string(4, '\0'), ""}}) {
    base::testing::RunCoro(
        [](Case tc) -> asio::awaitable<void> {
          TCPFixture f;
          tcp::socket c = co_await f.start();
          co_await send(c, tc.in);
          EXPECT_EQ(co_await readSome(c, 200ms), tc.want) << base::Quote(tc.in);
          co_await f.s.stop(f.l);
        }(tc),
        {.threads = 2});
  }
}

TEST(TransportTCP, TooLargeMessageClosesTheConnection) {
  base::testing::RunCoro(
      []() -> asio::awaitable<void> {
        TCPFixture f;
        tcp::socket c = co_await f.start();
        std::string big = optionsText("big", 70000);
        // The server may close before the whole message is written.
        (void)co_await asio::async_write(c, asio::buffer(big), base::use_nothrow);
        EXPECT_EQ(co_await readSome(c, 5000ms), "EOF");
        EXPECT_EQ(co_await f.got.next(50ms), nullptr);
        co_await f.s.stop(f.l);
      }(),
      {.threads = 2});
}

// A bad message and a good one in one write: the good one is delivered at once when the bad
// one's end is known; when it is not (RFC 3261 18.3), the connection is closed.
TEST(TransportTCP, WhatFollowsABadMessage) {
  struct Case {
    const char* name;
    std::string bad;
    bool framingLost;
  };
  std::string badPort = optionsText("bad");
  badPort.replace(badPort.find("127.0.0.1:5999"), 14, "127.0.0.1:50x60");
  std::string bareLF = optionsText("lf");
  for (size_t i; (i = bareLF.find("\r\n")) != std::string::npos;) bareLF.erase(i, 1);
  const Case cases[] = {
      {"bad Via port with Content-Length", badPort, false},
      {"no Content-Length", optionsText("nocl", 0, 'x', false), true},
      {"bare LF", bareLF, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::testing::RunCoro(
        [](const Case& tc) -> asio::awaitable<void> {
          TCPFixture f;
          tcp::socket c = co_await f.start();
          co_await send(c, tc.bad + optionsText("good"));
          if (tc.framingLost) {
            EXPECT_EQ(co_await readSome(c, 2000ms), "EOF");
            EXPECT_EQ(co_await f.got.next(50ms), nullptr);
          } else {
            auto m = co_await f.got.next(1000ms);
            EXPECT_TRUE(m && m->CallID()->Text() == "good");
            EXPECT_EQ(co_await readSome(c, 100ms), "");
          }
          co_await f.s.stop(f.l);
        }(tc),
        {.threads = 2});
  }
}

TEST(TransportTCP, PeerCloseRunsHookAndEmptiesPool) {
  base::testing::RunCoro(
      []() -> asio::awaitable<void> {
        TCPFixture f;
        tcp::socket c = co_await f.start();
        co_await send(c, optionsText("a"));
        auto m = co_await f.got.next();
        EXPECT_TRUE(m);
        std::string src = m ? m->Source() : "";
        auto conn = f.s.tl->GetConnection("TCP", src);
        EXPECT_TRUE(conn.has_value());
        if (conn) {
          EXPECT_EQ((*conn)->Refs(), BaseConnectionRefs + 2);  // accepted, plus this reference
          (void)(*conn).Drop();
        }
        c.close();
        for (int i = 0; i < 200 && (f.closed == 0 || f.s.tl->GetConnection("tcp", src)); ++i) {
          co_await sleepFor(10ms);
        }
        EXPECT_EQ(f.closed, 1);
        auto gone = f.s.tl->GetConnection("tcp", src);
        EXPECT_TRUE(!gone && base::Is(gone.error(), ErrConnectionDoesNotExist));
        co_await f.s.stop(f.l);
      }(),
      {.threads = 2});
}

// The peer ends a connection that a transaction holds: the holder gives its reference back
// without a warning, and every line names its component once.
TEST(TransportTCP, PeerCloseWhileHeldLogsNoWarningAndOneCaller) {
  base::testing::RunCoro(
      []() -> asio::awaitable<void> {
        auto cap = std::make_shared<LogCapture>();
        TCPFixture f;
        tcp::socket c = co_await f.start({WithTransportLayerLogger(cap->logger())});
        co_await send(c, optionsText("a"));
        auto m = co_await f.got.next();
        std::string src = m ? m->Source() : "";
        auto held = f.s.tl->GetConnection("tcp", src);
        EXPECT_TRUE(held.has_value());
        c.close();
        // The pool lets the connection go just after its close is reported.
        for (int i = 0; i < 200 && (f.closed == 0 || f.s.tl->GetConnection("tcp", src)); ++i) {
          co_await sleepFor(10ms);
        }
        EXPECT_EQ(f.closed, 1);
        if (held) EXPECT_EQ(held->Drop().refs, 0);
        co_await f.s.stop(f.l);
        EXPECT_EQ(cap->count("TCP ref went negative"), 0);
        EXPECT_GT(cap->lines().size(), 0u);
        for (const auto& l : cap->lines()) {
          EXPECT_EQ(std::count(l.keys.begin(), l.keys.end(), "caller"), 1) << l.msg;
        }
      }(),
      {.threads = 2});
}

TEST(TransportTCP, ReferenceCountingOfAnAcceptedConnection) {
  base::testing::RunCoro(
      []() -> asio::awaitable<void> {
        TCPFixture f;
        tcp::socket c = co_await f.start();
        co_await send(c, optionsText("a"));
        auto m = co_await f.got.next();
        std::string src = m ? m->Source() : "";
        auto first = f.s.tl->GetConnection("tcp", src);
        auto second = f.s.tl->GetConnection("tcp", src);
        EXPECT_TRUE(first.has_value() && second.has_value());
        if (first && second) {
          // Accepted (2) plus one reference per holder; holders alone never close it, however
          // many come and go.
          EXPECT_EQ((*first)->Refs(), BaseConnectionRefs + 1 + 2);
          EXPECT_EQ(second->Drop().refs, BaseConnectionRefs + 2);
          EXPECT_EQ(second->Drop().refs, 0);  // a handle gives its reference back once
          EXPECT_EQ(co_await readSome(c, 30ms), "");
          EXPECT_EQ((*first)->Refs(), BaseConnectionRefs + 2);
          // A hard close ends it; the holder's reference, given back afterwards, is quiet.
          EXPECT_FALSE((*first)->Close());
          EXPECT_EQ(co_await readSome(c, 2000ms), "EOF");
          EXPECT_EQ(first->Drop().refs, 0);
          // The pool lets the connection go just after its close is reported.
          for (int i = 0; i < 200 && (f.closed == 0 || f.s.tl->GetConnection("tcp", src)); ++i) {
            co_await sleepFor(10ms);
          }
          EXPECT_EQ(f.closed, 1);
          EXPECT_FALSE(f.s.tl->GetConnection("tcp", src).has_value());
        }
        co_await f.s.stop(f.l);
      }(),
      {.threads = 2});
}

// A connection whose socket and count log lines are recorded.
struct FakeConn final : Connection {
  explicit FakeConn(int refs = 0) : Connection(refs) {}
  int closes = 0;
  mutable int negative = 0;
  bool listener = false;  // its socket is its owner's, as a UDP listener's
  Addr LocalAddr() const override { return loopback(1); }
  base::Error Send(const Message&) override { return base::Error(); }
  base::Error SendWire(const WireMessage&, const Message*) override { return base::Error(); }
  std::string_view Network() const override { return "TCP"; }
  std::string RemoteAddrText() const override { return ""; }

 protected:
  void logRef(RefEvent e, int) const override {
    if (e == RefEvent::kNegative) negative++;
  }
  base::Error closeSocket() override {
    closes++;
    return {};
  }
  bool ownerCloses() const override { return listener; }
};

TEST(ConnectionPool, AddGetClear) {
  ConnectionPool p;
  auto a = std::make_shared<FakeConn>();
  p.Add("k1", a);
  EXPECT_EQ(a->Refs(), 1);  // a count of 0 is raised to 1
  {
    ConnRef held = p.Get("k1");
    EXPECT_EQ(a->Refs(), 2);
    p.Add("k2", a);
    p.Add("k3", a);
    EXPECT_EQ(a->Refs(), 2);  // otherwise no reference is taken
  }
  EXPECT_EQ(a->Refs(), 1);  // the handle gave its reference back
  EXPECT_FALSE(p.Get("none"));
  {
    ConnRef got = p.Get("k2");
    EXPECT_EQ(got.get(), a.get());
    EXPECT_EQ(a->Refs(), 2);
  }
  EXPECT_FALSE(p.Clear());
  EXPECT_EQ(a->closes, 1);  // once, whatever its keys
  EXPECT_EQ(p.Size(), 0u);
  auto b = std::make_shared<FakeConn>(3);
  p.Add("b", b);
  EXPECT_FALSE(p.CloseAndDelete(ConnRef::Adopt(b), "b"));
  EXPECT_EQ(b->closes, 1);  // references remained after giving one back: closed hard
  EXPECT_EQ(p.Get("b").get(), nullptr);
  EXPECT_EQ(b->negative, 0);
}

// The count as its holders move it: the last give-back closes the socket, one more warns,
// and after a hard close every give-back is quiet.
TEST(Connection, CountClosesAtZeroWarnsBelowAndIsQuietAfterAHardClose) {
  auto c = std::make_shared<FakeConn>(2);
  ConnRef a = ConnRef::Adopt(c), b = ConnRef::Adopt(c), stray = ConnRef::Adopt(c);
  EXPECT_EQ(a.Drop().refs, 1);
  EXPECT_EQ(c->closes, 0);
  EXPECT_EQ(b.Drop().refs, 0);
  EXPECT_EQ(c->closes, 1);
  EXPECT_EQ(c->negative, 0);
  EXPECT_EQ(stray.Drop().refs, 0);  // a handle of no counted reference
  EXPECT_EQ(c->Refs(), -1);
  EXPECT_EQ(c->closes, 1);
  EXPECT_EQ(c->negative, 0);  // the socket was closed by its count: expected, not warned

  auto e = std::make_shared<FakeConn>(0);
  (void)ConnRef::Adopt(e).Drop();
  EXPECT_EQ(e->Refs(), -1);
  EXPECT_EQ(e->negative, 1);  // below 0 on an open connection: warned, not closed
  EXPECT_EQ(e->closes, 0);

  auto h = std::make_shared<FakeConn>(3);
  std::vector<ConnRef> holders;
  for (int i = 0; i < 3; ++i) holders.push_back(ConnRef::Adopt(h));
  EXPECT_FALSE(h->Close());
  EXPECT_EQ(h->Refs(), 0);
  EXPECT_EQ(h->closes, 1);
  holders.clear();
  EXPECT_EQ(h->negative, 0);
  EXPECT_EQ(h->closes, 1);

  // A listener's count only counts: no close, no warning, the count below 0 as it is.
  auto l = std::make_shared<FakeConn>(1);
  l->listener = true;
  ConnRef base = ConnRef::Adopt(l), more = ConnRef::Adopt(l);
  EXPECT_EQ(base.Drop().refs, 0);
  EXPECT_EQ(more.Drop().refs, -1);
  EXPECT_FALSE(l->Close());
  EXPECT_EQ(l->Refs(), 0);
  EXPECT_EQ(l->closes, 0);
  EXPECT_EQ(l->negative, 0);
}

TEST(TransportTCP, DialsOnceForConcurrentRequestsAndReusesTheConnection) {
  base::testing::RunCoro(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Collector server;
        Served s;
        s.tl = newLayer();
        s.tl->OnMessage(server.handler());
        auto l = *ListenTCP(ex, "tcp", loopback());
        base::Spawn(ex, [](Served* s, StreamListenerPtr l) -> asio::awaitable<void> {
          s->serveErr = co_await s->tl->ServeTCP(l);
          s->done.Set();
        }(&s, l));
        auto client = newLayer();
        auto parser = NewParser();
        auto makeReq = [&](const std::string& id) {
          auto m = *parser->ParseSIP(optionsText(id));
          auto r = AsRequest(m);
          r->SetDestination("127.0.0.1:" + std::to_string(l->LocalAddr().Port));
          return r;
        };
        auto r1 = makeReq("1"), r2 = makeReq("2");
        std::vector<ConnRef> conns(2);
        base::WaitGroup wg;
        wg.Add(2);
        for (int i = 0; i < 2; ++i) {
          base::Spawn(ex,
                      [](TransportLayer* tl, std::shared_ptr<Request> r, ConnRef* out,
                         base::WaitGroup* wg) -> asio::awaitable<void> {
                        auto c = co_await tl->ClientRequestConnection(base::Context(), *r);
                        EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
                        if (c) *out = std::move(*c);
                        wg->Done();
                      }(client.get(), i == 0 ? r1 : r2, &conns[i], &wg));
        }
        (void)co_await wg.Wait(base::Context());
        EXPECT_EQ(conns[0].get(), conns[1].get());
        if (conns[0]) {
          EXPECT_EQ(conns[0]->Refs(), BaseConnectionRefs + 1 + 2);
          EXPECT_FALSE(co_await conns[0]->WriteMsg(*r1));
          EXPECT_TRUE(co_await server.next());
          (void)conns[0].Drop();
          (void)conns[1].Drop();
        }
        // The Via without a port got the connection's local port.
        EXPECT_GT(r1->Via()->Port, 0);
        (void)client->Close();
        (void)co_await client->Wait();
        co_await s.stop(l);
      }(),
      {.threads = 2});
}

TEST(TransportLayer, NeverDialsAppFlowsAndRefusesUnknownNetworks) {
  base::testing::RunCoro([]() -> asio::awaitable<void> {
    auto tl = newLayer();
    auto parser = NewParser();
    struct Case {
      std::string transport, dest;
      base::Error want;
    };
    for (const Case& tc : std::vector<Case>{{"TLS", "127.0.0.1:1", ErrConnectionDoesNotExist},
                                            {"WSS", "app.invalid:443", ErrConnectionDoesNotExist},
                                            {"WS", "127.0.0.1:1", ErrConnectionDoesNotExist}}) {
      auto r = AsRequest(*parser->ParseSIP(optionsText("n")));
      r->SetTransport(tc.transport);
      r->SetDestination(tc.dest);
      auto start = std::chrono::steady_clock::now();
      auto c = co_await tl->ClientRequestConnection(base::Context(), *r);
      EXPECT_FALSE(c.has_value()) << tc.transport;
      if (!c) EXPECT_TRUE(base::Is(c.error(), tc.want)) << c.error().Text();
      EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
      // A response toward a flow that is gone also fails, without dialing.
      auto sc = co_await tl->serverRequestConnection(base::Context(), *r);
      EXPECT_FALSE(sc.has_value());
    }
    auto r = AsRequest(*parser->ParseSIP(optionsText("n")));
    r->SetTransport("SCTP");
    auto c = co_await tl->ClientRequestConnection(base::Context(), *r);
    EXPECT_EQ(c ? "" : c.error().Text(), "transport sctp is not supported");
    (void)tl->Close();
    (void)co_await tl->Wait();
  }());
}

// ---- UDP ----

TEST(TransportUDP, DatagramsKeepAlivesAndTheSourceEntry) {
  base::testing::RunCoro(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Collector got;
        Served s;
        s.tl = newLayer();
        s.tl->OnMessage(got.handler());
        auto pc = *ListenUDP(ex, "udp", loopback());
        serveUDP(s, ex, pc);
        udp::socket c(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        udp::endpoint to(asio::ip::make_address("127.0.0.1"), uint16_t(pc->LocalAddr().Port));
        std::string src = "127.0.0.1:" + std::to_string(c.local_endpoint().port());
        EXPECT_FALSE(s.tl->GetConnection("udp", src).has_value());

        co_await c.async_send_to(asio::buffer(std::string("\r\n\r\n")), to, base::use_nothrow);
        // A datagram longer than the read buffer arrives whole.
        std::string big = optionsText("big", 40000, 'y', false);
        co_await c.async_send_to(asio::buffer(big), to, base::use_nothrow);
        auto m = co_await got.next();
        EXPECT_TRUE(m);
        if (m) {
          EXPECT_EQ(m->Body().size(), 40000u);
          EXPECT_EQ(m->Source(), src);
          EXPECT_EQ(m->Transport(), "UDP");
        }
        // The keep-alive got no answer.
        c.non_blocking(true);
        char buf[16];
        udp::endpoint from;
        boost::system::error_code ec;
        c.receive_from(asio::buffer(buf), from, 0, ec);
        EXPECT_EQ(ec, asio::error::would_block);

        auto conn = s.tl->GetConnection("udp", src);
        EXPECT_TRUE(conn.has_value());
        if (conn) {
          // The listener answers through itself toward the source.
          auto res = NewResponseFromRequest(*AsRequest(m), 200, "OK", std::nullopt);
          res->SetDestination(src);
          EXPECT_FALSE(co_await (*conn)->WriteMsg(*res));
          c.non_blocking(false);
          std::vector<char> rb(2048);
          size_t n = co_await c.async_receive_from(asio::buffer(rb), from, asio::use_awaitable);
          EXPECT_TRUE(std::string_view(rb.data(), n).starts_with("SIP/2.0 200 OK\r\n"));
          (void)(*conn).Drop();
        }
        co_await s.stop(pc);
        EXPECT_FALSE(s.serveErr) << s.serveErr.Text();
        EXPECT_FALSE(s.tl->GetConnection("udp", src).has_value());
      }(),
      {.threads = 2});
}

// Datagrams that do not parse write a few lines, not one each: a peer sending garbage must not
// write the log at its own rate.
TEST(TransportUDP, GarbageWritesBoundedLines) {
  base::testing::RunCoro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto cap = std::make_shared<LogCapture>();
    Collector got;
    Served s;
    s.tl = newLayer({WithTransportLayerLogger(cap->logger())});
    s.tl->OnMessage(got.handler());
    auto pc = *ListenUDP(ex, "udp", loopback());
    serveUDP(s, ex, pc);
    udp::socket c(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    udp::endpoint to(asio::ip::make_address("127.0.0.1"), uint16_t(pc->LocalAddr().Port));
    // The bound is the process's (a burst of 5, then one a second), and an earlier test or
    // repetition may have used it up: rounds of 200 go on until a line came, at most 1.5 s.
    int sent = 0, lines = 0;
    for (auto end = std::chrono::steady_clock::now() + 1500ms;
         lines == 0 && std::chrono::steady_clock::now() < end;) {
      for (int i = 0; i < 200; ++i, ++sent) {
        std::string junk = "GARBAGE " + std::to_string(sent) + " \x01\x02 not sip at all\r\n\r\n";
        co_await c.async_send_to(asio::buffer(junk), to, base::use_nothrow);
      }
      // One datagram that parses, behind the garbage: once it is here, the garbage was read.
      co_await c.async_send_to(asio::buffer(optionsText("after")), to, base::use_nothrow);
      EXPECT_TRUE(co_await got.next());
      lines = cap->count("failed to parse");
      if (lines == 0) co_await sleepFor(50ms);
    }
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 5) << sent << " datagrams";
    co_await s.stop(pc);
  }());
}

// What a peer socket has queued now, each datagram's text.
std::vector<std::string> drain(udp::socket& p) {
  std::vector<std::string> got;
  p.non_blocking(true);
  char buf[256];
  udp::endpoint from;
  for (;;) {
    boost::system::error_code ec;
    size_t n = p.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) break;
    got.emplace_back(buf, n);
  }
  return got;
}

TEST(TransportUDP, SendBatchHoldsSendsToReachedDestinations) {
  asio::io_context io;
  auto lo = asio::ip::make_address("127.0.0.1");
  auto sock = std::make_shared<UDPSocket>(udp::socket(io, udp::endpoint(lo, 0)));
  udp::socket peer(io, udp::endpoint(lo, 0)), other(io, udp::endpoint(lo, 0));
  auto send = [&](std::string_view b, const udp::endpoint& to) {
    return std::get<0>(sock->sendTo(b, to));
  };
  std::vector<std::string> got;
  {
    UDPSocket::SendBatch batch(*sock);
    // The first send toward a destination goes at once; a destination without a route (port
    // 0 here) fails at once.
    EXPECT_FALSE(send("a", peer.local_endpoint()));
    EXPECT_EQ(drain(peer), std::vector<std::string>{"a"});
    EXPECT_EQ(send("x", udp::endpoint(lo, 0)), asio::error::invalid_argument);
    // Then its sends are held until the flush, in order; a nested batch changes nothing.
    EXPECT_FALSE(send("b", peer.local_endpoint()));
    {
      UDPSocket::SendBatch inner(*sock);
      EXPECT_FALSE(send("c", peer.local_endpoint()));
      EXPECT_EQ(inner.Flush().count, 0u);
    }
    EXPECT_FALSE(send("o", other.local_endpoint()));
    EXPECT_TRUE(drain(peer).empty());
    EXPECT_EQ(drain(other), std::vector<std::string>{"o"});
    // More than a batch holds leaves on the way.
    for (size_t i = 0; i < UDPSocket::kHeldMax + 1; ++i) send("d", peer.local_endpoint());
    got = drain(peer);
    EXPECT_EQ(got.size(), UDPSocket::kHeldMax);
    if (got.size() > 2) {
      EXPECT_EQ(got[0], "b");
      EXPECT_EQ(got[1], "c");
      EXPECT_EQ(got[2], "d");
    }
    EXPECT_EQ(batch.Flush().count, 0u);
    EXPECT_EQ(drain(peer), std::vector<std::string>(3, "d"));
  }
  // Without a batch a send goes at once.
  EXPECT_FALSE(send("e", peer.local_endpoint()));
  EXPECT_EQ(drain(peer), std::vector<std::string>{"e"});
  // A send from another thread toward a destination with datagrams held goes behind them,
  // also when the hold overflows; toward another destination it goes at once.
  {
    UDPSocket::SendBatch batch(*sock);
    EXPECT_FALSE(send("p", peer.local_endpoint()));
    std::thread([&] {
      EXPECT_FALSE(send("q", peer.local_endpoint()));
      EXPECT_FALSE(send("r", other.local_endpoint()));
    }).join();
    EXPECT_TRUE(drain(peer).empty());
    EXPECT_EQ(drain(other), std::vector<std::string>{"r"});
    EXPECT_EQ(batch.Flush().count, 0u);
    EXPECT_EQ(drain(peer), (std::vector<std::string>{"p", "q"}));
    for (size_t i = 0; i < UDPSocket::kHeldMax - 1; ++i) send("s", peer.local_endpoint());
    std::thread([&] {
      EXPECT_FALSE(send("t", peer.local_endpoint()));  // the last room
      EXPECT_FALSE(send("u", peer.local_endpoint()));  // full: all of it goes, then this
    }).join();
    got = drain(peer);
    ASSERT_EQ(got.size(), UDPSocket::kHeldMax + 1);
    EXPECT_EQ(got[UDPSocket::kHeldMax - 2], "s");
    EXPECT_EQ(got[UDPSocket::kHeldMax - 1], "t");
    EXPECT_EQ(got[UDPSocket::kHeldMax], "u");
    EXPECT_EQ(batch.Flush().count, 0u);
    EXPECT_TRUE(drain(peer).empty());
  }
  // What fails after it was held is reported by the flush, and the destination's next send
  // in a batch goes at once again.
  {
    UDPSocket::SendBatch batch(*sock);
    EXPECT_FALSE(send("f", peer.local_endpoint()));
    EXPECT_FALSE(send("g", other.local_endpoint()));
    (void)sock->Close();
    auto f = batch.Flush();
    EXPECT_EQ(f.count, 2u);
    EXPECT_EQ(f.first, asio::error::bad_descriptor);
    EXPECT_EQ(f.to, peer.local_endpoint());
    EXPECT_EQ(send("h", peer.local_endpoint()), asio::error::bad_descriptor);
  }
  EXPECT_TRUE(drain(peer).empty());
}

TEST(TransportUDP, SilentSourcesLeaveThePool) {
  base::testing::RunCoro(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Collector got;
        Served s;
        s.tl = newLayer();
        s.tl->OnMessage(got.handler());
        s.tl->udp().sourceIdle = 20ms;
        auto pc = *ListenUDP(ex, "udp", loopback());
        serveUDP(s, ex, pc);
        udp::endpoint to(asio::ip::make_address("127.0.0.1"), uint16_t(pc->LocalAddr().Port));
        udp::socket a(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        udp::socket b(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto key = [](udp::socket& s) {
          return "127.0.0.1:" + std::to_string(s.local_endpoint().port());
        };
        co_await a.async_send_to(asio::buffer(optionsText("a")), to, base::use_nothrow);
        EXPECT_TRUE(co_await got.next());
        EXPECT_TRUE(s.tl->GetConnection("udp", key(a)).has_value());
        co_await sleepFor(60ms);
        co_await b.async_send_to(asio::buffer(optionsText("b")), to, base::use_nothrow);
        EXPECT_TRUE(co_await got.next());
        EXPECT_FALSE(s.tl->GetConnection("udp", key(a)).has_value());
        EXPECT_TRUE(s.tl->GetConnection("udp", key(b)).has_value());
        // Heard again, it is served again.
        co_await a.async_send_to(asio::buffer(optionsText("a2")), to, base::use_nothrow);
        EXPECT_TRUE(co_await got.next());
        EXPECT_TRUE(s.tl->GetConnection("udp", key(a)).has_value());
        co_await s.stop(pc);
      }(),
      {.threads = 2});
}

int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

// A peer heard on the listener, forgotten while silent, is still reached from the listener: the
// sweep never makes a request open a socket of its own.
TEST(TransportUDP, SilentHeardCyclesKeepTheSocketCount) {
  base::testing::RunCoro(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Collector got;
        Served s;
        s.tl = newLayer();
        s.tl->OnMessage(got.handler());
        s.tl->udp().sourceIdle = 20ms;
        auto pc = *ListenUDP(ex, "udp", loopback());
        serveUDP(s, ex, pc);
        udp::endpoint to(asio::ip::make_address("127.0.0.1"), uint16_t(pc->LocalAddr().Port));
        udp::socket peer(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        Addr raddr = loopback(peer.local_endpoint().port());
        std::vector<int> counts;
        for (int i = 0; i < 4; ++i) {
          co_await peer.async_send_to(asio::buffer(optionsText("c" + std::to_string(i))), to,
                                      base::use_nothrow);
          EXPECT_TRUE(co_await got.next());
          co_await sleepFor(80ms);  // silent: the source is swept
          auto c = co_await s.tl->udp().CreateConnection(base::Context(), Addr{}, raddr, nullptr);
          EXPECT_TRUE(c.has_value());
          if (c) EXPECT_EQ((*c)->LocalAddr().Port, pc->LocalAddr().Port);
          counts.push_back(openDescriptors());
        }
        EXPECT_EQ(counts.front(), counts.back());
        co_await s.stop(pc);
      }(),
      {.threads = 2});
}

// Only a source whose datagram parsed is recorded, and no more than MaxSources of them.
TEST(TransportUDP, SourceTableHoldsOnlyParsedSourcesUpToItsCap) {
  base::testing::RunCoro(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Collector got;
        Served s;
        s.tl = newLayer();
        s.tl->OnMessage(got.handler());
        s.tl->udp().MaxSources = 1;
        auto pc = *ListenUDP(ex, "udp", loopback());
        serveUDP(s, ex, pc);
        udp::endpoint to(asio::ip::make_address("127.0.0.1"), uint16_t(pc->LocalAddr().Port));
        udp::socket a(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        udp::socket b(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto key = [](udp::socket& s) {
          return "127.0.0.1:" + std::to_string(s.local_endpoint().port());
        };
        co_await a.async_send_to(asio::buffer(std::string("garbage\r\n\r\n")), to,
                                 base::use_nothrow);
        co_await b.async_send_to(asio::buffer(optionsText("b")), to, base::use_nothrow);
        EXPECT_TRUE(co_await got.next());
        EXPECT_FALSE(s.tl->GetConnection("udp", key(a)).has_value());
        EXPECT_TRUE(s.tl->GetConnection("udp", key(b)).has_value());
        // The table is full: a is served, not recorded.
        co_await a.async_send_to(asio::buffer(optionsText("a")), to, base::use_nothrow);
        EXPECT_TRUE(co_await got.next());
        EXPECT_FALSE(s.tl->GetConnection("udp", key(a)).has_value());
        co_await s.stop(pc);
      }(),
      {.threads = 2});
}

TEST(TransportUDP, WriteMsgLimitsAndUnresolvedDestination) {
  base::testing::RunCoro(
      []() -> asio::awaitable<void> {
        auto tl = newLayer();
        auto parser = NewParser();
        auto r = AsRequest(*parser->ParseSIP(optionsText("1")));
        r->SetTransport("UDP");
        r->SetDestination("127.0.0.1:9");
        auto c = co_await tl->ClientRequestConnection(base::Context(), *r);
        EXPECT_TRUE(c.has_value());
        if (c) {
          auto big = AsRequest(*parser->ParseSIP(optionsText("2", 1500)));
          big->setRemoteAddress(r->remoteAddress());
          EXPECT_EQ(co_await (*c)->WriteMsg(*big), ErrPacketTooLarge);
          auto named = AsRequest(*parser->ParseSIP(optionsText("3")));
          named->SetDestination("pbx.invalid:5060");
          base::Error err = co_await (*c)->WriteMsg(*named);
          EXPECT_TRUE(err);
          EXPECT_NE(err.Text().find("not resolved"), std::string::npos) << err.Text();
          (void)(*c).Drop();
        }
        (void)tl->Close();
        (void)co_await tl->Wait();
      }(),
      {.threads = 2});
}

// ---- TLS ----

TEST(TransportTLS, ConcurrentWritersNeverInterleave) {
  base::testing::RunCoro(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TLSCerts certs = makeCerts();
        Collector server, client;
        Served s;
        s.tl = newLayer();
        s.tl->OnMessage(server.handler());
        auto l = *NewTLSListener(*ListenTCP(ex, "tcp", loopback()), certs.server);
        base::Spawn(ex, [](Served* s, StreamListenerPtr l) -> asio::awaitable<void> {
          s->serveErr = co_await s->tl->ServeTLS(l);
          s->done.Set();
        }(&s, l));
        auto cl = newLayer({WithTransportLayerDialNetworks({"tls"})}, certs.client);
        cl->OnMessage(client.handler());
        auto parser = NewParser();
        auto r = AsRequest(*parser->ParseSIP(optionsText("hello")));
        r->SetTransport("TLS");
        r->SetDestination("127.0.0.1:" + std::to_string(l->LocalAddr().Port));
        auto c = co_await cl->ClientRequestConnection(base::Context(), *r);
        EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
        if (c) {
          EXPECT_FALSE(co_await (*c)->WriteMsg(*r));
          auto m = co_await server.next();
          EXPECT_TRUE(m);
          auto sc = s.tl->GetConnection("tls", m ? m->Source() : "");
          EXPECT_TRUE(sc.has_value());
          if (sc) {
            constexpr int kWriters = 6, kEach = 4;
            base::WaitGroup wg;
            wg.Add(kWriters);
            for (int w = 0; w < kWriters; ++w) {
              base::Spawn(
                  ex,
                  [](Connection* conn, std::shared_ptr<Parser> p, int w,
                     base::WaitGroup* wg) -> asio::awaitable<void> {
                    for (int i = 0; i < kEach; ++i) {
                      auto msg = *p->ParseSIP(optionsText(
                          "w" + std::to_string(w) + "n" + std::to_string(i), 20000, char('a' + w)));
                      EXPECT_FALSE(co_await conn->WriteMsg(*msg));
                    }
                    wg->Done();
                  }(sc->get(), parser, w, &wg));
            }
            (void)co_await wg.Wait(base::Context());
            // Whole, and each writer's in the order it sent them.
            std::vector<int> next(kWriters, 0);
            for (int i = 0; i < kWriters * kEach; ++i) {
              auto got = co_await client.next();
              if (!got) {
                ADD_FAILURE() << "message " << i << " missing";
                break;
              }
              std::string_view body = got->Body();
              const std::string id(got->CallID()->Text());
              const int w = id[1] - '0';
              char want = char('a' + w);
              EXPECT_EQ(id.substr(3), std::to_string(next[w]++)) << id;
              EXPECT_EQ(body.size(), 20000u);
              EXPECT_EQ(body.find_first_not_of(want), std::string_view::npos);
              EXPECT_EQ(got->Transport(), "TLS");
            }
            (void)(*sc).Drop();
          }
          (void)(*c).Drop();
        }
        (void)cl->Close();
        (void)co_await cl->Wait();
        co_await s.stop(l);
      }(),
      {.threads = 3});
}

TEST(TransportTLS, HandshakeRunsInTheConnectionTask) {
  base::testing::RunCoro(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TLSCerts certs = makeCerts();
        Collector server;
        Served s;
        s.tl = newLayer();
        s.tl->OnMessage(server.handler());
        std::atomic<int> closed{0};
        s.tl->tls().onConnClose = [&closed](const Connection&) { closed++; };
        auto l = *NewTLSListener(*ListenTCP(ex, "tcp", loopback()), certs.server);
        base::Spawn(ex, [](Served* s, StreamListenerPtr l) -> asio::awaitable<void> {
          s->serveErr = co_await s->tl->ServeTLS(l);
          s->done.Set();
        }(&s, l));
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), uint16_t(l->LocalAddr().Port));
        // A client that never starts its handshake holds up nobody.
        tcp::socket stalled(ex);
        (void)co_await stalled.async_connect(ep, base::use_nothrow);
        auto cl = newLayer({WithTransportLayerDialNetworks({"tls"})}, certs.client);
        auto r = AsRequest(*NewParser()->ParseSIP(optionsText("after")));
        r->SetTransport("TLS");
        r->SetDestination("127.0.0.1:" + std::to_string(ep.port()));
        auto c = co_await cl->ClientRequestConnection(base::Context(), *r);
        EXPECT_TRUE(c.has_value());
        if (c) {
          EXPECT_FALSE(co_await (*c)->WriteMsg(*r));
          EXPECT_TRUE(co_await server.next());
          (void)(*c).Drop();
        }
        // A failed handshake ends that connection only.
        co_await send(stalled, "GET / HTTP/1.0\r\n\r\n");
        std::string got;
        for (int i = 0; i < 10 && got != "EOF"; ++i) got = co_await readSome(stalled, 1000ms);
        EXPECT_EQ(got, "EOF");  // perhaps after an alert
        for (int i = 0; i < 200 && closed == 0; ++i) co_await sleepFor(10ms);
        EXPECT_EQ(closed, 1);
        (void)cl->Close();
        (void)co_await cl->Wait();
        co_await s.stop(l);
      }(),
      {.threads = 2});
}

// Between messages a connection's reader keeps no task (the wait alone holds it): idle
// connections cost no coroutine frames. The reader still wakes for the next message and, when
// the peer goes, runs the close hook and leaves the pool.
TEST(TransportTLS, IdleConnectionsKeepNoTask) {
  base::testing::RunCoro(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto& ctx = asio::query(ex, asio::execution::context);
        TLSCerts certs = makeCerts();
        Collector server;
        Served s;
        s.tl = newLayer();
        s.tl->OnMessage(server.handler());
        std::atomic<int> closed{0};
        s.tl->tls().onConnClose = [&closed](const Connection&) { closed++; };
        auto l = *NewTLSListener(*ListenTCP(ex, "tcp", loopback()), certs.server);
        base::Spawn(ex, [](Served* s, StreamListenerPtr l) -> asio::awaitable<void> {
          s->serveErr = co_await s->tl->ServeTLS(l);
          s->done.Set();
        }(&s, l));
        auto cl = newLayer({WithTransportLayerDialNetworks({"tls"})}, certs.client);
        co_await sleepFor(20ms);
        const size_t before = base::LiveTasks(ctx);
        auto r = AsRequest(*NewParser()->ParseSIP(optionsText("first")));
        r->SetTransport("TLS");
        r->SetDestination("127.0.0.1:" + std::to_string(l->LocalAddr().Port));
        auto c = co_await cl->ClientRequestConnection(base::Context(), *r);
        EXPECT_TRUE(c.has_value());
        if (!c) co_return;
        for (const char* tag : {"first", "second"}) {
          auto m = *NewParser()->ParseSIP(optionsText(tag));
          EXPECT_FALSE(co_await (*c)->WriteMsg(*m));
          auto got = co_await server.next();
          EXPECT_TRUE(got && got->CallID()->Text() == tag) << tag;
          // Both ends idle: the server's reader and the client's have no task.
          size_t live = base::LiveTasks(ctx);
          for (int i = 0; i < 200 && live != before; ++i) {
            co_await sleepFor(5ms);
            live = base::LiveTasks(ctx);
          }
          EXPECT_EQ(live, before) << tag;
        }
        EXPECT_EQ(s.tl->tls().pool.Size(), 2u);  // the connection's local and remote keys
        (void)(*c).Drop();
        (void)cl->Close();
        (void)co_await cl->Wait();
        // The close hook may run before the connection's keys have left the pool.
        for (int i = 0; i < 200 && (closed == 0 || s.tl->tls().pool.Size() != 0); ++i) {
          co_await sleepFor(10ms);
        }
        EXPECT_EQ(closed, 1);
        EXPECT_EQ(s.tl->tls().pool.Size(), 0u);
        co_await s.stop(l);
      }(),
      {.threads = 2});
}

// The reader over TLS takes records as they come: two messages in one record, one cut over two
// records, the CR LF CR LF ping (answered), a run of messages close together, and a message
// over the size limit (the connection closes). However busy the connection, its reader keeps
// no task between records.
TEST(TransportTLS, DeliversMessagesAsTheRecordsCutThem) {
  base::testing::RunCoro(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto& ctx = asio::query(ex, asio::execution::context);
        TLSCerts certs = makeCerts();
        Collector got;
        Served s;
        s.tl = newLayer();
        s.tl->OnMessage(got.handler());
        std::atomic<int> closed{0};
        s.tl->tls().onConnClose = [&closed](const Connection&) { closed++; };
        auto l = *NewTLSListener(*ListenTCP(ex, "tcp", loopback()), certs.server);
        auto c = *base::tls::Client(co_await serveAndDial(s, l, &TransportLayer::ServeTLS),
                                    certs.client, "127.0.0.1");
        base::Error herr = co_await c.Handshake(base::Context());
        EXPECT_FALSE(herr) << herr.Text();
        auto write = [&c](std::string b) -> asio::awaitable<void> {
          auto [ec, n] = co_await c.Write(
              base::Context(), std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
          EXPECT_FALSE(ec) << ec.message();
        };
        auto expect = [&got](std::string want) -> asio::awaitable<void> {
          auto m = co_await got.next();
          EXPECT_TRUE(m && m->CallID()->Text() == want) << want;
          if (m) EXPECT_EQ(m->Transport(), "TLS");
        };

        co_await write(optionsText("a") + optionsText("b"));
        co_await expect("a");
        co_await expect("b");
        co_await sleepFor(30ms);
        const size_t before = base::LiveTasks(ctx);
        std::string m = optionsText("c", 10);
        co_await write(m.substr(0, 40));
        co_await sleepFor(30ms);
        co_await write(m.substr(40));
        co_await expect("c");

        co_await write("\r\n\r\n");
        {
          auto [rctx, cancel] = base::WithTimeout(base::Context(), 2000ms);
          std::array<uint8_t, 16> buf{};
          auto [ec, n] = co_await c.Read(rctx, buf);
          EXPECT_FALSE(ec) << ec.message();
          EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), n), "\r\n");
        }

        // One message after the other, each as soon as the last has arrived.
        for (int i = 0; i < 20; ++i) {
          co_await write(optionsText("d" + std::to_string(i)));
          co_await expect("d" + std::to_string(i));
        }
        co_await sleepFor(50ms);
        EXPECT_EQ(base::LiveTasks(ctx), before);

        // The server may close before the whole message is written.
        std::string big = optionsText("big", 70000);
        (void)co_await c.Write(base::Context(),
                               std::span(reinterpret_cast<const uint8_t*>(big.data()), big.size()));
        for (int i = 0; i < 200 && closed == 0; ++i) co_await sleepFor(10ms);
        EXPECT_EQ(closed, 1);
        EXPECT_EQ(co_await got.next(50ms), nullptr);
        c.Close();
        co_await s.stop(l);
      }(),
      {.threads = 2});
}

}  // namespace
}  // namespace lumek::sip
