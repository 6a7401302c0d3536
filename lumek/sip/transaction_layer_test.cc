/*
 * Runs the transaction layer over real UDP sockets on 127.0.0.1. The tests cover the filing of
 * client transactions, the screen that stops requests before they get a transaction, and handlers
 * that finish without a task. In the two server tests a client socket sends raw requests to a
 * served socket, and the assertions compare its answers with the layer's transaction and task
 * counts. Each test closes the layer and waits for its tasks before it closes the transport.
 */
#include "lumek/sip/transaction_layer.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/testing.h"
#include "lumek/sip/transaction_testing.h"

namespace lumek::sip {
namespace {

namespace asio = boost::asio;
using namespace lumek::sip::testing;

// For any other executor type, target gives null and ex comes back unchanged. Without the
// unwrapping, everything made with the result would run on the test's own strand.
base::Executor ioOf(const base::Executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->get_inner_executor();
  }
  return ex;
}

// Client transactions through the layer toward a UDP socket that answers nothing.
TEST(TransactionLayerTest, ClientTransactionsAreFiledOncePerKey) {
  base::testing::RunCoro([]() -> asio::awaitable<void> {
    auto io = ioOf(co_await asio::this_coro::executor);
    auto tp = *NewTransportLayer(DefaultResolver(), NewParser(), {});
    auto tl = NewTransactionLayer(tp, io);
    Addr local;
    local.IP = *base::netip::ParseAddr("127.0.0.1");
    auto peer = *ListenUDP(io, "udp", local);  // never served: a silent peer

    auto req = newReq("OPTIONS", "UDP");
    req->SetDestination(peer->LocalAddr().String());
    auto first = co_await tl->NewClientTransaction(base::Context(), req);
    // The ASSERT macros of gtest contain a plain return, which a coroutine cannot have, so this
    // file uses TX_CO_ASSERT.
    TX_CO_ASSERT(first);
    // The same request gives the same key, so the second filing must fail although the first
    // transaction was never started.
    auto again = co_await tl->NewClientTransaction(base::Context(), req);
    TX_CO_ASSERT(!again);
    // Branch and method are both part of the key. The request with branch b3 below therefore does
    // not collide with this one.
    EXPECT_EQ(again.error().Text(), "client transaction \"z9hG4bK.b1__OPTIONS\" already exists");
    EXPECT_EQ(tl->ClientTransactions(), 1u);

    auto ack = newReq("ACK", "UDP", "b2");
    ack->SetDestination(peer->LocalAddr().String());
    auto refused = co_await tl->Request(base::Context(), ack);
    TX_CO_ASSERT(!refused);
    EXPECT_EQ(refused.error().Text(), "ACK request must be sent directly through transport");

    // Respond searches only the server store, which is empty here; the live client transaction
    // with the same branch does not count.
    auto res = co_await tl->Respond(newRes(*req, 200, "OK"));
    EXPECT_TRUE(!res && res.error() == ErrTransactionDoesNotExist);

    // Close ends every transaction; the termination callback empties the store.
    auto started = co_await tl->Request(base::Context(), [&] {
      auto r = newReq("OPTIONS", "UDP", "b3");
      r->SetDestination(peer->LocalAddr().String());
      return r;
    }());
    TX_CO_ASSERT(started);
    // The unstarted first transaction and the started one. The duplicate and the refused ACK left
    // nothing behind.
    EXPECT_EQ(tl->ClientTransactions(), 2u);
    tl->Close();
    // Nothing is awaited since Close, so the callbacks that empty the store must have run inside
    // it.
    EXPECT_EQ(tl->ClientTransactions(), 0u);
    EXPECT_TRUE((*first)->Done().IsSet());
    EXPECT_EQ((*started)->Err(), ErrTransactionCanceled);
    // An Error converts to true when it holds an error, so this expects that the wait ends
    // cleanly.
    EXPECT_FALSE(co_await tl->Wait());
    (void)peer->Close();
    (void)tp->Close();
    (void)co_await tp->Wait();
  }());
}

// A datagram the peer receives within the time-out, "" when none comes.
asio::awaitable<std::string> receiveWithin(asio::ip::udp::socket& c, std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  t.async_wait([&c](boost::system::error_code ec) {
    // No error code means that the time ran out. Cancelling the socket then ends the receive below
    // with an error, which becomes the empty string. A timer that is cancelled itself leaves the
    // socket alone.
    if (!ec) c.cancel();
  });
  std::string buf(4096, '\0');
  asio::ip::udp::endpoint from;
  auto [ec, n] = co_await c.async_receive_from(asio::buffer(buf), from, base::use_nothrow);
  t.cancel();
  co_return ec ? std::string() : buf.substr(0, n);
}

// A request the screen stops costs no transaction: it is answered once, statelessly (each
// copy again), or dropped; the handler never sees it. Requests it passes go the usual way.
TEST(TransactionLayerTest, ScreenedRequestsCostNoTransaction) {
  base::testing::RunCoro([]() -> asio::awaitable<void> {
    auto io = ioOf(co_await asio::this_coro::executor);
    auto tp = *NewTransportLayer(DefaultResolver(), NewParser(), {});
    std::atomic<int> screened{0};
    auto tl = NewTransactionLayer(
        tp, io, {WithTransactionLayerScreen([&](const Request& req) -> ScreenVerdict {
          screened++;
          // The lambda gives all three verdicts: INVITE is refused with an answer, ACK is refused
          // without one and so dropped, and everything else passes.
          if (req.Method == "INVITE") return {false, newRes(req, 403, "Forbidden")};
          if (req.Method == "ACK") return {false, nullptr};
          return {};
        })});
    std::vector<std::string> handled;
    tl->OnRequest(
        [&](std::shared_ptr<Request> req, std::shared_ptr<ServerTx> tx) -> asio::awaitable<void> {
          handled.push_back(req->Method);
          (void)co_await tx->Respond(newRes(*req, 200, "OK"));
        });
    Addr local;
    local.IP = *base::netip::ParseAddr("127.0.0.1");
    auto pc = *ListenUDP(io, "udp", local);
    base::Event served;
    // The coroutine gets its values as parameters, not captures: the lambda is a temporary that is
    // gone before the coroutine ends, and captures would go with it. The event tells the end of
    // the test that serving has stopped.
    base::Spawn(io,
                [](std::shared_ptr<TransportLayer> tp, PacketConnPtr pc,
                   base::Event* served) -> asio::awaitable<void> {
                  (void)co_await tp->ServeUDP(pc);
                  served->Set();
                }(tp, pc, &served));

    asio::ip::udp::socket c(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), uint16_t(pc->LocalAddr().Port));
    auto text = [&](std::string method, std::string branch) {
      std::string t = newReq(method, "UDP", branch)->String();
      size_t at = t.find("10.0.0.5:5060");
      return t.replace(at, 13, "127.0.0.1:" + std::to_string(c.local_endpoint().port()));
    };
    // Both copies have the same branch. With a transaction the second would be a retransmission;
    // without one it is screened again and gets its own 403.
    for (int copy = 0; copy < 2; ++copy) {
      co_await c.async_send_to(asio::buffer(text("INVITE", "inv")), to, base::use_nothrow);
      std::string got = co_await receiveWithin(c, std::chrono::seconds(5));
      EXPECT_TRUE(got.starts_with("SIP/2.0 403 Forbidden\r\n")) << got;
      EXPECT_EQ(tl->ServerTransactions(), 0u);
    }
    co_await c.async_send_to(asio::buffer(text("ACK", "inv")), to, base::use_nothrow);
    co_await c.async_send_to(asio::buffer(text("OPTIONS", "opt")), to, base::use_nothrow);
    std::string got = co_await receiveWithin(c, std::chrono::seconds(5));
    EXPECT_TRUE(got.starts_with("SIP/2.0 200 OK\r\n")) << got;
    // Nothing more: no retransmitted 403, no answer to the ACK.
    EXPECT_EQ(co_await receiveWithin(c, std::chrono::milliseconds(700)), "");
    EXPECT_EQ(handled, std::vector<std::string>{"OPTIONS"});
    // Two INVITE copies, the ACK and the OPTIONS: each came to the screen, since none of them
    // matched a transaction.
    EXPECT_EQ(screened.load(), 4);
    // The passed request's transaction lingers (Timer J) until Close.
    EXPECT_EQ(tl->ServerTransactions(), 1u);
    tl->Close();
    (void)co_await tl->Wait();
    (void)pc->Close();
    (void)co_await served.Wait(base::Context());
    (void)tp->Close();
    (void)co_await tp->Wait();
  }());
}

// A request handler that needs no wait finishes on the thread that read the request, without a
// task; one that must wait gives the rest of its work, which runs as the request's task and
// which Wait waits for, also after Close.
TEST(TransactionLayerTest, RequestsRunWithoutATaskUntilTheyWait) {
  base::testing::RunCoro([]() -> asio::awaitable<void> {
    auto io = ioOf(co_await asio::this_coro::executor);
    auto& ioctx = asio::query(io, asio::execution::context);
    auto tp = *NewTransportLayer(DefaultResolver(), NewParser(), {});
    auto tl = NewTransactionLayer(tp, io);
    base::Event release;
    std::vector<std::string> handled;
    std::vector<size_t> tasksSeen;
    tl->OnRequestNow([&](std::shared_ptr<Request> req,
                         std::shared_ptr<ServerTx> tx) -> std::optional<asio::awaitable<void>> {
      handled.push_back(req->Method);
      // Counted inside the handler, so it shows whether a task was already started for the request
      // before the handler was called.
      tasksSeen.push_back(base::LiveTasks(ioctx));
      if (req->Method == "OPTIONS") {
        EXPECT_FALSE(tx->RespondNow(newRes(*req, 200, "OK")));
        return std::nullopt;
      }
      // The returned coroutine holds its request, transaction and event as parameters, so it does
      // not depend on the handler's locals. It stays suspended until the test sets release.
      return [](std::shared_ptr<Request> req, std::shared_ptr<ServerTx> tx,
                base::Event* release) -> asio::awaitable<void> {
        (void)co_await release->Wait(base::Context());
        (void)tx->RespondNow(newRes(*req, 486, "Busy Here"));
      }(std::move(req), std::move(tx), &release);
    });
    Addr local;
    local.IP = *base::netip::ParseAddr("127.0.0.1");
    auto pc = *ListenUDP(io, "udp", local);
    base::Event served;
    base::Spawn(io,
                [](std::shared_ptr<TransportLayer> tp, PacketConnPtr pc,
                   base::Event* served) -> asio::awaitable<void> {
                  (void)co_await tp->ServeUDP(pc);
                  served->Set();
                }(tp, pc, &served));
    // Taken after the serving task was spawned, so that task belongs to the baseline and only
    // tasks made for requests raise the count.
    const size_t idle = base::LiveTasks(ioctx);

    asio::ip::udp::socket c(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), uint16_t(pc->LocalAddr().Port));
    auto text = [&](std::string method, std::string branch) {
      std::string t = newReq(method, "UDP", branch)->String();
      size_t at = t.find("10.0.0.5:5060");
      return t.replace(at, 13, "127.0.0.1:" + std::to_string(c.local_endpoint().port()));
    };
    co_await c.async_send_to(asio::buffer(text("OPTIONS", "opt")), to, base::use_nothrow);
    std::string got = co_await receiveWithin(c, std::chrono::seconds(5));
    EXPECT_TRUE(got.starts_with("SIP/2.0 200 OK\r\n")) << got;
    // The answer has arrived and the count is back at the baseline: the OPTIONS left no task
    // behind.
    EXPECT_EQ(base::LiveTasks(ioctx), idle);

    co_await c.async_send_to(asio::buffer(text("MESSAGE", "msg")), to, base::use_nothrow);
    asio::steady_timer tick(io);
    // No answer announces the MESSAGE, so the loop polls for its task, at most 500 times 10 ms, or
    // 5 seconds.
    for (int i = 0; i < 500 && base::LiveTasks(ioctx) == idle; ++i) {
      tick.expires_after(std::chrono::milliseconds(10));
      (void)co_await tick.async_wait(base::use_nothrow);
    }
    EXPECT_EQ(handled, (std::vector<std::string>{"OPTIONS", "MESSAGE"}));
    // Both handlers saw the baseline. The MESSAGE too was handled before its task existed.
    EXPECT_EQ(tasksSeen, (std::vector<size_t>{idle, idle}));
    EXPECT_EQ(base::LiveTasks(ioctx), idle + 1) << "the MESSAGE's rest is its task";
    EXPECT_EQ(co_await receiveWithin(c, std::chrono::milliseconds(100)), "");

    tl->Close();
    {
      auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(100));
      // Close has ended the transactions, but the coroutine still waits for release, so a wait
      // limited to 100 ms must give an error.
      EXPECT_TRUE(co_await tl->Wait(ctx)) << "the rest still runs";
    }
    // Lets the coroutine run to its end. Its transaction is already terminated, so the result of
    // its RespondNow is ignored; what counts is that the next Wait returns without an error.
    release.Set();
    EXPECT_FALSE(co_await tl->Wait());
    (void)pc->Close();
    (void)co_await served.Wait(base::Context());
    (void)tp->Close();
    (void)co_await tp->Wait();
  }());
}

}  // namespace
}  // namespace lumek::sip
