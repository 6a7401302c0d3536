#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/async/spawn.h"
#include "base/async/testing.h"
#include "lumek/sip/parser.h"
#include "lumek/sip/stream.h"
#include "lumek/sip/transaction_layer.h"
#include "lumek/sip/transport_internal.h"
#include "lumek/sip/transport_testutil.h"

namespace lumek::sip {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace testing;

// A peer that accepts one connection and never reads from it.
struct StalledPeer {
  tcp::acceptor acceptor;
  std::shared_ptr<tcp::socket> accepted;

  explicit StalledPeer(const asio::any_io_executor& ex) : acceptor(ex) {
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
  struct Case {
    const char* name;
    size_t maxQueue;
    std::chrono::milliseconds writeTimeout;
    bool overflow;  // Send reports the overflow (else the deadline closes it)
  };
  for (const Case& c : {
           Case{"queue overflows", 256 << 10, 10000ms, true},
           Case{"write deadline passes", 256 << 20, 200ms, false},
       }) {
    SCOPED_TRACE(c.name);
    base::testing::RunCoro(
        [](Case c) -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          StalledPeer peer(ex);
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
          auto* sc = dynamic_cast<StreamConnection*>(conn->get());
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

// Messages queued while the peer did not read go out together once it reads again: every one
// arrives whole, once, in the order sent.
TEST(StreamConnection, QueuedMessagesArriveWholeAndInOrder) {
  base::testing::RunCoro(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        StalledPeer peer(ex);
        auto tpl = newLayer();
        auto parser = NewParser();
        auto request = [&](const std::string& id, size_t body) {
          auto r = AsRequest(*parser->ParseSIP(optionsText(id, body, char('a' + id.size() % 26))));
          r->SetDestination("127.0.0.1:" + std::to_string(peer.port()));
          r->SetTransport("TCP");
          return r;
        };
        auto conn = co_await tpl->ClientRequestConnection(base::Context(), *request("c", 0));
        EXPECT_TRUE(conn.has_value());
        if (!conn) co_return;

        auto* sc = dynamic_cast<StreamConnection*>(conn->get());
        EXPECT_NE(sc, nullptr);
        if (!sc) co_return;
        sc->maxPendingWriteBytes = 64 << 20;
        // 16 MB, more than the kernel's buffers take; sizes that do not divide them, so that
        // writes end inside messages.
        constexpr int kMessages = 2000;
        for (int i = 0; i < kMessages; ++i) {
          base::Error err = (*conn)->Send(*request("m" + std::to_string(i), 7997 + 131 * (i % 7)));
          EXPECT_FALSE(err) << err.Text();
          if (err) co_return;
        }

        for (int i = 0; i < 500 && !peer.accepted->is_open(); ++i) {
          asio::steady_timer t(ex, 10ms);
          (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        std::vector<std::string> ids;
        std::string bad;
        auto stream = parser->NewSIPStream();
        std::vector<char> buf(64 << 10);
        while (int(ids.size()) < kMessages && bad.empty()) {
          auto [ec, n] = co_await peer.accepted->async_read_some(
              asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          if (ec) break;
          (void)stream->Feed(
              std::string_view(buf.data(), n),
              [&](std::shared_ptr<Message> m) {
                std::string id(m->CallID() ? m->CallID()->Value() : "");
                size_t size = 7997 + 131 * (ids.size() % 7);
                auto req = AsRequest(m);
                if (!req || req->Method != OPTIONS ||
                    m->Body() != std::string(size, char('a' + id.size() % 26))) {
                  bad = id;
                }
                ids.push_back(id);
              },
              [&](const base::Error& e) { bad = e.Text(); });
        }
        EXPECT_EQ(bad, "");
        EXPECT_EQ(int(ids.size()), kMessages);
        for (int i = 0; i < kMessages && i < int(ids.size()); ++i) {
          EXPECT_EQ(ids[i], "m" + std::to_string(i));
        }

        (void)conn->Drop();
        (void)tpl->Close();
        (void)co_await tpl->Wait();
        boost::system::error_code ec;
        peer.accepted->close(ec);
        peer.acceptor.close(ec);
      }(),
      {.threads = 2});
}

// A connection that queues every message (as TLS does), records what its writer wrote and
// tells when it is gone.
class QueuingConn final : public StreamConnection {
 public:
  struct Record {
    std::string wrote;
    bool gone = false;
  };
  QueuingConn(asio::any_io_executor strand, std::shared_ptr<Record> rec)
      : StreamConnection(StreamConnection::Kind::kTCP, "TLS", base::log::Default(),
                         std::move(strand), Addr{}, Addr{}, BaseConnectionRefs),
        rec_(std::move(rec)) {}
  ~QueuingConn() override { rec_->gone = true; }
  Addr LocalAddr() const override { return {}; }

 protected:
  asio::awaitable<ReadResult> writeBytes(const std::string& bytes) override {
    rec_->wrote += bytes;
    co_return ReadResult{boost::system::error_code(), bytes.size()};
  }
  void closeStream() override {}

 private:
  std::shared_ptr<Record> rec_;
};

// An answer queued from another thread just before its connection goes (the peer closed it,
// the read loop ended, the transaction gave its reference back): the writer, which has not
// started yet, keeps the connection until it has written or dropped what was queued, and the
// connection is freed after that.
TEST(StreamConnection, WriterKeepsTheConnectionItWasStartedFor) {
  struct Case {
    const char* name;
    bool readLoopEnded;  // the read loop ended before the writer ran: the queue is dropped
  };
  for (const Case& c : {Case{"last holder lets go", false}, Case{"read loop ended first", true}}) {
    SCOPED_TRACE(c.name);
    auto msg = NewParser()->ParseSIP(optionsText("answer"));
    ASSERT_TRUE(msg.has_value());
    // Not run yet: the writer's start is queued, as when the strand is busy on another thread.
    asio::io_context io;
    auto rec = std::make_shared<QueuingConn::Record>();
    auto conn = std::make_shared<QueuingConn>(asio::make_strand(io), rec);
    base::Error err = conn->Send(**msg);
    EXPECT_FALSE(err) << err.Text();
    if (c.readLoopEnded) conn->endWriter();
    conn.reset();
    EXPECT_FALSE(rec->gone) << "freed under its queued writer";
    io.run();
    EXPECT_TRUE(rec->gone) << "the connection outlived its writer";
    EXPECT_EQ(rec->wrote, c.readLoopEnded ? "" : (*msg)->String());
  }
}

}  // namespace
}  // namespace lumek::sip
