#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "base/async/testing.h"
#include "lumek/sip/transaction_layer.h"
#include "lumek/sip/transport_internal.h"
#include "lumek/sip/transport_testutil.h"

namespace lumek::sip {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace testing;

// A peer that accepts one connection and never reads from it.
struct stalledPeer {
  tcp::acceptor acceptor;
  std::shared_ptr<tcp::socket> accepted;

  explicit stalledPeer(const asio::any_io_executor& ex) : acceptor(ex) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    // Small kernel buffers on the accepted socket: the sender's side fills soon.
    acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
    acceptor.bind(ep);
    acceptor.listen();
    accepted = std::make_shared<tcp::socket>(ex);
    acceptor.async_accept(*accepted, [](boost::system::error_code) {});
  }
  int port() const { return acceptor.local_endpoint().port(); }
};

// A sleeping peer with a full window: the connection is closed when its queue of pending
// writes overflows, or when a queued write passes its deadline; Send never waits meanwhile,
// and a client transaction over the connection ends with the transport error instead of
// waiting for the peer.
TEST(StreamConnection, PeerThatStopsReadingLosesTheConnection) {
  struct tc {
    const char* name;
    size_t maxQueue;
    std::chrono::milliseconds writeTimeout;
    bool overflow;  // Send reports the overflow (else the deadline closes it)
  };
  for (const tc& c : {
           tc{"queue overflows", 256 << 10, 10000ms, true},
           tc{"write deadline passes", 256 << 20, 200ms, false},
       }) {
    SCOPED_TRACE(c.name);
    base::testing::RunCoro(
        [](tc c) -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          stalledPeer peer(ex);
          auto tpl = newLayer();
          tpl->tcp().WriteTimeout = c.writeTimeout;
          auto txl = NewTransactionLayer(tpl, ex);
          txl->terminateOnConnClose = true;

          auto parser = NewParser();
          auto request = [&](const std::string& id, size_t body) {
            auto r = AsRequest(*parser->ParseSIP(optionsText(id, body)));
            r->SetDestination("127.0.0.1:" + std::to_string(peer.port()));
            r->SetTransport("TCP");
            return r;
          };
          auto tx = co_await txl->Request(base::Context(), request("tx", 0));
          EXPECT_TRUE(tx.has_value()) << (tx ? "" : tx.error().Text());
          if (!tx) co_return;
          auto conn = co_await tpl->ClientRequestConnection(base::Context(), *request("c", 0));
          EXPECT_TRUE(conn.has_value());
          if (!conn) co_return;
          auto* sc = dynamic_cast<streamConnection*>(conn->ptr().get());
          EXPECT_NE(sc, nullptr);
          if (!sc) co_return;
          sc->maxPendingWriteBytes = c.maxQueue;

          // 32 MB: more than the kernel's buffers and the small queue take.
          auto big = request("big", 16 << 10);
          base::Error err;
          const auto start = std::chrono::steady_clock::now();
          for (int i = 0; i < 2048 && !err; ++i) err = (*conn)->Send(*big);
          EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "Send waited";
          if (c.overflow) {
            EXPECT_TRUE(base::Is(err, ErrWriteQueueFull)) << err.Text();
          } else {  // the deadline may pass while the loop still sends
            EXPECT_TRUE(!err || base::Is(err, ErrNetClosed)) << err.Text();
          }

          // Closed: later sends fail, and the transaction has ended with the transport error.
          auto [ctx, cancel] = base::WithTimeout(base::Context(), 5s);
          EXPECT_FALSE(co_await (*tx)->Done().Wait(ctx)) << "transaction still waits";
          EXPECT_TRUE(base::Is((*tx)->Err(), ErrTransactionTransportError)) << (*tx)->Err().Text();
          EXPECT_TRUE((*conn)->Send(*request("after", 0)));

          (void)conn->Drop();
          txl->Close();
          (void)co_await txl->Wait();
          (void)tpl->Close();
          (void)co_await tpl->Wait();
          boost::system::error_code ec;
          peer.accepted->close(ec);
          peer.acceptor.close(ec);
        }(c),
        {.threads = 2});
  }
}

}  // namespace
}  // namespace lumek::sip
