#pragma once

// Connections on threads of their own. A Pool owns n threads, each with one connection,
// serving one queue of jobs (base::JobQueue): with one thread (the writer) jobs run in the
// order they were submitted. A job whose caller's context ends while it is queued is
// completed at once and never runs; one that is running has its connection interrupted, so
// its statements fail and it rolls back. Each thread runs one job at a time.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/async/job.h"
#include "base/error.h"
#include "base/sync.h"
#include "zuv/store/sqlite/conn.h"

namespace zuv::store::sqlite {

// What every call fails with once the database is closed.
inline const base::Error ErrClosed = base::Error::New("sql: database is closed");

class Job : public base::Job {
 public:
  // A small job (one statement, no transaction of its own) may run with others queued
  // behind it in one transaction of the writer: each keeps its own outcome, learnt once
  // the transaction has committed. Its cancellation while it runs there is seen before its
  // statement starts, never in the middle of it.
  explicit Job(bool small = false) : small_(small) {}
  virtual ~Job() = default;
  // Runs on a pool thread with that thread's connection; may run again when the
  // transaction it ran in was lost.
  virtual void Run(Conn& db) = 0;
  // The job's failure once it ran, or success.
  virtual base::Error Outcome() const { return {}; }

  bool Small() const { return small_; }

 private:
  const bool small_;
};

class Pool {
 public:
  using Opener = std::function<base::Result<std::unique_ptr<Conn>>()>;
  // Runs on the writer's thread after jobs have run and, in a batch, committed, before
  // their callers learn their outcomes.
  using AfterWrites = std::function<void(Conn&)>;
  // Runs on a pool thread with the error of each job that failed, once its outcome is final
  // (a job of a batch that was lost has run again on its own).
  using Failures = std::function<void(const base::Error&)>;

  // Starts n threads; each opens its connection with open before its first job (a failure
  // ends that job with the error, and the next job tries again). first, when given, is the
  // first thread's connection, already open. batch lets small jobs share transactions (a
  // pool with one thread: the writer), waiting up to kGather for more of them. failures,
  // when given, learns of every job that failed.
  Pool(std::string name, size_t n, Opener open, std::unique_ptr<Conn> first = nullptr,
       bool batch = false, AfterWrites after = nullptr, Failures failures = nullptr);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs job on a pool thread under ctx and resumes on the caller's executor: empty once it
  // ran (its outcome is the job's), else why it did not (ctx's end while it was queued, the
  // pool closed, no connection).
  boost::asio::awaitable<base::Error> Run(base::Context ctx, Job& job);
  // Ends the queued jobs with ErrClosed, waits for the running ones, stops the threads and
  // closes the connections; gives their close errors joined. Later calls give nothing.
  base::Error Close();
  // Jobs waiting for a thread now.
  size_t Queued() const { return queue_.Size(); }

  // How long the writer waits for more small writes before it commits.
  static constexpr std::chrono::microseconds kGather{1000};
  static constexpr size_t kMaxBatch = 256;

 private:
  struct Worker;
  void loop(Worker& w);
  // Runs first and the small jobs that queue meanwhile in one transaction, and completes
  // them.
  void runBatch(Worker& w, Job& first);
  // Runs one job on its own, interruptible.
  void runOne(Worker& w, Job& job);
  void reportFailure(const base::Job& job) const;

  std::string name_;
  Opener open_;
  const bool batch_;
  AfterWrites after_;
  Failures failures_;
  base::JobQueue queue_{ErrClosed};
  size_t lastBatch_ = 1;  // writer thread only
  base::Mutex closeMu_;   // Close may race with the destructor's
  std::vector<std::unique_ptr<Worker>> workers_ GUARDED_BY(closeMu_);
};

}  // namespace zuv::store::sqlite
