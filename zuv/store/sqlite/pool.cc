#include "zuv/store/sqlite/pool.h"

#include <pthread.h>

namespace zuv::store::sqlite {

Pool::Pool(std::string name, size_t n, Opener open, std::unique_ptr<Conn> first)
    : name_(std::move(name)), open_(std::move(open)) {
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
      cv_.notify_one();
      return;
    }
  }
  job->state_.store(Job::kDone);
  job->Abandon(ErrClosed);
}

void Pool::Cancel(Job& job, base::Error why) {
  int queued = Job::kQueued;
  if (job.state_.compare_exchange_strong(queued, Job::kDone)) {
    job.Abandon(std::move(why));  // its queue entry is skipped when it comes up
    return;
  }
  std::lock_guard lock(mu_);
  if (job.conn_ != nullptr) job.conn_->Interrupt(std::move(why));
}

base::Error Pool::Close() {
  std::deque<std::shared_ptr<Job>> dropped;
  {
    std::lock_guard lock(mu_);
    if (closed_ && workers_.empty()) return {};
    closed_ = true;
    dropped.swap(queue_);
    cv_.notify_all();
  }
  for (auto& job : dropped) {
    int queued = Job::kQueued;
    if (job->state_.compare_exchange_strong(queued, Job::kDone)) job->Abandon(ErrClosed);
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
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closed
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!w.conn) {
      auto conn = open_();
      if (!conn) {
        int queued = Job::kQueued;
        if (job->state_.compare_exchange_strong(queued, Job::kDone)) job->Abandon(conn.error());
        continue;
      }
      w.conn = std::move(*conn);
    }
    {
      // Claimed and marked as running in one step, so that Cancel either finds it queued or
      // finds the connection to interrupt.
      std::lock_guard lock(mu_);
      int queued = Job::kQueued;
      if (!job->state_.compare_exchange_strong(queued, Job::kRunning)) continue;  // cancelled
      job->conn_ = w.conn.get();
    }
    job->Run(*w.conn);
    {
      std::lock_guard lock(mu_);
      job->conn_ = nullptr;
      w.conn->ClearInterrupt();
    }
    job->state_.store(Job::kDone);
    job->Complete();
  }
}

}  // namespace zuv::store::sqlite
