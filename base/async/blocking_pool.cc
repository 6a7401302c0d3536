/*
 * Runs blocking functions on a fixed set of threads while the calling coroutine waits. RunBlocking
 * keeps the job in its own frame and queues it; a thread in loop takes it, runs it and completes
 * it, which resumes the caller.
 */
#include "base/async/blocking_pool.h"

namespace asio = boost::asio;

namespace base {

struct BlockingPool::Job : base::Job, Interrupter {
  std::move_only_function<void()> fn;
  std::move_only_function<void(const Error&)> stop;
  std::exception_ptr ex;

  void Interrupt(const Error& why) override { stop(why); }
};

BlockingPool::BlockingPool(size_t threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

BlockingPool::~BlockingPool() { Stop(); }

void BlockingPool::Stop() {
  queue_.Close(/*drain=*/true);
  MutexLock jl(join_mu_);
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void BlockingPool::loop() {
  while (auto* j = static_cast<Job*>(queue_.Take())) {
    try {
      j->fn();
    } catch (...) {
      j->ex = std::current_exception();
    }
    // Destroys fn and its captures while the caller still waits: after Complete the job's frame
    // may be gone.
    j->fn = nullptr;
    queue_.Complete(*j);
  }
}

asio::awaitable<Error> BlockingPool::RunBlocking(
    Context ctx, std::move_only_function<void()> fn,
    std::move_only_function<void(const Error&)> interrupt) {
  Job j;
  j.fn = std::move(fn);
  if (interrupt) {
    j.stop = std::move(interrupt);
    j.interrupt = &j;
  }
  Error err = co_await queue_.Run(std::move(ctx), j);
  // Rethrown here, so it reaches the caller and not the pool thread.
  if (j.ex) std::rethrow_exception(j.ex);
  co_return err;
}

}  // namespace base
