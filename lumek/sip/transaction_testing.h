#pragma once

// Test helpers of the transaction tests (only tests include this): a connection that records
// what is written, shortened timer settings, and message builders.

#include <gtest/gtest.h>

#include <algorithm>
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
class FakeConn final : public Connection {
 public:
  struct Sent {
    Clock::time_point at;
    std::string startLine;
    std::string text;
  };

  // Two references: the baseline and the transaction's.
  FakeConn() : Connection(2) {}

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

  // The schedule that the sends whose start line begins with prefix should keep (offsets in
  // units, the first send at 0). Beside each such send a reference timer is armed on the
  // transactions' own timer wheel for the gap that the schedule expects next: the
  // retransmission it stands for is then due in the same tick, so a wheel that a loaded
  // machine runs late delays both alike. Set before the first send.
  struct Schedule {
    std::string prefix;
    std::vector<double> want;
    Duration unit{};
    // firings[k]: when the reference armed at the k-th matching send fired.
    std::vector<std::optional<Clock::time_point>> firings;
  };
  void ExpectSchedule(std::string prefix, std::vector<double> want, Duration unit) {
    base::MutexLock lk(mu_);
    schedule_ = {std::move(prefix), std::move(want), unit, {}};
    scheduled_ = 0;
    references_.clear();
    base::MutexLock flk(firings_->mu);
    firings_->at.clear();
  }
  Schedule schedule() const {
    Schedule out;
    {
      base::MutexLock lk(mu_);
      out = schedule_;
    }
    base::MutexLock lk(firings_->mu);
    out.firings = firings_->at;
    return out;
  }

 protected:
  base::Error closeSocket() override { return {}; }

 private:
  struct FiringLog {
    base::Mutex mu;
    std::vector<std::optional<Clock::time_point>> at GUARDED_BY(mu);
  };

  // Arms the reference for the gap after the scheduled send just recorded.
  void armReferenceLocked() REQUIRES(mu_) {
    const size_t k = scheduled_++;
    if (k + 1 >= schedule_.want.size()) return;
    {
      base::MutexLock lk(firings_->mu);
      firings_->at.resize(k + 1);
    }
    auto gap = std::chrono::duration_cast<Duration>((schedule_.want[k + 1] - schedule_.want[k]) *
                                                    std::chrono::duration<double>(schedule_.unit));
    auto& t = references_.emplace_back(std::make_unique<TxTimer>());
    t->Start(gap, [log = firings_, k](uint64_t) {
      auto now = Clock::now();
      base::MutexLock lk(log->mu);
      if (k < log->at.size()) log->at[k] = now;  // else a schedule set again since
    });
  }

  base::Error record(std::string text) {
    base::MutexLock lk(mu_);
    std::string startLine = text.substr(0, text.find("\r\n"));
    const bool scheduled = !schedule_.prefix.empty() && startLine.starts_with(schedule_.prefix);
    sent_.push_back({Clock::now(), std::move(startLine), std::move(text)});
    if (scheduled) armReferenceLocked();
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
  Schedule schedule_ GUARDED_BY(mu_);
  size_t scheduled_ GUARDED_BY(mu_) = 0;
  std::vector<std::unique_ptr<TxTimer>> references_ GUARDED_BY(mu_);
  // Written by the references' firings on the wheel's thread; shared so that a firing under
  // way when the connection goes has somewhere to write.
  std::shared_ptr<FiringLog> firings_ = std::make_shared<FiringLog>();
};

// Timer settings scaled so that T1 is unit (RFC 3261 ratios kept: T2 = 8 T1, T4 = 10 T1,
// Timer_A = T1, Timer_B = Timer_D = 64 T1, Timer_1xx = 0.4 T1); restored at the end.
class ShortTimers {
 public:
  explicit ShortTimers(Duration unit) {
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
  ~ShortTimers() {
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
      TxTimer t;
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
inline std::vector<double> offsets(const std::vector<FakeConn::Sent>& sent,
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

// Checks the scheduled sends of conn (FakeConn::ExpectSchedule) against the schedule: each gap
// never early (by the wall clock, beyond how late the send before it was), and each send at
// most tol units later than its reference timer, which was due in the same tick: the lag of a
// loaded machine's wheel delays both, so what is left is the transaction's own error. A firing
// may still be held up between the two (the thread preempted within one pass of the wheel):
// three sends may be late, each by at most 6 units, which still tells a wrong cap or doubling
// (8 units or more off, or early) from a stall. The lag of each re-arm adds up over the
// schedule: the sends that it has pushed past the transaction's end (end: when it ended) are
// missing.
inline void expectSchedule(const FakeConn& conn, double tol, Clock::time_point end) {
  const FakeConn::Schedule sch = conn.schedule();
  std::vector<FakeConn::Sent> sends;
  for (const auto& s : conn.sent()) {
    if (s.startLine.starts_with(sch.prefix)) sends.push_back(s);
  }
  std::vector<double> got = offsets(sends, sch.prefix, sch.unit);
  const std::vector<double>& want = sch.want;
  ASSERT_FALSE(got.empty());
  ASSERT_LE(got.size(), want.size()) << ::testing::PrintToString(got);
  if (got.size() < want.size()) {
    // The sends left out are those whose reference came after the transaction's end.
    const size_t last = got.size() - 1;
    const bool pushedOut =
        last >= sch.firings.size() || !sch.firings[last] || *sch.firings[last] >= end;
    EXPECT_TRUE(pushedOut) << "send " << got.size()
                           << " missing: " << ::testing::PrintToString(got);
  }
  int stalls = 0;
  double prevLate = 0;
  for (size_t i = 1; i < got.size() && i < want.size(); ++i) {
    double g = got[i] - got[i - 1], w = want[i] - want[i - 1];
    // The timer is set again when it fires, before the send: a send held up after its
    // firing (the thread preempted in between) shortens the next gap by as much.
    EXPECT_GE(g, w - 0.05 - prevLate) << "gap " << i << ": " << ::testing::PrintToString(got);
    // Late against the reference armed with the previous send; by the wall clock if it has
    // not fired (it fires in the same pass of the wheel as the send it stands for).
    double late = i - 1 < sch.firings.size() && sch.firings[i - 1]
                      ? std::chrono::duration<double>(sends[i].at - *sch.firings[i - 1]) /
                            std::chrono::duration<double>(sch.unit)
                      : g - w;
    // A firing that the wheel's thread took late (both this send and its reference held up
    // in one late pass) re-arms from then, so the next gap may be short by as much as this
    // one was long: the schedule as a whole is still never early.
    prevLate = std::max({late, g - w, 0.0});
    if (late > tol) ++stalls;
    EXPECT_LE(late, 6.0) << "gap " << i << ": " << ::testing::PrintToString(got);
  }
  EXPECT_LE(stalls, 3) << "late gaps: " << ::testing::PrintToString(got);
}

inline boost::asio::awaitable<void> sleepFor(Duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(base::use_nothrow);
}

// Waits (at most 1 s) until pred holds. The end signal is raised before the termination
// callbacks run and the connection is given back, on whichever thread deleted the
// transaction: a test that checks those after the end waits for them this way.
template <class Pred>
boost::asio::awaitable<bool> eventually(Pred pred) {
  for (int i = 0; i < 1000 && !pred(); ++i) co_await sleepFor(std::chrono::milliseconds(1));
  co_return pred();
}

// Waits for the transaction's end for at most limit; the time it ended, or none. The time is
// read by a termination callback on the thread that ended the transaction (the timer wheel's,
// for a timer), so a test thread that a loaded machine resumes late does not make a timer
// look late. A transaction that had ended already reports the time of the call.
template <class Tx>
boost::asio::awaitable<std::optional<Clock::time_point>> waitDone(const Tx& tx, Duration limit) {
  struct EndTime {
    base::Mutex mu;
    std::optional<Clock::time_point> at GUARDED_BY(mu);
    std::optional<Clock::time_point> get() {
      base::MutexLock lk(mu);
      return at;
    }
  };
  auto end = std::make_shared<EndTime>();
  const bool watched = tx->OnTerminate([end](const std::string&, const base::Error&) {
    base::MutexLock lk(end->mu);
    end->at = Clock::now();
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context(), limit);
  if (co_await tx->Done().Wait(ctx)) co_return std::nullopt;
  if (!watched) co_return Clock::now();
  co_await eventually([&] { return end->get().has_value(); });
  co_return end->get().value_or(Clock::now());
}

inline double unitsBetween(Clock::time_point a, Clock::time_point b, Duration unit) {
  return std::chrono::duration<double>(b - a) / std::chrono::duration<double>(unit);
}

// The moment just before a transaction arms a timer, with a reference timer armed then on the
// transactions' own wheel for the time the test expects. The transaction's timer is then due
// in the same tick as the reference, so a wheel that a loaded machine runs late delays both
// alike: expectTimer judges the end against the reference, not against the wall clock.
class TimerStart {
 public:
  explicit TimerStart(Duration expected) : at(Clock::now()) {
    ref_.Start(expected, [log = log_](uint64_t) {
      auto now = Clock::now();
      base::MutexLock lk(log->mu);
      log->at = now;
    });
  }
  const Clock::time_point at;
  std::optional<Clock::time_point> fired() const {
    base::MutexLock lk(log_->mu);
    return log_->at;
  }

 private:
  struct Firing {
    base::Mutex mu;
    std::optional<Clock::time_point> at GUARDED_BY(mu);
  };
  std::shared_ptr<Firing> log_ = std::make_shared<Firing>();
  TxTimer ref_;
};

// A timer armed just after start, for want units, ended at end: never early by the wall clock,
// and at most 5 units later than the reference (a little late at most).
inline boost::asio::awaitable<void> expectTimer(const TimerStart& start, Clock::time_point end,
                                                Duration unit, double want) {
  const double g = unitsBetween(start.at, end, unit);
  EXPECT_GE(g, want - 0.3);
  co_await eventually([&] { return start.fired().has_value(); });
  auto ref = start.fired();
  EXPECT_TRUE(ref) << "the reference timer did not fire";
  if (ref) EXPECT_LE(unitsBetween(*ref, end, unit), 5.0) << g << " units after the start";
}

}  // namespace lumek::sip::testing
