#pragma once

// Test helpers of the transaction tests (only tests include this): a connection that records
// what is written, shortened timer settings, and message builders.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/await.h"
#include "base/async/testing.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "lumek/sip/connection.h"
#include "lumek/sip/message.h"
#include "lumek/sip/parser.h"
#include "lumek/sip/random_source.h"
#include "lumek/sip/transaction.h"

// ASSERT_TRUE for coroutines (which cannot use return).
#define TX_CO_ASSERT(cond)                         \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

namespace lumek::sip::testing {

using Clock = std::chrono::steady_clock;

// Records every message written, with the time; fails writes while failNext > 0.
class fakeConn final : public Connection {
 public:
  struct Sent {
    Clock::time_point at;
    std::string startLine;
    std::string text;
  };

  // Two references: the baseline and the transaction's.
  fakeConn() : Connection(2) {}

  Addr LocalAddr() const override { return {}; }
  base::Error Send(const Message& msg) override { return record(msg.String()); }
  base::Error SendWire(const WireMessage& w, const Message*) override {
    ++wireSends_;
    return record(w.bytes);
  }
  std::string_view Network() const override { return "UDP"; }
  std::string RemoteAddrText() const override { return ""; }

  // Sends of a message kept in wire form.
  int wireSends() const { return wireSends_.load(); }

  void FailNext(int n) {
    base::MutexLock lk(mu_);
    failNext_ = n;
  }
  std::vector<Sent> sent() const {
    base::MutexLock lk(mu_);
    return sent_;
  }
  // Start lines of what was written.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& s : sent()) out.push_back(s.startLine);
    return out;
  }
  // The references given back.
  int closes() const { return 2 - Refs(); }

 protected:
  base::Error closeSocket() override { return {}; }

 private:
  base::Error record(std::string text) {
    base::MutexLock lk(mu_);
    std::string startLine = text.substr(0, text.find("\r\n"));
    sent_.push_back({Clock::now(), std::move(startLine), std::move(text)});
    if (failNext_ > 0) {
      --failNext_;
      return base::Error::New("write: broken pipe");
    }
    return base::Error();
  }

  mutable base::Mutex mu_;
  std::vector<Sent> sent_ GUARDED_BY(mu_);
  std::atomic<int> wireSends_{0};
  int failNext_ GUARDED_BY(mu_) = 0;
};

// Timer settings scaled so that T1 is unit (RFC 3261 ratios kept: T2 = 8 T1, T4 = 10 T1,
// Timer_A = T1, Timer_B = Timer_D = 64 T1, Timer_1xx = 0.4 T1); restored at the end.
class shortTimers {
 public:
  explicit shortTimers(Duration unit) {
    warmUp();
    for (auto* s : all()) saved_.push_back(s->Get());
    T1.Set(unit);
    T2.Set(8 * unit);
    T4.Set(10 * unit);
    Timer_A.Set(unit);
    Timer_B.Set(64 * unit);
    Timer_D.Set(64 * unit);
    Timer_1xx.Set(unit * 4 / 10);
  }
  ~shortTimers() {
    auto list = all();
    for (size_t i = 0; i < list.size(); ++i) list[i]->Set(saved_[i]);
  }

 private:
  // The first timer and task of a process are slow under the sanitizers (tens of ms): run one
  // before any schedule is measured.
  static void warmUp() {
    static bool done = false;
    if (done) return;
    done = true;
    // So are the first parse and the first tag or branch (the secure source's first read).
    (void)NewParser()->ParseSIP(
        "OPTIONS sip:b@example.com SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK.w\r\n"
        "From: <sip:a@example.com>;tag=w\r\nTo: <sip:b@example.com>\r\nCall-ID: w\r\n"
        "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
    (void)randomUint64();
    base::testing::RunCoro([]() -> boost::asio::awaitable<void> {
      base::Event fired;
      txTimer t;
      t.Start(std::chrono::milliseconds(1), [fired](uint64_t) { fired.Set(); });
      (void)co_await fired.Wait(base::Context());
      t.Stop();
    }());
  }
  static std::vector<TimerSetting*> all() {
    return {&T1,      &T2,      &T4,      &Timer_A, &Timer_B, &Timer_D, &Timer_E, &Timer_F,
            &Timer_G, &Timer_H, &Timer_I, &Timer_J, &Timer_K, &Timer_L, &Timer_M, &Timer_1xx};
  }
  std::vector<Duration> saved_;
};

inline std::shared_ptr<Message> parseMsg(const std::string& text) {
  auto m = NewParser()->ParseSIP(text);
  EXPECT_TRUE(m) << (m ? "" : m.error().Text());
  return m ? *m : nullptr;
}

// A request with the usual headers; transport "UDP" or "TCP", branch z9hG4bK.<branch>.
inline std::shared_ptr<Request> newReq(const std::string& method, const std::string& transport,
                                       const std::string& branch = "b1",
                                       const std::string& cseqMethod = "") {
  std::string text = method + " sip:bob@example.com SIP/2.0\r\n";
  text += "Via: SIP/2.0/" + transport + " 10.0.0.5:5060;branch=z9hG4bK." + branch + "\r\n";
  text += "From: <sip:alice@example.com>;tag=ft1\r\n";
  text += "To: <sip:bob@example.com>\r\n";
  text += "Call-ID: c1@host\r\n";
  text += "CSeq: 1 " + (cseqMethod.empty() ? method : cseqMethod) + "\r\n";
  text += "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
  return AsRequest(parseMsg(text));
}

inline std::shared_ptr<Response> newRes(const Request& req, int status, const std::string& reason) {
  return NewResponseFromRequest(req, status, reason, std::nullopt);
}

// Offsets of the sends whose start line begins with prefix, in units, from the first.
inline std::vector<double> offsets(const std::vector<fakeConn::Sent>& sent,
                                   const std::string& prefix, Duration unit) {
  std::vector<double> out;
  Clock::time_point first{};
  for (const auto& s : sent) {
    if (!s.startLine.starts_with(prefix)) continue;
    if (out.empty()) first = s.at;
    out.push_back(std::chrono::duration<double>(s.at - first) /
                  std::chrono::duration<double>(unit));
  }
  return out;
}

// Checks the gaps between the sends against the expected ones (offsets in units): never
// early, at most tol late each (the lag of each re-arm adds up, so offsets are not compared).
// A loaded machine (a sanitizer tree beside a parallel build) stalls a few re-arms, by up to
// about 100 ms: three gaps may be late, each by at most 6 units, which still tells a wrong cap
// or doubling (8 units or more off, or early) from a stall; and when the lag has pushed the
// last send past the transaction's end, that send may be missing.
inline void expectSchedule(const std::vector<double>& got, const std::vector<double>& want,
                           double tol) {
  const bool lastPushedOut =
      !got.empty() && got.size() + 1 == want.size() && got.back() - want[got.size() - 1] > 0.5;
  if (!lastPushedOut) {
    ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  }
  int stalls = 0;
  for (size_t i = 1; i < got.size(); ++i) {
    double g = got[i] - got[i - 1], w = want[i] - want[i - 1];
    EXPECT_GE(g, w - 0.05) << "gap " << i << ": " << ::testing::PrintToString(got);
    if (g > w + tol) ++stalls;
    EXPECT_LE(g, w + 6.0) << "gap " << i << ": " << ::testing::PrintToString(got);
  }
  EXPECT_LE(stalls, 3) << "late gaps: " << ::testing::PrintToString(got);
}

// A duration in units, measured from one timer's start: never early, a little late at most.
#define EXPECT_UNITS(got, want)  \
  do {                           \
    double g_ = (got);           \
    EXPECT_GE(g_, (want)-0.3);   \
    EXPECT_LE(g_, (want) + 5.0); \
  } while (0)

inline boost::asio::awaitable<void> sleepFor(Duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(base::use_nothrow);
}

// Waits for the transaction's end for at most limit; the time it ended, or none.
template <class Tx>
boost::asio::awaitable<std::optional<Clock::time_point>> waitDone(const Tx& tx, Duration limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), limit);
  if (co_await tx->Done().Wait(ctx)) co_return std::nullopt;
  co_return Clock::now();
}

// Waits (at most 1 s) until pred holds. The end signal is raised before the termination
// callbacks run and the connection is given back, on whichever thread deleted the
// transaction: a test that checks those after the end waits for them this way.
template <class Pred>
boost::asio::awaitable<bool> eventually(Pred pred) {
  for (int i = 0; i < 1000 && !pred(); ++i) co_await sleepFor(std::chrono::milliseconds(1));
  co_return pred();
}

inline double unitsBetween(Clock::time_point a, Clock::time_point b, Duration unit) {
  return std::chrono::duration<double>(b - a) / std::chrono::duration<double>(unit);
}

}  // namespace lumek::sip::testing
