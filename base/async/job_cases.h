#pragma once

// The cases that every user of base::Job (a pool of threads, a driver's loop) must pass, as
// one table run against each user by its own tests:
//
//   base::testing::RunJobCases([] { return std::make_unique<MyPoolUser>(); });

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/async/context.h"
#include "base/async/group.h"
#include "base/async/spawn.h"
#include "base/async/testing.h"
#include "base/error.h"

namespace base::testing {

// A user of the job primitive as the cases drive it.
class JobUser {
 public:
  virtual ~JobUser() = default;
  // Awaits work that sets *ran and ends at once.
  virtual boost::asio::awaitable<Error> Quick(Context ctx, std::atomic<bool>* ran) = 0;
  // Awaits work that sets started, then goes on until Release or until it is interrupted,
  // and sets *finished as its last step.
  virtual boost::asio::awaitable<Error> Held(Context ctx, Event started,
                                             std::atomic<bool>* finished) = 0;
  // Lets all held work end.
  virtual void Release() = 0;
  // How many jobs run at once.
  virtual int Threads() const = 0;
  // Whether a cancel stops held work (else the call waits for it).
  virtual bool Interrupts() const = 0;
  virtual void Close() = 0;
  // What a call gives once closed.
  virtual Error Closed() const = 0;
};

namespace job_cases {

// Runs call in a task of its own; done is set when it has returned (*err holds its result).
inline void start(const Executor& ex, std::function<boost::asio::awaitable<Error>()> call,
                  Error* err, Event done) {
  Spawn(NewStrand(ex),
        [](std::function<boost::asio::awaitable<Error>()> call, Error* err,
           Event done) -> boost::asio::awaitable<void> {
          *err = co_await call();
          done.Set();
        }(std::move(call), err, done));
}

// Waits for e, up to 10 s; false when it was not set by then.
inline boost::asio::awaitable<bool> within(Event e) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
  co_return !co_await e.Wait(ctx);
}

// Occupies every thread of u with held work; done[i] is set when the i-th call returns.
inline boost::asio::awaitable<void> holdAll(JobUser& u, std::vector<Event>& done,
                                            std::vector<Error>& errs,
                                            std::vector<std::atomic<bool>>& finished) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<Event> started(u.Threads());
  for (int i = 0; i < u.Threads(); ++i) {
    start(
        ex, [&u, s = started[i], f = &finished[i]] { return u.Held(Background(), s, f); }, &errs[i],
        done[i]);
  }
  for (auto& s : started) EXPECT_TRUE(co_await within(s)) << "held work started";
}

}  // namespace job_cases

inline void RunJobCases(const std::function<std::unique_ptr<JobUser>()>& make) {
  using job_cases::within;
  struct Case {
    std::string name;
    std::function<boost::asio::awaitable<void>(JobUser&)> run;
  };
  std::vector<Case> cases;

  cases.push_back({"cancel while queued: completes at once and never runs",
                   [](JobUser& u) -> boost::asio::awaitable<void> {
                     auto ex = co_await boost::asio::this_coro::executor;
                     size_t n = u.Threads();
                     std::vector<Event> done(n);
                     std::vector<Error> errs(n);
                     std::vector<std::atomic<bool>> finished(n);
                     co_await job_cases::holdAll(u, done, errs, finished);
                     auto [ctx, cancel] = WithCancel(Background());
                     std::atomic<bool> ran{false};
                     Error err;
                     Event qdone;
                     job_cases::start(
                         ex, [&u, ctx = ctx, &ran] { return u.Quick(ctx, &ran); }, &err, qdone);
                     cancel();
                     EXPECT_TRUE(co_await within(qdone)) << "not held until a thread is free";
                     EXPECT_EQ(err, ErrCanceled);
                     for (auto& f : finished) EXPECT_FALSE(f.load()) << "the held work goes on";
                     u.Release();
                     for (size_t i = 0; i < n; ++i) {
                       EXPECT_TRUE(co_await within(done[i]));
                       EXPECT_FALSE(errs[i]) << errs[i].Text();
                     }
                     EXPECT_FALSE(ran.load()) << "a job ended while queued never runs";
                   }});

  cases.push_back(
      {"cancel while running: interrupts, or waits for the work",
       [](JobUser& u) -> boost::asio::awaitable<void> {
         auto ex = co_await boost::asio::this_coro::executor;
         auto [ctx, cancel] = WithCancel(Background());
         Event started, done;
         std::atomic<bool> finished{false};
         Error err;
         job_cases::start(
             ex, [&u, ctx = ctx, started, &finished] { return u.Held(ctx, started, &finished); },
             &err, done);
         EXPECT_TRUE(co_await within(started));
         cancel();
         if (u.Interrupts()) {
           EXPECT_TRUE(co_await within(done)) << "interrupted without a release";
         } else {
           auto [wait, stop] = WithTimeout(Background(), std::chrono::milliseconds(20));
           EXPECT_TRUE(co_await done.Wait(wait)) << "returned before its work ended";
           u.Release();
           EXPECT_TRUE(co_await within(done));
           EXPECT_FALSE(err) << err.Text();
         }
         EXPECT_TRUE(finished.load()) << "resumed while its work still ran";
         u.Release();
       }});

  cases.push_back({"closed: a call fails at once and never runs",
                   [](JobUser& u) -> boost::asio::awaitable<void> {
                     u.Close();
                     std::atomic<bool> ran{false};
                     EXPECT_EQ(co_await u.Quick(Background(), &ran), u.Closed());
                     EXPECT_FALSE(ran.load());
                   }});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = make();
    RunCoro(c.run(*u), {.threads = 2});
    u->Release();
  }

  // The caller's io_context goes away as soon as its last task has resumed and ended: the
  // worker thread that delivered the result must hold nothing of it by then.
  SCOPED_TRACE("caller's executor gone after delivery");
  auto u = make();
  for (int i = 0; i < 200; ++i) {
    auto io = std::make_unique<boost::asio::io_context>();
    std::atomic<bool> ran{false};
    Error err = Error::New("not run");
    Spawn(NewStrand(io->get_executor()),
          [](JobUser& u, std::atomic<bool>* ran, Error* err) -> boost::asio::awaitable<void> {
            *err = co_await u.Quick(Background(), ran);
          }(*u, &ran, &err));
    io->run();
    io.reset();
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(ran.load());
  }
}

}  // namespace base::testing
