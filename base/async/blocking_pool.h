#pragma once

// BlockingPool: threads for blocking libraries (database clients, the system resolver), so
// that io threads never block.
//
//   Result<Rows> rows;
//   if (Error err = co_await pool.RunBlocking(ctx, [&] { rows = conn.Query(q); })) ...;

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/async/context.h"
#include "base/async/wait.h"
#include "base/error.h"

namespace base {

inline const Error ErrPoolStopped = Error::New("blocking pool stopped");

class BlockingPool {
 public:
  // Starts the threads (at least one).
  explicit BlockingPool(size_t threads);
  // Stop().
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs fn on a pool thread, in arrival order, and resumes the caller on its own executor
  // once fn has returned. When ctx ends while fn still waits for a thread, fn is dropped
  // unrun and ctx's error returned; once fn has started the call waits for it (a blocking
  // call cannot be interrupted) and reports success. An exception from fn is rethrown here.
  // After Stop: ErrPoolStopped.
  boost::asio::awaitable<Error> RunBlocking(Context ctx, std::move_only_function<void()> fn);

  // Refuses new calls, lets the threads finish the queued ones, joins them. Not from a pool
  // thread.
  void Stop();

 private:
  struct Job : async_internal::Waiter {
    std::move_only_function<void()> fn;
    std::exception_ptr ex;
  };
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  async_internal::WaitQueue queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::mutex join_mu_;
};

}  // namespace base
