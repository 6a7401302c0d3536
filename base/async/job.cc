/*
 * Hands jobs from coroutines to worker threads and carries the outcome back. Run parks its
 * coroutine with the job in the queue under mu_; a worker gets the job from Take or TakeIf and
 * ends it with Complete, which wakes the coroutine to return job.err. Close refuses new jobs and,
 * unless draining, ends the queued ones with closed_.
 */
#include "base/async/job.h"

namespace asio = boost::asio;

namespace base {

JobQueue::JobQueue(Error closed) : closed_(std::move(closed)) {}

asio::awaitable<Error> JobQueue::Run(Context ctx, Job& job) {
  if (Error e = ctx.Err()) co_return e;
  co_await async_internal::Suspend(
      mu_, job, ctx,
      [this](async_internal::WakeLock& lk, async_internal::Waiter& w) {
        mu_.AssertHeld();
        if (closing_) return lk.Wake(w, closed_);
        queue_.push_back(&w);
        // wakeAt_ is 1 except during WaitFor(n): with n = 8, a queue of seven leaves the worker
        // asleep.
        if (queue_.size() >= wakeAt_) lk.NotifyAfter(cv_);
        if (onQueued_) onQueued_();
      },
      [this](async_internal::WakeLock&, async_internal::Waiter& w) {
        mu_.AssertHeld();
        queue_.remove(&w);
      });
  co_return job.err;
}

Job* JobQueue::takeLocked(Interrupter* interrupt) {
  auto* j = static_cast<Job*>(queue_.pop_front());
  if (j && interrupt) j->interrupt = interrupt;
  return j;
}

Job* JobQueue::Take(Interrupter* interrupt) {
  async_internal::MarkWorkerThread();
  MutexLock lk(mu_);
  // After a draining Close the queued jobs are still handed out; null comes once the queue is
  // empty.
  cv_.Wait(lk, [this]() REQUIRES(mu_) { return closing_ || !queue_.empty(); });
  return takeLocked(interrupt);
}

Job* JobQueue::TakeIf(bool (*pred)(const Job&), Interrupter* interrupt) {
  async_internal::MarkWorkerThread();
  MutexLock lk(mu_);
  if (queue_.empty() || !pred(*static_cast<const Job*>(queue_.front()))) return nullptr;
  return takeLocked(interrupt);
}

void JobQueue::WaitFor(size_t n, std::chrono::steady_clock::time_point deadline) {
  MutexLock lk(mu_);
  wakeAt_ = n;
  cv_.WaitUntil(lk, deadline, [&]() REQUIRES(mu_) { return closing_ || queue_.size() >= n; });
  wakeAt_ = 1;
}

void JobQueue::Arm(Job& job, Interrupter* interrupt) {
  MutexLock lk(mu_);
  job.interrupt = interrupt;
  // job.ended may be set before an interrupter is; it is passed on here, or it would be missed.
  if (interrupt && job.ended) interrupt->Interrupt(job.ended);
}

void JobQueue::Complete(Job& job, Error why) {
  async_internal::WakeLock lk(mu_);
  // Cleared before the wake, after which Run may return and job be gone.
  job.interrupt = nullptr;
  lk.Wake(job, std::move(why));
}

void JobQueue::Complete(std::span<Job* const> jobs) {
  async_internal::WakeLock lk(mu_);
  for (Job* j : jobs) {
    j->interrupt = nullptr;
    lk.Wake(*j);
  }
}

void JobQueue::Close(bool drain) {
  {
    async_internal::WakeLock lk(mu_);
    closing_ = true;
    if (!drain) queue_.WakeAll(lk, closed_);
  }
  cv_.NotifyAll();
}

void JobQueue::OnQueued(std::function<void()> notify) {
  MutexLock lk(mu_);
  onQueued_ = std::move(notify);
}

size_t JobQueue::Size() const {
  MutexLock lk(mu_);
  return queue_.size();
}

bool JobQueue::Closed() const {
  MutexLock lk(mu_);
  return closing_;
}

}  // namespace base
