#include "lumek/sip/transaction_layer.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/testing.h"
#include "lumek/sip/transaction_testing.h"

namespace lumek::sip {
namespace {

namespace asio = boost::asio;
using namespace lumek::sip::testing;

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
    TX_CO_ASSERT(first);
    auto again = co_await tl->NewClientTransaction(base::Context(), req);
    TX_CO_ASSERT(!again);
    EXPECT_EQ(again.error().Text(), "client transaction \"z9hG4bK.b1__OPTIONS\" already exists");
    EXPECT_EQ(tl->ClientTransactions(), 1u);

    auto ack = newReq("ACK", "UDP", "b2");
    ack->SetDestination(peer->LocalAddr().String());
    auto refused = co_await tl->Request(base::Context(), ack);
    TX_CO_ASSERT(!refused);
    EXPECT_EQ(refused.error().Text(), "ACK request must be sent directly through transport");

    auto res = co_await tl->Respond(newRes(*req, 200, "OK"));
    EXPECT_TRUE(!res && res.error() == ErrTransactionDoesNotExist);

    // Close ends every transaction; the termination callback empties the store.
    auto started = co_await tl->Request(base::Context(), [&] {
      auto r = newReq("OPTIONS", "UDP", "b3");
      r->SetDestination(peer->LocalAddr().String());
      return r;
    }());
    TX_CO_ASSERT(started);
    EXPECT_EQ(tl->ClientTransactions(), 2u);
    tl->Close();
    EXPECT_EQ(tl->ClientTransactions(), 0u);
    EXPECT_TRUE((*first)->Done().IsSet());
    EXPECT_EQ((*started)->Err(), ErrTransactionCanceled);
    EXPECT_FALSE(co_await tl->Wait());
    (void)peer->Close();
    (void)tp->Close();
    (void)co_await tp->Wait();
  }());
}

}  // namespace
}  // namespace lumek::sip
