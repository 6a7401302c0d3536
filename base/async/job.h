#pragma once

// Work finished on other threads: the one way a task hands work to threads that are not io
// threads (the store's connections, BlockingPool, an HTTP client's multi loop, database
// drivers) and awaits it.
//
// A Job lives in the awaiting task for the length of the await. It is queued, then taken by
// a worker (running), then completed (done):
// - queued: the end of the caller's context (or a cancellation of the await) takes it out of
//   the queue under the queue's lock and resumes the caller at once with the context's error;
//   the job never runs;
// - running: the end is recorded and passed to the job's Interrupter (sqlite3_interrupt, a
//   curl handle removed, a driver's cancel), and the caller waits until the worker completes
//   the job;
// - done: the caller resumes on its own executor (one post, after the queue's lock is let go).
// A worker thread owns the running job and its result fields until it completes it.
//
//   struct Lookup : base::Job { std::string key; Result<Row> row; };
//   Lookup job; job.key = k;
//   if (Error err = co_await queue.Run(ctx, job)) co_return err;  // never ran: why
//   ... job.row ...
//
//   // worker thread
//   while (base::Job* j = queue.Take(&interrupter)) { ...run it...; queue.Complete(*j); }

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>

#include "base/async/context.h"
#include "base/async/wait.h"
#include "base/error.h"
#include "base/sync.h"

namespace base {

using async_internal::Interrupter;

class Job : public async_internal::Waiter {
 public:
  Job() = default;
};

class JobQueue {
 public:
  // closed is what a job gets when it meets a closed queue.
  explicit JobQueue(Error closed);
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Queues job (in arrival order) and waits until a worker completes it, or until ctx ends
  // while it is still queued. Gives empty once it ran (its outcome is in the job), else why
  // it did not run: ctx's error (ErrCanceled for a cancelled await), the closed error, or
  // what the worker completed it with. A job may carry an Interrupter of its own
  // (job.interrupt) for when ctx ends while it runs.
  boost::asio::awaitable<Error> Run(Context ctx, Job& job);

  // ---- worker side

  // Waits for a job and takes it (running); nullptr once the queue is closed. interrupt,
  // when given, stops the job's work if its caller's context ends while it runs.
  Job* Take(Interrupter* interrupt = nullptr);
  // Takes the first queued job when it has pred, without waiting; nullptr otherwise.
  Job* TakeIf(bool (*pred)(const Job&), Interrupter* interrupt = nullptr);
  // Waits until at least n jobs are queued, the deadline passes or the queue closes.
  void WaitFor(size_t n, std::chrono::steady_clock::time_point deadline);
  // Sets (or, with nullptr, clears) what stops a running job. When its caller's context has
  // ended already, interrupt is called at once.
  void Arm(Job& job, Interrupter* interrupt);
  // Ends running jobs: they are done and their callers resume. why, when given, is what
  // Run gives (the job did not run).
  void Complete(Job& job, Error why = {});
  void Complete(std::span<Job* const> jobs);

  // Refuses new jobs: later Run calls get the closed error at once. The queued jobs are
  // ended with it too, or, with drain, still handed to the workers; Take gives nullptr once
  // none is left. Running jobs are still completed by their workers.
  void Close(bool drain = false);
  bool Closed() const;
  // Jobs queued now.
  size_t Size() const;
  // Runs notify each time a job is queued, under the queue's lock (quick, never blocks): for
  // a worker that waits on something other than Take, such as a multi loop polling its
  // sockets. Set it before the first Run.
  void OnQueued(std::function<void()> notify);

 private:
  Job* takeLocked(Interrupter* interrupt) REQUIRES(mu_);

  const Error closed_;
  mutable Mutex mu_;
  CondVar cv_;
  async_internal::WaitQueue queue_ GUARDED_BY(mu_);
  size_t wakeAt_ GUARDED_BY(mu_) = 1;  // queued jobs that wake a worker in WaitFor
  std::function<void()> onQueued_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
};

}  // namespace base
