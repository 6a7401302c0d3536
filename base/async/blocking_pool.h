#pragma once

// BlockingPool: threads for blocking libraries (database clients, the system resolver), so
// that io threads never block.
//
//   Result<Rows> rows;
//   if (Error err = co_await pool.RunBlocking(ctx, [&] { rows = conn.Query(q); })) ...;

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/async/context.h"
#include "base/async/job.h"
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
  // unrun and ctx's error returned; once fn has started the call waits for it and reports
  // success, after calling interrupt (when given) with ctx's error from the thread that
  // ended ctx: a driver's cancel (PQcancel, or shutting the socket), which must not block
  // for long. An exception from fn is rethrown here. After Stop: ErrPoolStopped.
  boost::asio::awaitable<Error> RunBlocking(
      Context ctx, std::move_only_function<void()> fn,
      std::move_only_function<void(const Error&)> interrupt = nullptr);

  // Refuses new calls, lets the threads finish the queued ones, joins them. Not from a pool
  // thread.
  void Stop();

 private:
  struct Job;
  void loop();

  JobQueue queue_{ErrPoolStopped};
  Mutex join_mu_;  // one Stop joins at a time
  std::vector<std::thread> threads_ GUARDED_BY(join_mu_);
};

}  // namespace base
