#pragma once

// Test helpers for coroutine code (header-only: only tests include it, and they link gtest).
//
//   TEST(Chan, Rendezvous) {
//     base::testing::RunCoro([]() -> boost::asio::awaitable<void> {
//       base::Chan<int> ch;
//       ...
//       co_return;
//     }(), {.threads = 4});
//   }
//
// RunCoro runs a coroutine to completion on a private io_context, then runs that io_context
// until it has no work, and fails the test if tasks started with base::Spawn on it are still
// alive, or if all that takes longer than the time-out (a deadlock). Loop is the
// single-threaded runner of fake-clock tests: advance the clock, then RunUntilIdle.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/async/resume.h"
#include "base/async/spawn.h"
#include "base/sync.h"

namespace base::testing {

struct RunOptions {
  int threads = 1;
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

namespace internal {

struct Unit {};

template <class T>
using Slot = std::conditional_t<std::is_void_v<T>, Unit, T>;

template <class T>
boost::asio::awaitable<void> capture(boost::asio::awaitable<T> aw, std::optional<Slot<T>>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(aw);
    out.emplace();
  } else {
    out.emplace(co_await std::move(aw));
  }
}

// Runs io on n threads until it has no work left; false (and io stopped) after the time-out.
inline bool runIo(boost::asio::io_context& io, int threads, std::chrono::milliseconds timeout) {
  Mutex mu;
  CondVar cv;
  bool finished = false, timed_out = false;
  std::thread watchdog([&] {
    MutexLock lk(mu);
    if (!cv.WaitFor(lk, timeout, [&] { return finished; })) {
      timed_out = true;
      io.stop();
    }
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  {
    MutexLock lk(mu);
    finished = true;
  }
  cv.NotifyOne();
  watchdog.join();
  return !timed_out;
}

}  // namespace internal

template <class T>
T RunCoro(boost::asio::awaitable<T> aw, RunOptions opts = {}) {
  boost::asio::io_context io(opts.threads);
  UseWorkerInbox(io);
  std::optional<internal::Slot<T>> out;
  std::exception_ptr ex;
  boost::asio::co_spawn(boost::asio::make_strand(io), internal::capture(std::move(aw), out),
                        [&ex](std::exception_ptr e) { ex = e; });
  if (!internal::runIo(io, opts.threads, opts.timeout)) {
    ADD_FAILURE() << "RunCoro: still running after " << opts.timeout.count() << " ms (a deadlock?)";
    throw std::runtime_error("RunCoro: time-out");
  }
  if (size_t n = LiveTasks(io)) ADD_FAILURE() << "RunCoro: " << n << " tasks still alive";
  if (ex) std::rethrow_exception(ex);
  if (!out) {
    ADD_FAILURE() << "RunCoro: the coroutine did not finish";
    throw std::runtime_error("RunCoro: not finished");
  }
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// An exception that escapes a task fails the running test (the test programs' escape hook).
// A test of that escape path itself holds an ExpectEscapes: while it lives, escapes are
// counted instead, and the test checks the count.
class ExpectEscapes {
 public:
  ExpectEscapes() : prev_(SetEscapeHook(&count)) { seen().store(0); }
  ~ExpectEscapes() { SetEscapeHook(prev_); }
  ExpectEscapes(const ExpectEscapes&) = delete;
  ExpectEscapes& operator=(const ExpectEscapes&) = delete;

  int Count() const { return seen().load(); }

 private:
  static std::atomic<int>& seen() {
    static std::atomic<int> n{0};
    return n;
  }
  static void count(const std::exception_ptr&, const char*) { seen().fetch_add(1); }
  EscapeHook prev_;
};

// A single-threaded io_context for fake-clock tests: nothing runs until RunUntilIdle.
class Loop {
 public:
  Loop() = default;
  // Runs until idle, then fails the test if tasks are still alive.
  ~Loop() {
    RunUntilIdle();
    if (size_t n = LiveTasks()) ADD_FAILURE() << "Loop: " << n << " tasks still alive";
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  Executor executor() { return io_.get_executor(); }
  boost::asio::io_context& io() { return io_; }

  // Starts a task (base::Spawn on a fresh strand); it runs at the next RunUntilIdle.
  void Spawn(boost::asio::awaitable<void> task) {
    base::Spawn(io_.get_executor(), std::move(task));
  }

  // Runs every handler that is ready, and those they make ready, until none is; gives how
  // many ran.
  size_t RunUntilIdle() {
    size_t total = 0;
    for (;;) {
      io_.restart();
      size_t n = io_.poll();
      if (n == 0) return total;
      total += n;
    }
  }

  size_t LiveTasks() { return base::LiveTasks(io_); }

 private:
  boost::asio::io_context io_{1};
};

}  // namespace base::testing
