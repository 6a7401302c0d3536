#include "base/async/blocking_pool.h"

namespace asio = boost::asio;

namespace base {

BlockingPool::BlockingPool(size_t threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

BlockingPool::~BlockingPool() { Stop(); }

void BlockingPool::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  std::lock_guard jl(join_mu_);
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void BlockingPool::loop() {
  for (;;) {
    Job* j;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
      j = static_cast<Job*>(queue_.pop_front());  // taken: the context no longer applies
      if (!j) return;                             // stopping, and nothing queued
    }
    try {
      j->fn();
    } catch (...) {
      j->ex = std::current_exception();
    }
    j->fn = nullptr;
    async_internal::WakeLock lk(mu_);
    lk.Wake(*j);
  }
}

asio::awaitable<Error> BlockingPool::RunBlocking(Context ctx, std::move_only_function<void()> fn) {
  if (Error e = ctx.Err()) co_return e;
  Job j;
  j.fn = std::move(fn);
  co_await async_internal::Suspend(
      mu_, j, ctx,
      [this](async_internal::WakeLock& lk, async_internal::Waiter& w) {
        if (stopping_) return lk.Wake(w, ErrPoolStopped);
        queue_.push_back(&w);
        cv_.notify_one();
      },
      [this](async_internal::WakeLock&, async_internal::Waiter& w) { queue_.remove(&w); });
  if (j.ex) std::rethrow_exception(j.ex);
  co_return j.err;
}

}  // namespace base
