// Secure WebSocket: Beast's WebSocket stream over tls::Stream.

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <exception>
#include <string>

#include "base/async/await.h"
#include "base/async/context.h"
#include "base/async/spawn.h"
#include "base/async/testing.h"
#include "base/tls/stream.h"
#include "base/tls/test_util.h"

namespace base::tls {
namespace {

namespace websocket = boost::beast::websocket;
using boost::asio::awaitable;
using boost::system::error_code;
using WS = websocket::stream<Stream>;

// What EchoServer saw, kept for the test body to check. The two coroutines can run on different
// threads and nothing locks these fields, so the test reads them only after serverDone is set.
struct ServerSide {
  std::string got;
  error_code acceptErr, endErr;
  // Starts as true so that a server that returns early cannot pass the final check by default.
  bool socketOpenAfterClose = true;
};

// Accepts, echoes one text message and reads until the client's close.
awaitable<void> EchoServer(Stream s, ServerSide& out) {
  WS ws(std::move(s));
  std::tie(out.acceptErr) = co_await ws.async_accept(use_nothrow);
  if (out.acceptErr) co_return;
  boost::beast::flat_buffer buf;
  auto [ec, n] = co_await ws.async_read(buf, use_nothrow);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(ws.got_text());
  out.got = boost::beast::buffers_to_string(buf.data());
  ws.text(true);
  std::string reply = "echo: " + out.got;
  auto [wec, wn] = co_await ws.async_write(boost::asio::buffer(reply), use_nothrow);
  EXPECT_FALSE(wec) << wec.message();
  buf.clear();
  // No second message comes, so this read ends with an error: websocket::error::closed once the
  // client's close frame has been answered and the connection torn down.
  std::tie(out.endErr, n) = co_await ws.async_read(buf, use_nothrow);
  // The first next_layer is the TLS stream, the second the TCP socket beneath it.
  out.socketOpenAfterClose = ws.next_layer().next_layer().is_open();
}

TEST(WebSocket, EchoOverTLS) {
  base::testing::RunCoro(
      []() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto cert = testing::MakeCert({"gw.test"});
        // Being self-signed, the certificate serves both as the server's identity and as the
        // client's only root.
        auto store = std::make_shared<CertStore>(cert.cert);
        auto serverCtx = *NewServerContext({.GetCertificate = store->Getter()});
        auto clientCtx = *NewClientContext({.RootCAsPEM = cert.pem.CertPEM, .ServerName = ""});
        auto [ss, cs] = testing::TcpPair(ex);

        ServerSide server;
        Event serverDone;
        // The server must run alongside the client, since each handshake needs answers from the
        // other side. The completion handler ignores the exception, so serverDone is set even if
        // EchoServer throws.
        Spawn(NewStrand(ex), EchoServer(Server(std::move(ss), serverCtx), server),
              [serverDone](std::exception_ptr) { serverDone.Set(); });

        auto c = Client(std::move(cs), clientCtx, "gw.test");
        EXPECT_TRUE(c);
        if (!c) co_return;
        WS ws(std::move(*c));  // the TLS handshake runs within the upgrade's first write
        auto [hec] = co_await ws.async_handshake("gw.test", "/", use_nothrow);
        EXPECT_FALSE(hec) << hec.message();
        ws.text(true);
        // The temporary string lives until the whole co_await expression ends, so the buffer stays
        // valid throughout the write.
        auto [wec, wn] =
            co_await ws.async_write(boost::asio::buffer(std::string("hello")), use_nothrow);
        EXPECT_FALSE(wec) << wec.message();
        boost::beast::flat_buffer buf;
        auto [rec, rn] = co_await ws.async_read(buf, use_nothrow);
        EXPECT_FALSE(rec) << rec.message();
        EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), "echo: hello");
        EXPECT_TRUE(ws.next_layer().HandshakeComplete());

        // The close handshake, then the teardown: close_notify and the TCP close both ways.
        auto [cec] = co_await ws.async_close(websocket::close_code::normal, use_nothrow);
        EXPECT_FALSE(cec) << cec.message();
        EXPECT_FALSE(ws.next_layer().next_layer().is_open());
        // The client's close can finish while the server is still in its last read, so wait before
        // looking at its results.
        co_await serverDone.Wait(Context());

        EXPECT_FALSE(server.acceptErr) << server.acceptErr.message();
        EXPECT_EQ(server.got, "hello");
        EXPECT_EQ(server.endErr, websocket::error::closed) << server.endErr.message();
        EXPECT_FALSE(server.socketOpenAfterClose);
      }(),
      {.threads = 2});
}

}  // namespace
}  // namespace base::tls
