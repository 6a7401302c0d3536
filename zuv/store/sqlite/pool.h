#pragma once

// Connections on threads of their own. A Pool owns n threads, each with one connection,
// serving one FIFO of jobs: with one thread (the writer) jobs run in the order they were
// submitted. A job cancelled while queued is completed at once and skipped; one cancelled
// while running has its connection interrupted, so its statements fail and it rolls back.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "zuv/store/sqlite/conn.h"

namespace zuv::store::sqlite {

// What every call fails with once the database is closed.
inline const base::Error ErrClosed = base::Error::New("sql: database is closed");

class Job {
 public:
  // A small job (one statement, no transaction of its own) may run with others queued
  // behind it in one transaction of the writer: each keeps its own outcome, and the
  // results are delivered once they are committed. Its cancellation while running is
  // seen before its statement starts, never in the middle of it.
  explicit Job(bool small = false) : small_(small) {}
  virtual ~Job() = default;
  // Runs on a pool thread with that thread's connection.
  virtual void Run(Conn& db) = 0;
  // Delivers the outcome of Run (on the pool thread, right after it).
  virtual void Complete() = 0;
  // Delivers why without running: the job was cancelled while queued, the pool is closed,
  // or its thread could not open a connection. Called from any thread.
  virtual void Abandon(base::Error why) = 0;

  // Ends the job with why: at once (through Abandon) when it is still queued, else by
  // interrupting the connection it runs on. Nothing once it has finished. Any thread.
  void Cancel(base::Error why);

 private:
  friend class Pool;
  enum State : int { kQueued, kRunning, kDone };
  // Claims a queued job for running on db; false when it has been cancelled.
  bool start(Conn& db);
  // Runs a job that ran before again, after its batch was lost.
  void restart(Conn& db);
  // Marks it finished; a later Cancel does nothing.
  void finish();
  // Takes a queued job out of the running; false when it already left the queue.
  bool drop() {
    int queued = kQueued;
    return state_.compare_exchange_strong(queued, kDone);
  }

  const bool small_;
  std::atomic<int> state_{kQueued};
  std::mutex mu_;         // orders start and finish against Cancel
  Conn* conn_ = nullptr;  // while running
};

// Brackets the completions of jobs that a pool thread hands out together, so that their
// results can travel to their callers together.
struct CompletionGroup {
  void (*begin)() = nullptr;
  void (*end)() = nullptr;
};

class Pool {
 public:
  using Opener = std::function<base::Result<std::unique_ptr<Conn>>()>;

  // Starts n threads; each opens its connection with open before its first job (a failure
  // abandons that job, and the next job tries again). first, when given, is the first
  // thread's connection, already open. batch lets small jobs share transactions (a pool
  // with one thread: the writer).
  Pool(std::string name, size_t n, Opener open, std::unique_ptr<Conn> first = nullptr,
       bool batch = false, CompletionGroup group = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues the job; after Close it is abandoned with ErrClosed at once.
  void Submit(std::shared_ptr<Job> job);
  // Abandons the queued jobs with ErrClosed, waits for the running ones, stops the threads
  // and closes the connections; gives their close errors joined. Later calls give nothing.
  base::Error Close();

 private:
  struct Worker {
    std::unique_ptr<Conn> conn;
    std::thread thread;
  };
  void loop(Worker& w);
  // Runs the small jobs in one transaction; false, with nothing committed, when the
  // transaction was lost (the jobs that ran are listed in ran).
  bool runBatch(Conn& db, const std::vector<std::shared_ptr<Job>>& batch, std::vector<Job*>& ran);

  // Completes the jobs, as one group when the pool has group hooks.
  void complete(const std::vector<Job*>& jobs);

  static constexpr size_t kMaxBatch = 256;
  // Jobs one reader thread takes at once when more are waiting.
  static constexpr size_t kMaxTake = 4;
  // How long an idle reader watches the queue before it sleeps.
  static constexpr std::chrono::microseconds kSpin{50};

  std::string name_;
  Opener open_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::atomic<size_t> pending_{0};     // queue_.size(), for a reader watching it
  std::atomic<bool> spinning_{false};  // a reader watches the queue (cleared under mu_)
  bool closed_ = false;
  const bool batch_;
  const CompletionGroup group_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace zuv::store::sqlite
