#include "base/async/io_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/async/testing.h"

namespace base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Waits up to limit for pred; true when it held.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 10s) {
  auto end = Steady::now() + limit;
  while (!pred()) {
    if (Steady::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

void spin(std::chrono::microseconds d) {
  auto end = Steady::now() + d;
  while (Steady::now() < end) {
  }
}

// Keeps `width` chains of 2 ms busy handlers queued until stop is set.
void load(asio::io_context& io, std::atomic<bool>& stop, int width) {
  struct Chain {
    asio::io_context& io;
    std::atomic<bool>& stop;
    void operator()() const {
      if (stop.load()) return;
      spin(2ms);
      asio::post(io, *this);
    }
  };
  for (int i = 0; i < width; ++i) asio::post(io, Chain{io, stop});
}

TEST(IoThreads, ThreadsJoinUnderLoadAndLeaveOnceIdle) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  IoThreads t(io, {.min = 1, .max = 4});
  std::thread runner([&] { t.Run(); });
  ASSERT_TRUE(eventually([&] { return t.Running() == 1; }));

  std::atomic<bool> stop{false};
  load(io, stop, 64);  // a probe waits behind 32 ms of handlers on 4 threads
  EXPECT_TRUE(eventually([&] { return t.Running() == 4; })) << "running: " << t.Running();
  stop.store(true);
  // Idle again: one leaves a second, down to the one that always runs.
  EXPECT_TRUE(eventually([&] { return t.Running() == 1; }, 20s)) << "running: " << t.Running();

  guard.reset();
  runner.join();
  EXPECT_EQ(t.Running(), 0);
}

TEST(IoThreads, AThreadKeptBusyWithoutAQueueLetsAnotherJoin) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  IoThreads t(io, {.min = 1, .max = 2});
  std::thread runner([&] { t.Run(); });
  // Two chains of 2 ms handlers: the probe never waits long, but one thread is always busy
  // (as when the backlog sits in a socket's queue).
  std::atomic<bool> stop{false};
  load(io, stop, 2);
  EXPECT_TRUE(eventually([&] { return t.Running() == 2; })) << "running: " << t.Running();
  stop.store(true);
  guard.reset();
  runner.join();
}

TEST(IoThreads, AHandlerThatBlocksLetsAnotherThreadRunTheRest) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  IoThreads t(io, {.min = 1, .max = 2});
  std::thread runner([&] { t.Run(); });
  std::atomic<bool> release{false}, ran{false};
  asio::post(io, [&] { (void)eventually([&] { return release.load(); }, 30s); });
  asio::post(io, [&] { ran.store(true); });
  EXPECT_TRUE(eventually([&] { return ran.load(); })) << "the second handler waited for the first";
  release.store(true);
  guard.reset();
  runner.join();
}

TEST(IoThreads, MinimumThreadsAlwaysRunAndTheRunEndsWithTheWork) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  IoThreads t(io, {.min = 3, .max = 2});  // max below min counts as min
  std::thread runner([&] { t.Run(); });
  EXPECT_TRUE(eventually([&] { return t.Running() == 3; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(t.Running(), 3);
  guard.reset();
  runner.join();
}

TEST(IoThreads, EscapedExceptions) {
  {  // thrown from Run, once every thread has ended
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    asio::post(io, [] { throw std::runtime_error("boom"); });
    IoThreads t(io, {.min = 2, .max = 3});
    EXPECT_THROW(t.Run(), std::runtime_error);
    EXPECT_EQ(t.Running(), 0);
  }
  {  // survive: logged, and the thread runs on
    testing::ExpectEscapes escapes;
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::atomic<bool> after{false};
    asio::post(io, [] { throw std::runtime_error("boom"); });
    asio::post(io, [&] {
      after.store(true);
      guard.reset();
    });
    IoThreads t(io, {.min = 1, .max = 1, .survive = true});
    EXPECT_NO_THROW(t.Run());
    EXPECT_TRUE(after.load());
    EXPECT_EQ(escapes.Count(), 1);
  }
}

}  // namespace
}  // namespace base
