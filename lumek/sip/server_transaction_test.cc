#include "lumek/sip/server_transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>

#include "base/async/testing.h"
#include "lumek/sip/log_capture.h"
#include "lumek/sip/transaction_testing.h"

namespace lumek::sip {
namespace {

namespace asio = boost::asio;
using namespace lumek::sip::testing;
using base::testing::RunCoro;

constexpr Duration kUnit = 20ms;  // T1 of these tests

struct ServerFixture {
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>();
  std::shared_ptr<Request> req;
  std::shared_ptr<ServerTx> tx;

  static asio::awaitable<ServerFixture> Make(std::string method, std::string transport,
                                             base::log::Logger log = {}) {
    ServerFixture f;
    f.req = newReq(method, transport);
    auto key = makeServerTxKey(*f.req, "");
    EXPECT_TRUE(key);
    f.tx = ServerTx::NewServerTx(*key, f.req, ConnRef::Adopt(f.conn),
                                 TxEnv{co_await asio::this_coro::executor, nullptr, log});
    EXPECT_FALSE(f.tx->Init());
    co_return f;
  }
  std::vector<std::string> lines() const { return conn->lines(); }
  size_t count(const std::string& prefix) const {
    auto l = lines();
    return std::count_if(l.begin(), l.end(), [&](auto& s) { return s.starts_with(prefix); });
  }
};

TEST(ServerTxTest, Invite486OverUdpRetransmitsOnTimerGUntilTimerH) {
  ShortTimers st(kUnit);
  RunCoro([]() -> asio::awaitable<void> {
    auto f = co_await ServerFixture::Make("INVITE", "UDP");
    // 0, T1, 3T1, 7T1, then every T2 (8 T1) until Timer H (64 T1).
    f.conn->ExpectSchedule("SIP/2.0 486", {0, 1, 3, 7, 15, 23, 31, 39, 47, 55, 63}, kUnit);
    TimerStart start(64 * kUnit);  // Timer H
    EXPECT_FALSE(co_await f.tx->Respond(newRes(*f.req, 486, "Busy Here")));
    f.tx->TerminateGracefully();  // a final response over UDP: left to the timers
    EXPECT_FALSE(f.tx->Done().IsSet());
    auto done = co_await waitDone(f.tx, 100 * kUnit);
    TX_CO_ASSERT(done);
    expectSchedule(*f.conn, 0.8, *done);
    co_await expectTimer(start, *done, kUnit, 64);
    EXPECT_EQ(f.tx->Err(), ErrTransactionTerminated);
    EXPECT_TRUE(co_await eventually([&] { return f.conn->closes() == 1; }));
  }());
}

TEST(ServerTxTest, AckStopsRetransmissionsThenTimerIEnds) {
  ShortTimers st(kUnit);
  RunCoro([]() -> asio::awaitable<void> {
    auto f = co_await ServerFixture::Make("INVITE", "UDP");
    EXPECT_FALSE(co_await f.tx->Respond(newRes(*f.req, 486, "Busy Here")));
    // Sent at 0 and T1 (on the timer's thread): the ACK comes after the retransmission, and
    // what it stops is judged by the sends counted once its step is over.
    TX_CO_ASSERT(co_await eventually([&] { return f.count("SIP/2.0 486") >= 2; }));
    TimerStart ackAt(10 * kUnit);  // Timer I = T4
    EXPECT_FALSE(f.tx->Receive(newReq("ACK", "UDP")));
    const size_t sent = f.count("SIP/2.0 486");
    // The machine never waits for a reader: the ACK is still there for a late one.
    auto ack = co_await f.tx->Acks().Receive(base::Context());
    TX_CO_ASSERT(ack);
    EXPECT_EQ((*ack)->Method, ACK);
    auto done = co_await waitDone(f.tx, 30 * kUnit);
    TX_CO_ASSERT(done);
    co_await expectTimer(ackAt, *done, kUnit, 10);
    EXPECT_EQ(f.count("SIP/2.0 486"), sent);
  }());
}

// "ACK missed" means that no ACK came before Timer H; an ACK that came and that nobody read
// (the usual fate of the ACK of a non-2xx) is no missed ACK.
TEST(ServerTxTest, AckMissedOnlyWhenNoAckCame) {
  ShortTimers st(kUnit);
  RunCoro([]() -> asio::awaitable<void> {
    for (bool ack : {true, false}) {
      SCOPED_TRACE(ack ? "ACK unread" : "no ACK");
      auto cap = std::make_shared<LogCapture>();
      auto f = co_await ServerFixture::Make("INVITE", "UDP", cap->logger());
      EXPECT_FALSE(co_await f.tx->Respond(newRes(*f.req, 486, "Busy Here")));
      f.tx->TerminateGracefully();
      if (ack) EXPECT_FALSE(f.tx->Receive(newReq("ACK", "UDP")));
      TX_CO_ASSERT(co_await waitDone(f.tx, 100 * kUnit));
      // The task that offered the unread ACK ends with the transaction, and says so.
      if (ack) EXPECT_TRUE(co_await eventually([&] { return cap->count("ACK not read") == 1; }));
      EXPECT_EQ(cap->count("ACK missed"), ack ? 0 : 1);
      for (const auto& l : cap->lines()) {
        if (l.msg == "ACK missed") EXPECT_EQ(l.keys, (std::vector<std::string>{"callid", "tx"}));
      }
    }
  }());
}

TEST(ServerTxTest, OverTcpNoRetransmissionsAndNoLinger) {
  ShortTimers st(kUnit);
  RunCoro([]() -> asio::awaitable<void> {
    {  // the ACK ends it at once (Timer I is 0)
      auto f = co_await ServerFixture::Make("INVITE", "TCP");
      EXPECT_FALSE(co_await f.tx->Respond(newRes(*f.req, 486, "Busy Here")));
      co_await sleepFor(4 * kUnit);
      EXPECT_FALSE(f.tx->Done().IsSet());  // Timer H waits for the ACK
      EXPECT_FALSE(f.tx->Receive(newReq("ACK", "TCP")));
      EXPECT_TRUE(co_await waitDone(f.tx, 2 * kUnit));
      // Under load the INVITE's 100 Trying may come before the answer; the 486 comes once.
      auto lines = f.lines();
      std::erase(lines, "SIP/2.0 100 Trying");
      EXPECT_EQ(lines, std::vector<std::string>{"SIP/2.0 486 Busy Here"});
    }
    {  // the handler's end terminates it before the ACK
      auto f = co_await ServerFixture::Make("INVITE", "TCP");
      EXPECT_FALSE(co_await f.tx->Respond(newRes(*f.req, 486, "Busy Here")));
      f.tx->TerminateGracefully();
      EXPECT_TRUE(f.tx->Done().IsSet());
      EXPECT_EQ(f.tx->Err(), ErrTransactionTerminated);
    }
    {  // non-INVITE: ends right after its final response (Timer J is 0)
      auto f = co_await ServerFixture::Make("OPTIONS", "TCP");
      EXPECT_FALSE(co_await f.tx->Respond(newRes(*f.req, 200, "OK")));
      EXPECT_TRUE(co_await waitDone(f.tx, 2 * kUnit));
      EXPECT_EQ(f.lines(), std::vector<std::string>{"SIP/2.0 200 OK"});
    }
  }());
}

TEST(ServerTxTest, TryingOnlyWhenNothingAnsweredWithinTimer1xx) {
  ShortTimers st(kUnit);
  RunCoro([]() -> asio::awaitable<void> {
    struct Case {
      const char* name;
      int act;  // 0 nothing, 1 a 180, 2 a retransmitted INVITE, 3 a CANCEL
      bool trying;
    };
    for (Case c : {Case{"unanswered", 0, true}, Case{"answered 180", 1, false},
                   Case{"retransmission", 2, false}, Case{"cancel", 3, false}}) {
      SCOPED_TRACE(c.name);
      auto start = Clock::now();  // before the timer is armed: "not at once" holds under load
      auto f = co_await ServerFixture::Make("INVITE", "UDP");
      if (c.act == 1) EXPECT_FALSE(co_await f.tx->Respond(newRes(*f.req, 180, "Ringing")));
      if (c.act == 2) EXPECT_FALSE(f.tx->Receive(newReq("INVITE", "UDP")));
      if (c.act == 3) {
        EXPECT_FALSE(f.tx->Receive(newReq("CANCEL", "UDP", "b1", "CANCEL")));
      }
      co_await sleepFor(2 * kUnit);
      auto sent = f.conn->sent();
      auto trying = std::find_if(sent.begin(), sent.end(),
                                 [](auto& s) { return s.startLine == "SIP/2.0 100 Trying"; });
      EXPECT_EQ(trying != sent.end(), c.trying);
      // After Timer_1xx, not at once; how late it may come on a loaded machine is bounded
      // only by the look above (its sleep woke 2 units or more after the start).
      if (trying != sent.end()) EXPECT_GE(unitsBetween(start, trying->at, kUnit), 0.35);
      f.tx->Terminate();
    }
  }());
}

TEST(ServerTxTest, CancelAnswers487AndLaterResponsesAreNotSent) {
  ShortTimers st(kUnit);
  RunCoro([]() -> asio::awaitable<void> {
    auto f = co_await ServerFixture::Make("INVITE", "UDP");
    std::vector<std::shared_ptr<Request>> cancels;
    EXPECT_TRUE(f.tx->OnCancel([&](const std::shared_ptr<Request>& r) { cancels.push_back(r); }));
    EXPECT_FALSE(f.tx->Receive(newReq("CANCEL", "UDP", "b1", "CANCEL")));
    TX_CO_ASSERT(cancels.size() == 1u);
    EXPECT_EQ(cancels[0]->Method, CANCEL);
    auto lines = f.lines();
    std::erase(lines, "SIP/2.0 100 Trying");  // Timer 1xx may come first under load
    EXPECT_EQ(lines, std::vector<std::string>{"SIP/2.0 487 Request Terminated"});
    EXPECT_EQ(f.tx->Err(), ErrTransactionCanceled);
    EXPECT_FALSE(f.tx->OnCancel([](auto&) {}));
    // A 200 given after the CANCEL is not sent, and must not replace the 487 that the
    // retransmissions and a retransmitted INVITE send.
    EXPECT_EQ(co_await f.tx->Respond(newRes(*f.req, 200, "OK")), ErrTransactionCanceled);
    EXPECT_FALSE(f.tx->Receive(newReq("INVITE", "UDP")));
    f.tx->TerminateGracefully();  // the 487 is final: retained for the timers
    EXPECT_FALSE(f.tx->Done().IsSet());
    co_await sleepFor(4 * kUnit);
    EXPECT_EQ(f.count("SIP/2.0 200"), 0u);
    EXPECT_GE(f.count("SIP/2.0 487"), 4u);  // 0, T1, the INVITE's answer, 3T1
    // The ACK ends it with the CANCEL's error after Timer I.
    EXPECT_FALSE(f.tx->Receive(newReq("ACK", "UDP")));
    EXPECT_TRUE(co_await waitDone(f.tx, 20 * kUnit));
    EXPECT_EQ(f.tx->Err(), ErrTransactionCanceled);
    EXPECT_EQ(f.count("SIP/2.0 200"), 0u);
  }());
}

TEST(ServerTxTest, Invite200OverUdpAcceptedUntilTimerL) {
  ShortTimers st(kUnit);
  RunCoro([]() -> asio::awaitable<void> {
    auto f = co_await ServerFixture::Make("INVITE", "UDP");
    TimerStart start(64 * kUnit);  // Timer L
    auto ok = newRes(*f.req, 200, "OK");
    std::weak_ptr<Response> okRef = ok;
    EXPECT_FALSE(co_await f.tx->Respond(std::move(ok)));
    // Accepted keeps neither the request nor the response, yet stays for Timer L.
    EXPECT_EQ(f.tx->Origin(), nullptr);
    EXPECT_EQ(f.req.use_count(), 1);
    EXPECT_TRUE(okRef.expired());
    f.tx->TerminateGracefully();
    EXPECT_FALSE(f.tx->Done().IsSet());
    EXPECT_FALSE(co_await f.tx->Respond(newRes(*f.req, 200, "OK")));  // the user's resend
    EXPECT_FALSE(f.tx->Receive(newReq("ACK", "UDP")));
    auto ack = co_await f.tx->Acks().Receive(base::Context());
    EXPECT_TRUE(ack);
    auto done = co_await waitDone(f.tx, 100 * kUnit);
    TX_CO_ASSERT(done);
    co_await expectTimer(start, *done, kUnit, 64);
    EXPECT_EQ(f.count("SIP/2.0 200"), 2u);  // a 2xx is never retransmitted by the machine
    EXPECT_EQ(f.tx->Err(), ErrTransactionTerminated);
  }());
}

TEST(ServerTxTest, FailedFirst2xxOverUdpStillEndsByTimerL) {
  ShortTimers st(kUnit);
  RunCoro([]() -> asio::awaitable<void> {
    auto f = co_await ServerFixture::Make("INVITE", "UDP");
    f.conn->FailNext(1);
    base::Error err = co_await f.tx->Respond(newRes(*f.req, 200, "OK"));
    EXPECT_TRUE(base::Is(err, ErrTransactionTransportError)) << err.Text();
    EXPECT_EQ(err.Text(), "write: broken pipe. transaction transport error");
    f.tx->TerminateGracefully();
    EXPECT_TRUE(co_await waitDone(f.tx, 100 * kUnit));
    EXPECT_TRUE(base::Is(f.tx->Err(), ErrTransactionTransportError));
  }());
}

TEST(ServerTxTest, FailedFinalResponseDeletesWithTransportError) {
  ShortTimers st(kUnit);
  RunCoro([]() -> asio::awaitable<void> {
    for (const char* method : {"INVITE", "OPTIONS"}) {
      SCOPED_TRACE(method);
      auto f = co_await ServerFixture::Make(method, "UDP");
      std::vector<base::Error> ends;
      f.tx->OnTerminate([&](const std::string&, const base::Error& e) { ends.push_back(e); });
      f.conn->FailNext(1);
      base::Error err = co_await f.tx->Respond(newRes(*f.req, 486, "Busy Here"));
      EXPECT_TRUE(base::Is(err, ErrTransactionTransportError)) << err.Text();
      EXPECT_TRUE(f.tx->Done().IsSet());
      TX_CO_ASSERT(ends.size() == 1u);
      EXPECT_TRUE(base::Is(ends[0], ErrTransactionTransportError));
      EXPECT_TRUE(co_await eventually([&] { return f.conn->closes() == 1; }));
    }
  }());
}

TEST(ServerTxTest, NonInviteOverUdpAnswersRetransmissionsUntilTimerJ) {
  ShortTimers st(kUnit);
  RunCoro([]() -> asio::awaitable<void> {
    auto f = co_await ServerFixture::Make("REGISTER", "UDP");
    EXPECT_FALSE(f.tx->Receive(newReq("REGISTER", "UDP")));  // nothing to send yet
    EXPECT_TRUE(f.lines().empty());
    TimerStart start(64 * kUnit);  // Timer J
    auto res = newRes(*f.req, 200, "OK");
    EXPECT_FALSE(co_await f.tx->Respond(res));
    // Completed keeps neither the request nor the response, only the response's bytes.
    EXPECT_EQ(f.req.use_count(), 1);
    EXPECT_EQ(res.use_count(), 1);
    f.tx->TerminateGracefully();
    EXPECT_FALSE(f.tx->Receive(newReq("REGISTER", "UDP")));
    auto sent = f.conn->sent();
    TX_CO_ASSERT(sent.size() == 2u);
    EXPECT_EQ(sent[0].text, res->String());
    EXPECT_EQ(sent[1].text, sent[0].text);
    EXPECT_EQ(f.conn->wireSends(), 2);
    base::Error other = f.tx->Receive(newReq("BYE", "UDP", "b1", "REGISTER"));
    EXPECT_EQ(other.Text(), "unexpected message error");
    auto done = co_await waitDone(f.tx, 100 * kUnit);
    TX_CO_ASSERT(done);
    co_await expectTimer(start, *done, kUnit, 64);
  }());
}

// A 180 given while the 100 Trying timer fires: the 100 either goes first or not at all, never
// after the 180 (it would then be the response repeated to retransmitted INVITEs).
TEST(ServerTxTest, TryingNeverFollowsAResponseGivenAsTheTimerFires) {
  ShortTimers st(2ms);
  Timer_1xx.Set(1ms);
  RunCoro(
      []() -> asio::awaitable<void> {
        int late = 0, trying = 0;
        for (int i = 0; i < 300; ++i) {
          auto f = co_await ServerFixture::Make("INVITE", "UDP");
          co_await sleepFor(std::chrono::microseconds(700 + 5 * (i % 120)));
          (void)co_await f.tx->Respond(newRes(*f.req, 180, "Ringing"));
          co_await sleepFor(2ms);
          bool ringing = false;
          for (const auto& s : f.conn->sent()) {
            if (s.startLine == "SIP/2.0 180 Ringing") ringing = true;
            if (s.startLine == "SIP/2.0 100 Trying") {
              trying++;
              if (ringing) late++;
            }
          }
          f.tx->Terminate();
        }
        EXPECT_EQ(late, 0);
        EXPECT_GT(trying, 0);  // the window was hit
      }(),
      {.threads = 4});
  Timer_1xx.Set(200ms);
}

TEST(ServerTxTest, ConcurrentInputsEndEveryTransaction) {
  ShortTimers st(2ms);
  RunCoro(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        constexpr int kN = 60;
        std::vector<ServerFixture> fs;
        for (int i = 0; i < kN; ++i) fs.push_back(co_await ServerFixture::Make("INVITE", "UDP"));
        std::atomic<int> cancels{0};
        base::WaitGroup wg;
        for (auto& f : fs) {
          f.tx->OnCancel([&](auto&) { cancels.fetch_add(1); });
          auto tx = f.tx;
          auto req = f.req;
          wg.Add(3);
          base::Spawn(ex, [](auto tx, auto req, base::WaitGroup& wg) -> asio::awaitable<void> {
            (void)co_await tx->Respond(newRes(*req, 180, "Ringing"));
            (void)co_await tx->Respond(newRes(*req, 486, "Busy Here"));
            tx->TerminateGracefully();
            wg.Done();
          }(tx, req, wg));
          base::Spawn(ex, [](auto tx, base::WaitGroup& wg) -> asio::awaitable<void> {
            (void)tx->Receive(newReq("CANCEL", "UDP", "b1", "CANCEL"));
            (void)tx->Receive(newReq("INVITE", "UDP"));
            (void)tx->Receive(newReq("ACK", "UDP"));
            wg.Done();
            co_return;
          }(tx, wg));
          base::Spawn(ex, [](auto tx, base::WaitGroup& wg) -> asio::awaitable<void> {
            (void)tx->Err();
            (void)co_await tx->Acks().Receive(base::AnyOf(base::Context(), tx->Done()));
            wg.Done();
          }(tx, wg));
        }
        EXPECT_FALSE(co_await wg.Wait(base::Context()));
        for (auto& f : fs) EXPECT_TRUE(co_await waitDone(f.tx, 2s));
        co_await sleepFor(50ms);  // the end signal is raised before the connection goes back
        for (auto& f : fs) EXPECT_TRUE(co_await eventually([&] { return f.conn->closes() == 1; }));
        EXPECT_LE(cancels.load(), kN);
      }(),
      {.threads = 4});
}

}  // namespace
}  // namespace lumek::sip
