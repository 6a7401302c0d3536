#include "lumek/sip/client_transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>

#include "base/async/testing.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "lumek/sip/transaction_testing.h"

namespace lumek::sip {
namespace {

namespace asio = boost::asio;
using namespace lumek::sip::testing;
using base::testing::RunCoro;

constexpr Duration kUnit = 20ms;  // T1 of these tests

struct ClientFixture {
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>();
  std::shared_ptr<Request> req;
  std::shared_ptr<ClientTx> tx;
  // What the termination callbacks received; shared with the callback, which may still run on
  // the timer thread after the test has seen the end signal.
  struct EndLog {
    base::Mutex mu;
    std::vector<base::Error> ends GUARDED_BY(mu);
    std::optional<Clock::time_point> at GUARDED_BY(mu);  // of the first end
  };
  std::shared_ptr<EndLog> log_ = std::make_shared<EndLog>();

  std::vector<base::Error> ends() {
    base::MutexLock lk(log_->mu);
    return log_->ends;
  }
  // The end signal is raised before the termination callbacks run: waits (at most 1 s) until
  // they have.
  asio::awaitable<std::vector<base::Error>> endsSettled() {
    co_await eventually([this] { return !ends().empty(); });
    co_return ends();
  }
  // When the transaction ended, read on the thread that ended it (like waitDone's time, also
  // when the test looks after the end).
  asio::awaitable<std::optional<Clock::time_point>> endedAt() {
    co_await endsSettled();
    base::MutexLock lk(log_->mu);
    co_return log_->at;
  }

  // Made on the heap: the tests' tasks share it.
  static asio::awaitable<std::shared_ptr<ClientFixture>> Make(std::string method,
                                                              std::string transport,
                                                              int failWrites = 0) {
    auto f = std::make_shared<ClientFixture>();
    f->req = newReq(method, transport);
    auto key = makeClientTxKey(*f->req, "");
    EXPECT_TRUE(key);
    f->tx = std::make_shared<ClientTx>(*key, f->req, ConnRef::Adopt(f->conn),
                                       TxEnv{co_await asio::this_coro::executor, nullptr, {}});
    f->tx->OnTerminate([log = f->log_](const std::string&, const base::Error& e) {
      auto now = Clock::now();
      base::MutexLock lk(log->mu);
      log->ends.push_back(e);
      if (!log->at) log->at = now;
    });
    f->conn->FailNext(failWrites);
    co_return f;
  }
  size_t count(const std::string& prefix) const {
    auto l = conn->lines();
    return std::count_if(l.begin(), l.end(), [&](auto& s) { return s.starts_with(prefix); });
  }
  // Feeds a response from a task of its own (the hand-off waits for a reader).
  void receiveLater(asio::any_io_executor ex, std::shared_ptr<Response> res) {
    base::Spawn(
        ex,
        [](std::shared_ptr<ClientTx> tx, std::shared_ptr<Response> res) -> asio::awaitable<void> {
          tx->Receive(std::move(res));
          co_return;
        }(tx, std::move(res)));
  }
  // Waits for the first retransmission (T1 after the request, on the timer's thread). A test
  // that answers after it judges what the answer stops by the sends counted once the answer's
  // step is over: a retransmission that a loaded machine delays is then either before the
  // answer, and counted, or stopped by it.
  asio::awaitable<bool> retransmitted(const std::string& method) {
    co_return co_await eventually([&] { return count(method) >= 2; });
  }
  asio::awaitable<std::shared_ptr<Response>> read(Duration limit) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), limit);
    auto r = co_await tx->Responses().Receive(base::AnyOf(ctx, tx->Done()));
    co_return r ? *r : nullptr;
  }
};

TEST(ClientTxTest, UnansweredOverUdpRetransmitsUntilTimerB) {
  ShortTimers st(kUnit);
  RunCoro([]() -> asio::awaitable<void> {
    auto inv = co_await ClientFixture::Make("INVITE", "UDP");
    auto opt = co_await ClientFixture::Make("OPTIONS", "UDP");
    // INVITE: doubling without a cap; non-INVITE: capped at T2 (8 T1).
    inv->conn->ExpectSchedule("INVITE", {0, 1, 3, 7, 15, 31, 63}, kUnit);
    opt->conn->ExpectSchedule("OPTIONS", {0, 1, 3, 7, 15, 23, 31, 39, 47, 55, 63}, kUnit);
    TimerStart start(64 * kUnit);  // Timer B
    EXPECT_FALSE(inv->tx->Init());
    EXPECT_FALSE(opt->tx->Init());
    auto invDone = co_await waitDone(inv->tx, 100 * kUnit);
    TX_CO_ASSERT(invDone && co_await waitDone(opt->tx, 10 * kUnit));
    auto optDone = co_await opt->endedAt();  // it may have ended before the wait above
    TX_CO_ASSERT(optDone);
    expectSchedule(*inv->conn, 0.8, *invDone);
    expectSchedule(*opt->conn, 0.8, *optDone);
    co_await expectTimer(start, *invDone, kUnit, 64);
    for (auto* f : {inv.get(), opt.get()}) {
      EXPECT_EQ(f->tx->Err().Text(), "Timer_B timed out. transaction timeout");
      EXPECT_TRUE(base::Is(f->tx->Err(), ErrTransactionTimeout));
      EXPECT_TRUE(co_await eventually([&] { return f->conn->closes() == 1; }));
    }
  }());
}

TEST(ClientTxTest, UnansweredOverTcpSendsOnceAndTimesOut) {
  ShortTimers st(kUnit);
  RunCoro([]() -> asio::awaitable<void> {
    auto f = co_await ClientFixture::Make("INVITE", "TCP");
    TimerStart start(64 * kUnit);  // Timer B
    EXPECT_FALSE(f->tx->Init());
    auto done = co_await waitDone(f->tx, 100 * kUnit);
    TX_CO_ASSERT(done);
    co_await expectTimer(start, *done, kUnit, 64);
    EXPECT_EQ(f->count("INVITE"), 1u);
    EXPECT_TRUE(base::Is(f->tx->Err(), ErrTransactionTimeout));
  }());
}

TEST(ClientTxTest, Invite486IsAckedBeforeHandedUpAndAckedAgainAfterT2) {
  ShortTimers st(kUnit);
  RunCoro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto f = co_await ClientFixture::Make("INVITE", "UDP");
    EXPECT_FALSE(f->tx->Init());
    TimerStart first(64 * kUnit);  // Timer D, armed when the 486 comes
    f->receiveLater(ex, newRes(*f->req, 486, "Busy Here"));
    auto res = co_await f->read(10 * kUnit);
    TX_CO_ASSERT(res);
    EXPECT_EQ(res->StatusCode, 486);
    EXPECT_EQ(f->count("ACK"), 1u);                     // sent before the hand-off
    TimerStart again(8 * kUnit);                        // T2
    f->tx->Receive(newRes(*f->req, 486, "Busy Here"));  // not handed up
    EXPECT_EQ(f->count("ACK"), 1u);                     // the step does not wait for T2
    TX_CO_ASSERT(co_await eventually([&] { return f->count("ACK") >= 2; }));
    std::vector<FakeConn::Sent> acks;
    for (auto& s : f->conn->sent()) {
      if (s.startLine.starts_with("ACK")) acks.push_back(s);
    }
    // The ACK again after T2, timed where the timer's thread wrote it.
    co_await expectTimer(again, acks[1].at, kUnit, 8);
    EXPECT_EQ(acks.size(), 2u);
    auto done = co_await waitDone(f->tx, 100 * kUnit);
    TX_CO_ASSERT(done);
    co_await expectTimer(first, *done, kUnit, 64);
    EXPECT_EQ(f->tx->Err(), ErrTransactionTerminated);
    EXPECT_EQ(f->count("INVITE"), 1u);

    auto t = co_await ClientFixture::Make("INVITE", "TCP");  // Timer D is 0 over TCP
    EXPECT_FALSE(t->tx->Init());
    t->receiveLater(ex, newRes(*t->req, 486, "Busy Here"));
    EXPECT_TRUE(co_await t->read(10 * kUnit));
    EXPECT_TRUE(co_await waitDone(t->tx, 2 * kUnit));
  }());
}

TEST(ClientTxTest, InviteProvisionalStopsRetransmissionsAndTimeOut) {
  ShortTimers st(kUnit);
  RunCoro([]() -> asio::awaitable<void> {
    auto f = co_await ClientFixture::Make("INVITE", "UDP");
    EXPECT_FALSE(f->tx->Init());
    TX_CO_ASSERT(co_await f->retransmitted("INVITE"));
    f->receiveLater(co_await asio::this_coro::executor, newRes(*f->req, 100, "Trying"));
    EXPECT_TRUE(co_await f->read(5 * kUnit));
    const size_t sent = f->count("INVITE");              // the 1xx's step is over
    EXPECT_FALSE(co_await waitDone(f->tx, 70 * kUnit));  // no Timer B once answered
    EXPECT_EQ(f->count("INVITE"), sent);                 // nor any retransmission
    f->tx->Terminate();
    EXPECT_EQ(f->tx->Err(), ErrTransactionCanceled);
    TX_CO_ASSERT(f->ends().size() == 1u);
    EXPECT_EQ(f->ends()[0], ErrTransactionTerminated);
  }());
}

TEST(ClientTxTest, Invite2xxRetransmissionsGoToTheCallbackUntilTimerM) {
  ShortTimers st(kUnit);
  RunCoro([]() -> asio::awaitable<void> {
    auto f = co_await ClientFixture::Make("INVITE", "UDP");
    std::vector<int> retrans;
    EXPECT_TRUE(f->tx->OnRetransmission([&](auto& r) { retrans.push_back(r->StatusCode); }));
    EXPECT_FALSE(f->tx->Init());
    TimerStart first(64 * kUnit);  // Timer M, armed when the 200 comes
    f->receiveLater(co_await asio::this_coro::executor, newRes(*f->req, 200, "OK"));
    auto res = co_await f->read(5 * kUnit);
    TX_CO_ASSERT(res);
    EXPECT_EQ(res->StatusCode, 200);
    // Accepted only absorbs retransmissions: the request and the response are let go.
    EXPECT_EQ(f->tx->Origin(), nullptr);
    EXPECT_EQ(f->req.use_count(), 1);
    f->tx->Receive(newRes(*f->req, 200, "OK"));  // not handed up
    EXPECT_EQ(retrans, std::vector<int>{200});
    EXPECT_EQ(f->count("ACK"), 0u);  // the user acknowledges a 2xx itself
    auto done = co_await waitDone(f->tx, 100 * kUnit);
    TX_CO_ASSERT(done);
    co_await expectTimer(first, *done, kUnit, 64);
    EXPECT_EQ(f->tx->Err(), ErrTransactionTerminated);
    EXPECT_FALSE(f->tx->OnRetransmission([](auto&) {}));
  }());
}

TEST(ClientTxTest, NonInviteProvisionalStopsRetransmissionsButNotTimerB) {
  ShortTimers st(kUnit);
  RunCoro([]() -> asio::awaitable<void> {
    auto f = co_await ClientFixture::Make("OPTIONS", "UDP");
    TimerStart start(64 * kUnit);  // Timer B
    EXPECT_FALSE(f->tx->Init());
    TX_CO_ASSERT(co_await f->retransmitted("OPTIONS"));
    f->receiveLater(co_await asio::this_coro::executor, newRes(*f->req, 100, "Trying"));
    EXPECT_TRUE(co_await f->read(5 * kUnit));
    const size_t sent = f->count("OPTIONS");
    auto done = co_await waitDone(f->tx, 100 * kUnit);
    TX_CO_ASSERT(done);
    co_await expectTimer(start, *done, kUnit, 64);
    EXPECT_EQ(f->count("OPTIONS"), sent);
    EXPECT_TRUE(base::Is(f->tx->Err(), ErrTransactionTimeout));
  }());
}

TEST(ClientTxTest, NonInviteFinalOverTcpEndsAtOnce) {
  ShortTimers st(kUnit);
  RunCoro([]() -> asio::awaitable<void> {
    auto f = co_await ClientFixture::Make("REGISTER", "TCP");
    EXPECT_FALSE(f->tx->Init());
    f->receiveLater(co_await asio::this_coro::executor, newRes(*f->req, 200, "OK"));
    EXPECT_TRUE(co_await f->read(5 * kUnit));
    EXPECT_TRUE(co_await waitDone(f->tx, kUnit));
    EXPECT_EQ(f->tx->Err(), ErrTransactionTerminated);
    TX_CO_ASSERT((co_await f->endsSettled()).size() == 1u);
    EXPECT_EQ(f->ends()[0], ErrTransactionTerminated);
  }());
}

// With OnResponse set, each response reaches the callback within the step that took it (no
// task, nothing on Responses), in order; the end follows the final response's hand-over, also
// when the callback itself terminates the transaction, as a relay does.
TEST(ClientTxTest, OnResponseHandsResponsesOverInTheirStep) {
  ShortTimers st(kUnit);
  RunCoro([]() -> asio::awaitable<void> {
    for (bool terminateInCallback : {false, true}) {
      SCOPED_TRACE(terminateInCallback);
      auto f = co_await ClientFixture::Make("BYE", "TCP");
      auto seen = std::make_shared<std::vector<int>>();
      std::weak_ptr<ClientTx> w = f->tx;
      f->tx->OnResponse([seen, w, terminateInCallback](const std::shared_ptr<Response>& res) {
        seen->push_back(res->StatusCode);
        if (res->StatusCode < 200 || !terminateInCallback) return;
        if (auto tx = w.lock()) tx->Terminate();
      });
      f->tx->OnTerminate([seen](const std::string&, const base::Error&) { seen->push_back(0); });
      EXPECT_FALSE(f->tx->Init());
      f->tx->Receive(newRes(*f->req, 100, "Trying"));
      f->tx->Receive(newRes(*f->req, 180, "Ringing"));
      EXPECT_EQ(*seen, (std::vector<int>{100, 180}));
      f->tx->Receive(newRes(*f->req, 200, "OK"));
      f->tx->Receive(newRes(*f->req, 200, "OK"));  // after the end: nowhere
      EXPECT_EQ(*seen, (std::vector<int>{100, 180, 200, 0}));
      EXPECT_TRUE(f->tx->Done().IsSet());
      EXPECT_EQ(f->ends().size(), 1u);
      EXPECT_FALSE(f->tx->Responses().TryReceive());
    }
  }());
}

TEST(ClientTxTest, UnreadResponseStallsUntilTerminate) {
  ShortTimers st(kUnit);
  RunCoro([]() -> asio::awaitable<void> {
    auto f = co_await ClientFixture::Make("INVITE", "TCP");
    EXPECT_FALSE(f->tx->Init());
    f->receiveLater(co_await asio::this_coro::executor, newRes(*f->req, 180, "Ringing"));
    co_await sleepFor(2 * kUnit);
    EXPECT_FALSE(f->tx->Err());  // readable while the machine waits for the reader
    f->tx->Terminate();
    EXPECT_TRUE(f->tx->Done().IsSet());
    EXPECT_EQ(f->tx->Err(), ErrTransactionCanceled);
    TX_CO_ASSERT(f->ends().size() == 1u);
    EXPECT_EQ(f->ends()[0], ErrTransactionTerminated);
    f->tx->Terminate();  // a second time changes nothing
    EXPECT_EQ(f->ends().size(), 1u);
    EXPECT_TRUE(co_await eventually([&] { return f->conn->closes() == 1; }));
  }());
}

TEST(ClientTxTest, FailedWrites) {
  ShortTimers st(kUnit);
  RunCoro([]() -> asio::awaitable<void> {
    auto f = co_await ClientFixture::Make("OPTIONS", "UDP", 1);
    base::Error err = f->tx->Init();
    EXPECT_EQ(err.Text(),
              "fail to write request on init req=\"OPTIONS sip:bob@example.com SIP/2.0\": write: "
              "broken pipe. transaction transport error");
    EXPECT_TRUE(base::Is(err, ErrTransactionTransportError));

    auto r = co_await ClientFixture::Make("OPTIONS", "UDP");
    EXPECT_FALSE(r->tx->Init());
    r->conn->FailNext(1);  // the retransmission at T1 fails
    EXPECT_TRUE(co_await waitDone(r->tx, 10 * kUnit));
    EXPECT_TRUE(base::Is(r->tx->Err(), ErrTransactionTransportError));
    TX_CO_ASSERT((co_await r->endsSettled()).size() == 1u);
    EXPECT_TRUE(base::Is(r->ends()[0], ErrTransactionTransportError));
  }());
}

TEST(ClientTxTest, ConcurrentResponsesReadersAndTerminate) {
  ShortTimers st(2ms);
  RunCoro(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        constexpr int kN = 60;
        std::vector<std::shared_ptr<ClientFixture>> fs;
        base::WaitGroup wg;
        std::atomic<int> finals{0};
        for (int i = 0; i < kN; ++i) {
          auto f = co_await ClientFixture::Make(i % 2 ? "INVITE" : "OPTIONS", "UDP");
          EXPECT_FALSE(f->tx->Init());
          for (int status : {100, 180, i % 3 ? 200 : 486, 200}) {
            f->receiveLater(ex, newRes(*f->req, status, "X"));
          }
          wg.Add(1);
          base::Spawn(ex,
                      [](std::shared_ptr<ClientTx> tx, bool terminate, base::WaitGroup& wg,
                         std::atomic<int>& finals) -> asio::awaitable<void> {
                        for (;;) {
                          auto r = co_await tx->Responses().Receive(
                              base::AnyOf(base::Context(), tx->Done()));
                          if (!r) break;
                          if ((*r)->StatusCode >= 200) {
                            finals.fetch_add(1);
                            if (terminate) tx->Terminate();
                          }
                          (void)tx->Err();
                        }
                        wg.Done();
                      }(f->tx, i % 4 == 0, wg, finals));
          fs.push_back(f);
        }
        EXPECT_FALSE(co_await wg.Wait(base::Context()));
        for (auto& f : fs) EXPECT_TRUE(co_await waitDone(f->tx, 2s));
        co_await sleepFor(50ms);  // the end signal is raised before the callbacks run
        for (auto& f : fs) {
          EXPECT_TRUE(co_await eventually([&] { return f->conn->closes() == 1; }));
          EXPECT_EQ(f->ends().size(), 1u);
        }
        EXPECT_GE(finals.load(), kN);  // each handed up at least its first final response
      }(),
      {.threads = 4});
}

}  // namespace
}  // namespace lumek::sip
