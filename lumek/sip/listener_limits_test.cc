/*
 * Runs real connections over loopback against listeners, mostly with shortened limits, and
 * measures when the server ends them. Peer plays the client, over plain TCP or TLS: a test
 * connects it, lets it stall at a chosen stage or talk normally, and has closedWithin time the end
 * of the connection. Later tests inject errors into accept through acceptFault, count the retries,
 * and read socket options back from the kernel. Timing checks are strict on the lower bound and
 * looser on the upper one, which leaves room for a slow machine.
 */
#include "lumek/sip/listener_limits.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <optional>
#include <string>

#include "base/async/testing.h"
#include "base/tls/config.h"
#include "base/tls/stream.h"
#include "lumek/sip/netconn_internal.h"
#include "lumek/sip/transport_testutil.h"

namespace lumek::sip {
namespace {

namespace asio = boost::asio;
using namespace testing;
using Clock = std::chrono::steady_clock;

// A client over plain TCP or TLS.
struct Peer {
  // connect() sets exactly one of raw and tls; the methods below pick the path by whether tls
  // holds a value.
  std::optional<TCP::socket> raw;
  std::optional<base::tls::Stream> tls;

  asio::awaitable<void> send(std::string_view b) {
    ErrorCode ec;
    if (tls) {
      std::tie(ec, std::ignore) = co_await tls->Write(
          base::Context(), {reinterpret_cast<const uint8_t*>(b.data()), b.size()});
    } else {
      std::tie(ec, std::ignore) =
          co_await asio::async_write(*raw, asio::buffer(b), base::use_nothrow);
    }
    EXPECT_FALSE(ec) << ec.message();
  }

  // Reads until what was read ends with end (the WebSocket upgrade's answer); false on an error.
  asio::awaitable<bool> readUntil(std::string_view end) {
    std::string got;
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(5));
    uint8_t buf[512];
    while (!got.ends_with(end)) {
      ErrorCode ec;
      size_t n = 0;
      if (tls) {
        // One byte at a time, so that reading stops right at end and whatever the server sends
        // after it is left for the next read.
        std::tie(ec, n) = co_await tls->Read(ctx, std::span<uint8_t>(buf, 1));
      } else {
        std::tie(ec, n) =
            co_await base::Await(ctx, raw->async_read_some(asio::buffer(buf, 1), asio::deferred));
      }
      if (ec || ctx.Err()) co_return false;
      got.append(reinterpret_cast<const char*>(buf), n);
    }
    co_return true;
  }

  // The time until the server ended the connection (whatever it sent before), or none
  // within the time-out.
  asio::awaitable<std::optional<Clock::duration>> closedWithin(Clock::time_point since,
                                                               std::chrono::milliseconds timeout) {
    // The time-out runs from this call, while the result counts from since, which the caller may
    // have taken earlier.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), timeout);
    uint8_t buf[512];
    for (;;) {
      ErrorCode ec;
      if (tls) {
        std::tie(ec, std::ignore) = co_await tls->Read(ctx, buf);
      } else {
        std::tie(ec, std::ignore) =
            co_await base::Await(ctx, raw->async_read_some(asio::buffer(buf), asio::deferred));
      }
      // Checked before ec, because a read cut off by the time-out may report an error too and
      // would pass for a close by the server.
      if (ctx.Err()) co_return std::nullopt;
      if (ec) co_return Clock::now() - since;
    }
  }
};

// A null tlsClient yields the plain socket; otherwise the TLS handshake is completed before the
// peer is returned, so a test that stalls in the middle of a handshake has to pass null.
asio::awaitable<Peer> connect(int port, const base::tls::ClientContext* tlsClient) {
  TCP::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(
      TCP::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(port)), base::use_nothrow);
  EXPECT_FALSE(ec) << ec.message();
  Peer p;
  if (!tlsClient) {
    p.raw.emplace(std::move(s));
    co_return p;
  }
  auto c = base::tls::Client(std::move(s), *tlsClient, "127.0.0.1");
  EXPECT_TRUE(c.has_value());
  EXPECT_FALSE(co_await c->Handshake(base::Context()));
  p.tls.emplace(std::move(*c));
  co_return p;
}

// The first bytes of a TLS ClientHello: a record header announcing more than follows.
constexpr std::string_view kPartialClientHello("\x16\x03\x01\x01\x00\x01\x00\x00\xfc\x03\x03", 11);
// Lacks the blank line that ends an HTTP header, so the server keeps waiting for the rest.
constexpr std::string_view kPartialUpgrade =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n";

constexpr std::string_view kUpgrade =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
// The start of a masked text frame announcing 100 bytes, and 10 of them.
constexpr std::string_view kPartialFrame(
    "\x81\xe4\x01\x02\x03\x04"
    "abcdefghij",
    16);

// A listener the stack did not make.
class ForeignListener final : public StreamListener {
 public:
  explicit ForeignListener(StreamListenerPtr inner) : inner_(std::move(inner)) {}
  asio::awaitable<base::Result<StreamPtr>> Accept() override {
    co_return co_await inner_->Accept();
  }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  base::Error Close() override { return inner_->Close(); }

 private:
  StreamListenerPtr inner_;
};

// Silent is longer than the other two, so a case that expects 1000 ms fails if one of the 500 ms
// limits closes its stream.
constexpr StreamLimits kShort{500ms, 1000ms, 500ms};

// Every stream transport under (sends nothing, partial handshake, partial upgrade, partial
// header): each stalled connection is closed by the limit that covers its stage.
TEST(StreamLimits, StalledConnectionsAreClosedWithinTheirLimit) {
  enum Stall { kNothing, kHalfHandshake, kHalfUpgrade, kHalfHeader };
  struct Case {
    const char* name;
    asio::awaitable<base::Error> (TransportLayer::*serve)(StreamListenerPtr);
    bool tls;
    Stall stall;
    std::chrono::milliseconds limit;
  };
  const auto tcp = &TransportLayer::ServeTCP, tls = &TransportLayer::ServeTLS,
             ws = &TransportLayer::ServeWS, wss = &TransportLayer::ServeWSS;
  // The cases that send nothing differ in their limit: a WebSocket server is waiting for the
  // upgrade, so Handshake closes the stream at 500 ms, whereas a plain TCP stream is set up from
  // the start and a TLS one after its handshake, which leaves Silent at 1000 ms.
  const Case cases[] = {
      {"tcp sends nothing", tcp, false, kNothing, 1000ms},
      {"tcp partial header", tcp, false, kHalfHeader, 500ms},
      {"tls partial handshake", tls, true, kHalfHandshake, 500ms},
      {"tls handshake, then nothing", tls, true, kNothing, 1000ms},
      {"tls partial header", tls, true, kHalfHeader, 500ms},
      {"ws sends nothing", ws, false, kNothing, 500ms},
      {"ws partial upgrade", ws, false, kHalfUpgrade, 500ms},
      {"ws partial header", ws, false, kHalfHeader, 500ms},
      {"wss partial handshake", wss, true, kHalfHandshake, 500ms},
      {"wss partial upgrade", wss, true, kHalfUpgrade, 500ms},
      {"wss partial header", wss, true, kHalfHeader, 500ms},
  };
  TLSCerts c = makeCerts();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::testing::RunCoro(
        [](const Case& tc, const TLSCerts& c) -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          Served s;
          s.tl = newLayer();
          StreamListenerPtr l = *ListenTCP(ex, "tcp", loopback());
          // Done before serving, as limits reach only streams accepted later. A base::Error tests
          // true when it holds a failure, so EXPECT_FALSE asserts success.
          EXPECT_FALSE(SetStreamLimits(l, kShort));
          if (tc.tls) l = *NewTLSListener(l, c.server);
          bool ws = tc.serve == &TransportLayer::ServeWS || tc.serve == &TransportLayer::ServeWSS;
          // The task outlives this statement and the temporary closure with it, so the lambda
          // captures nothing and takes parameters, which live in the coroutine's frame. s is only
          // pointed to and must outlive the task.
          base::Spawn(ex, [](Served* s, StreamListenerPtr l, auto serve) -> asio::awaitable<void> {
            s->serveErr = co_await ((*s->tl).*serve)(l);
            s->done.Set();
          }(&s, l, tc.serve));
          // Taken before connecting, hence before accept starts the server's clock, so the
          // measured time cannot come out shorter than the limit that closed the stream.
          auto start = Clock::now();
          // A half handshake needs the bare socket even against a TLS listener, so that the test
          // can write the bytes by hand.
          bool handshake = tc.tls && tc.stall != kHalfHandshake;
          Peer p = co_await connect(l->LocalAddr().Port, handshake ? &c.client : nullptr);
          switch (tc.stall) {
            case kNothing:
              break;
            case kHalfHandshake:
              co_await p.send(kPartialClientHello);
              break;
            case kHalfUpgrade:
              co_await p.send(kPartialUpgrade);
              break;
            case kHalfHeader:
              if (ws) {
                // The upgrade has to be complete, answer included, before the partial frame goes
                // out; otherwise Handshake and not Message would be the limit at work.
                co_await p.send(kUpgrade);
                EXPECT_TRUE(co_await p.readUntil("\r\n\r\n"));
              }
              // Time the message from its first bytes, after the set-up took what it took.
              start = Clock::now();
              // Sixty characters end inside the request, so the parser is left holding an
              // unfinished message until Message runs out.
              co_await p.send(ws ? kPartialFrame
                                 : std::string_view(optionsText("p")).substr(0, 60));
              break;
          }
          auto closed = co_await p.closedWithin(start, tc.limit + 2s);
          EXPECT_TRUE(closed.has_value());
          if (closed) EXPECT_GE(*closed, tc.limit);
          co_await s.stop(l);
        }(tc, c),
        {.threads = 2});
  }
}

TEST(StreamLimits, SetUpConnectionsStayOpenWhileQuiet) {
  TLSCerts c = makeCerts();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "tcp");
    base::testing::RunCoro(
        [](bool tls, const TLSCerts& c) -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          Collector got;
          Served s;
          s.tl = newLayer();
          s.tl->OnMessage(got.handler());
          StreamListenerPtr l = *ListenTCP(ex, "tcp", loopback());
          EXPECT_FALSE(SetStreamLimits(l, {500ms, 500ms, 500ms}));
          if (tls) l = *NewTLSListener(l, c.server);
          base::Spawn(ex, [](Served* s, StreamListenerPtr l, bool tls) -> asio::awaitable<void> {
            s->serveErr = co_await (tls ? s->tl->ServeTLS(l) : s->tl->ServeTCP(l));
            s->done.Set();
          }(&s, l, tls));
          Peer p = co_await connect(l->LocalAddr().Port, tls ? &c.client : nullptr);
          co_await p.send(optionsText("first"));
          EXPECT_TRUE(co_await got.next());
          // Each limit is 500 ms and the quiet spell 1200 ms, so a deadline left over from the
          // set-up or from the first message would fall inside it.
          EXPECT_FALSE(co_await p.closedWithin(Clock::now(), 1200ms));
          co_await p.send(optionsText("second"));
          auto m = co_await got.next();
          EXPECT_TRUE(m && m->CallID()->Text() == "second");
          co_await s.stop(l);
        }(tls, c),
        {.threads = 2});
  }
}

// The calls of a stream's owner (the read loop, the upgrade), made by the test on the stream's
// strand: a message or upgrade that is started and never finished closes the stream; finished
// in time, it leaves it open.
TEST(StreamLimits, OwnerCallsTimeMessagesAndUpgrades) {
  struct Case {
    const char* name;
    void (StreamTimers::*start)();
    void (StreamTimers::*finish)();  // null: never
  };
  const Case cases[] = {
      {"message never done", &StreamTimers::MessageStarted, nullptr},
      {"message done", &StreamTimers::MessageStarted, &StreamTimers::MessageDone},
      {"upgrade never done", &StreamTimers::UpgradeStarted, nullptr},
      {"upgrade done", &StreamTimers::UpgradeStarted, &StreamTimers::UpgradeDone},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::testing::RunCoro(
        [](const Case& tc) -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          StreamListenerPtr l = *ListenTCP(ex, "tcp", loopback());
          // Silent is off because this client never sends a byte; with it on, the cases that
          // finish in time would be closed too.
          EXPECT_FALSE(SetStreamLimits(l, {500ms, {}, 500ms}));
          auto start = Clock::now();
          Peer p = co_await connect(l->LocalAddr().Port, nullptr);
          auto s = co_await l->Accept();
          EXPECT_TRUE(s.has_value());
          if (!s) co_return;
          StreamTimers* t = (*s)->Timers();
          EXPECT_TRUE(t);
          // A replay wrapper hands out the same timers, so an owner that holds the wrapper still
          // drives the limits.
          EXPECT_EQ(NewReplayStream(*s, "x")->Timers(), t);
          if (!t) co_return;
          // StreamTimers may be called only on the stream's strand, hence the post. The raw
          // pointer t stays valid because s holds the stream until the coroutine ends.
          asio::post((*s)->Executor(), [t, f = tc.start] { (t->*f)(); });
          if (tc.finish) {
            co_await sleepFor(100ms);
            asio::post((*s)->Executor(), [t, f = tc.finish] { (t->*f)(); });
          }
          // The message limit counts from MessageStarted and the upgrade limit from accept; start
          // precedes both, so 500 ms is a lower bound for either. The finished cases are watched
          // for three times the limit.
          auto closed = co_await p.closedWithin(start, 1500ms);
          EXPECT_EQ(closed.has_value(), tc.finish == nullptr);
          if (closed) EXPECT_GE(*closed, 500ms);
          (*s)->Close();
          (void)l->Close();
        }(tc),
        {.threads = 2});
  }
}

TEST(StreamLimits, ListenersStartWithTheDefaultsAndCanTurnThemOff) {
  base::testing::RunCoro(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Holds only while no earlier test in the process has changed the defaults with
        // SetDefaultStreamLimits.
        StreamLimits d = DefaultStreamLimits();
        EXPECT_EQ(d.Handshake, 10s);
        EXPECT_EQ(d.Silent, 30s);
        EXPECT_EQ(d.Message, 30s);
        StreamListenerPtr l = *ListenTCP(ex, "tcp", loopback());
        for (bool off : {false, true}) {
          if (off) EXPECT_FALSE(SetStreamLimits(l, StreamLimits{}));
          Peer p = co_await connect(l->LocalAddr().Port, nullptr);
          auto s = co_await l->Accept();
          EXPECT_TRUE(s.has_value());
          if (s) EXPECT_EQ((*s)->Timers() == nullptr, off);
          if (s) (*s)->Close();
        }
        (void)l->Close();
        // The wrapper hides the TCP listener from the lookup, so the call reports an error
        // although l itself came from ListenTCP.
        EXPECT_TRUE(SetStreamLimits(std::make_shared<ForeignListener>(l), StreamLimits{}));
      }(),
      {.threads = 2});
}

// ---- accept errors ----

TEST(TCPListener, TemporaryAcceptErrorsKeepTheListenerServing) {
  for (int code : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED}) {
    SCOPED_TRACE(code);
    base::testing::RunCoro(
        [](int code) -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          Collector got;
          Served s;
          s.tl = newLayer();
          s.tl->OnMessage(got.handler());
          StreamListenerPtr l = *ListenTCP(ex, "tcp", loopback());
          auto faults = std::make_shared<std::atomic<int>>(0);
          // The counter's old value picks the outcome: the first accept gets the error (0), later
          // ones get none (1, 2 and so on).
          std::dynamic_pointer_cast<TCPListener>(l)->acceptFault = [faults, code] {
            return (*faults)++ == 0 ? ErrorCode(code, boost::system::system_category())
                                    : ErrorCode();
          };
          TCP::socket c = co_await serveAndDial(s, l, &TransportLayer::ServeTCP);
          co_await asio::async_write(c, asio::buffer(optionsText("after")), base::use_nothrow);
          auto m = co_await got.next();
          EXPECT_TRUE(m && m->CallID()->Text() == "after");
          // At least two calls: one that got the injected error and one for the retry.
          EXPECT_GE(*faults, 2);
          EXPECT_FALSE(s.done.IsSet());
          co_await s.stop(l);
          EXPECT_TRUE(base::Is(s.serveErr, ErrNetClosed));
        }(code),
        {.threads = 2});
  }
}

TEST(TCPListener, OtherAcceptErrorsEndAcceptAndCloseEndsTheBackOff) {
  base::testing::RunCoro(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto lp = *ListenTCP(ex, "tcp", loopback());
        auto l = std::dynamic_pointer_cast<TCPListener>(lp);
        l->acceptFault = [] { return ErrorCode(EINVAL, boost::system::system_category()); };
        auto r = co_await l->Accept();
        EXPECT_FALSE(r.has_value());
        if (!r) EXPECT_EQ(r.error().Text(), "accept: Invalid argument");

        // Descriptors never come back: the back-off grows to its limit, and Close ends it.
        auto faults = std::make_shared<std::atomic<int>>(0);
        l->acceptFault = [faults] {
          (*faults)++;
          return ErrorCode(EMFILE, boost::system::system_category());
        };
        base::Event done;
        base::Spawn(ex, [](StreamListenerPtr l, base::Event done) -> asio::awaitable<void> {
          auto r = co_await l->Accept();
          EXPECT_TRUE(!r && base::Is(r.error(), ErrNetClosed));
          done.Set();
        }(l, done));
        co_await sleepFor(1500ms);
        // 5 + 10 + ... + 640 ms: eight waits in 1.3 s, then a wait of 1 s.
        EXPECT_GE(*faults, 5);
        // Accepts fail at about 0, 5, 15, 35, 75, 155, 315, 635 and 1275 ms, nine in all, and the
        // next would come at 2275 ms. The upper bound catches retries whose waits do not grow; the
        // lower one leaves room for late timers.
        EXPECT_LE(*faults, 10);
        auto closing = Clock::now();
        (void)l->Close();
        auto [ctx, cancel] = base::WithTimeout(base::Context(), 2s);
        EXPECT_FALSE(co_await done.Wait(ctx));
        // Close comes about 775 ms before the current wait would end, so finishing within 200 ms
        // shows that the wait was cut short.
        EXPECT_LT(Clock::now() - closing, 200ms);
      }(),
      {.threads = 2});
}

// ---- socket options ----

int sockopt(int fd, int level, int name) {
  // Starts at a value that none of the checks expects, so a failed getsockopt cannot pass for an
  // option that is set.
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

TEST(TCPListener, AcceptedAndDialledSocketsSendAtOnceAndKeepAlive) {
  base::testing::RunCoro(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto l = std::dynamic_pointer_cast<TCPListener>(*ListenTCP(ex, "tcp", loopback()));
        TCP::endpoint ep(asio::ip::make_address("127.0.0.1"), uint16_t(l->LocalAddr().Port));
        // Dialling can complete before anything accepts, since the kernel finishes the TCP
        // handshake for a listening socket and queues the connection.
        auto dialled = co_await dialTCP(base::Context(), ex, std::nullopt, ep, 5s);
        auto accepted = co_await l->acceptSocket();
        EXPECT_TRUE(dialled.has_value());
        EXPECT_TRUE(accepted.has_value());
        if (!dialled || !accepted) co_return;
        for (TCP::socket* s : {&*dialled, &*accepted}) {
          EXPECT_EQ(sockopt(s->native_handle(), IPPROTO_TCP, TCP_NODELAY), 1);
          EXPECT_EQ(sockopt(s->native_handle(), SOL_SOCKET, SO_KEEPALIVE), 1);
          // The option is in seconds: the kernel sends its first keep-alive probe after 15 s
          // without traffic.
          EXPECT_EQ(sockopt(s->native_handle(), IPPROTO_TCP, TCP_KEEPIDLE), 15);
        }
        (void)l->Close();
      }(),
      {.threads = 1});
}

}  // namespace
}  // namespace lumek::sip
