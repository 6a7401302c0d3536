#include "zuv/store/sqlite/pool.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>

namespace zuv::store::sqlite {

namespace {

// Tells the processor that this thread spins.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

Pool::Pool(std::string name, size_t n, Opener open, std::unique_ptr<Conn> first, bool batch,
           CompletionGroup group)
    : name_(std::move(name)), open_(std::move(open)), batch_(batch && n == 1), group_(group) {
  for (size_t i = 0; i < n; ++i) {
    auto w = std::make_unique<Worker>();
    if (i == 0) w->conn = std::move(first);
    workers_.push_back(std::move(w));
  }
  for (auto& w : workers_) {
    w->thread = std::thread([this, wp = w.get()] { loop(*wp); });
  }
}

Pool::~Pool() { (void)Close(); }

void Pool::Submit(std::shared_ptr<Job> job) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      queue_.push_back(std::move(job));
      pending_.store(queue_.size(), std::memory_order_relaxed);
      // A reader watching the queue takes a lone job; more need more readers.
      if (queue_.size() > 1 || !spinning_.load(std::memory_order_relaxed)) cv_.notify_one();
      return;
    }
  }
  if (job->drop()) job->Abandon(ErrClosed);
}

void Job::Cancel(base::Error why) {
  if (drop()) {
    Abandon(std::move(why));  // its queue entry is skipped when it comes up
    return;
  }
  std::lock_guard lock(mu_);
  if (conn_ != nullptr) conn_->Interrupt(std::move(why), /*statement=*/!small_);
}

bool Job::start(Conn& db) {
  // Claimed and marked as running in one step, so that Cancel either finds the job queued
  // or finds the connection to interrupt.
  std::lock_guard lock(mu_);
  int queued = kQueued;
  if (!state_.compare_exchange_strong(queued, kRunning)) return false;
  conn_ = &db;
  return true;
}

void Job::restart(Conn& db) {
  std::lock_guard lock(mu_);
  state_.store(kRunning);
  conn_ = &db;
}

void Job::finish() {
  std::lock_guard lock(mu_);
  conn_->ClearInterrupt();
  conn_ = nullptr;
  state_.store(kDone);
}

base::Error Pool::Close() {
  std::deque<std::shared_ptr<Job>> dropped;
  {
    std::lock_guard lock(mu_);
    if (closed_ && workers_.empty()) return {};
    closed_ = true;
    dropped.swap(queue_);
    pending_.store(0, std::memory_order_relaxed);
    cv_.notify_all();
  }
  for (auto& job : dropped) {
    if (job->drop()) job->Abandon(ErrClosed);
  }
  std::vector<base::Error> errs;
  std::vector<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    if (w->thread.joinable()) w->thread.join();
    if (w->conn) errs.push_back(w->conn->Close());
  }
  return base::Join(std::move(errs));
}

void Pool::loop(Worker& w) {
  std::string tname = name_.substr(0, 15);
  pthread_setname_np(pthread_self(), tname.c_str());
  for (;;) {
    std::shared_ptr<Job> job;
    // One idle reader at a time watches the queue for a while before it sleeps: a job
    // submitted meanwhile starts without a thread wake-up.
    bool spun = !batch_ && !spinning_.exchange(true, std::memory_order_acquire);
    if (spun) {
      auto until = std::chrono::steady_clock::now() + kSpin;
      for (int n = 1; pending_.load(std::memory_order_relaxed) == 0; ++n) {
        if (n % 64 == 0) {
          if (std::chrono::steady_clock::now() >= until) break;
          sched_yield();
        } else {
          relax();
        }
      }
    }
    {
      std::unique_lock lock(mu_);
      // Given up under the lock, so that a Submit that saw it watching (and woke nobody)
      // queued its job before this check.
      if (spun) spinning_.store(false, std::memory_order_relaxed);
      cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closed
      job = std::move(queue_.front());
      queue_.pop_front();
      pending_.store(queue_.size(), std::memory_order_relaxed);
    }
    if (!w.conn) {
      auto conn = open_();
      if (!conn) {
        if (job->drop()) job->Abandon(conn.error());
        continue;
      }
      w.conn = std::move(*conn);
    }
    if (batch_ && job->small_) {
      std::vector<std::shared_ptr<Job>> batch{std::move(job)};
      {
        std::lock_guard lock(mu_);
        while (!queue_.empty() && queue_.front()->small_ && batch.size() < kMaxBatch) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        pending_.store(queue_.size(), std::memory_order_relaxed);
      }
      if (batch.size() > 1) {
        std::vector<Job*> ran;
        if (!runBatch(*w.conn, batch, ran)) {
          // Lost whole (a failed commit, or an error that ended the transaction): the jobs
          // run again one by one, each in a transaction of its own.
          for (Job* j : ran) {
            j->restart(*w.conn);
            j->Run(*w.conn);
            j->finish();
          }
        }
        complete(ran);
        continue;
      }
      job = std::move(batch.front());
    }
    // Plain jobs: this one and, on a reader, a few more that wait, each on its own.
    std::vector<std::shared_ptr<Job>> jobs{std::move(job)};
    if (!batch_ && group_.begin != nullptr) {
      std::lock_guard lock(mu_);
      while (!queue_.empty() && jobs.size() < kMaxTake) {
        jobs.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      pending_.store(queue_.size(), std::memory_order_relaxed);
    }
    std::vector<Job*> ran;
    for (const auto& j : jobs) {
      if (!j->start(*w.conn)) continue;  // cancelled while queued
      j->Run(*w.conn);
      j->finish();
      ran.push_back(j.get());
    }
    complete(ran);
  }
}

void Pool::complete(const std::vector<Job*>& jobs) {
  if (jobs.size() > 1 && group_.begin != nullptr) {
    group_.begin();
    for (Job* j : jobs) j->Complete();
    group_.end();
    return;
  }
  for (Job* j : jobs) j->Complete();
}

bool Pool::runBatch(Conn& db, const std::vector<std::shared_ptr<Job>>& batch,
                    std::vector<Job*>& ran) {
  bool open = !db.Exec("BEGIN");
  for (const auto& job : batch) {
    if (!job->start(db)) continue;  // cancelled while queued
    ran.push_back(job.get());
    job->Run(db);
    job->finish();
    if (open && !db.InTransaction()) open = false;  // SQLite rolled it back
  }
  if (open && !db.Exec("COMMIT")) return true;
  db.Rollback();
  return false;
}

}  // namespace zuv::store::sqlite
