#include "zuv/store/sqlite/pool.h"

#include <pthread.h>

namespace zuv::store::sqlite {

namespace {

// Stops the statements of a connection whose job's caller has gone. With statement unset
// the running statement goes on and only later ones fail (a write in a shared transaction
// must not cut the others' statements short).
struct ConnInterrupter final : base::Interrupter {
  Conn* conn = nullptr;
  bool statement = true;
  void Interrupt(const base::Error& why) override { conn->Interrupt(why, statement); }
};

bool isSmall(const base::Job& j) { return static_cast<const Job&>(j).Small(); }

// A batch's BEGIN and COMMIT, prepared once per connection rather than parsed for every
// transaction (measured: parsing them was a tenth of the writer's time for lone writes).
constexpr char kBegin[] = "BEGIN";
constexpr char kCommit[] = "COMMIT";

base::Error execPrepared(Conn& db, const char* sql) {
  auto stmt = db.Prepare(sql);
  if (!stmt) return stmt.error();
  return stmt->Exec();
}

}  // namespace

struct Pool::Worker {
  std::unique_ptr<Conn> conn;
  std::thread thread;
  ConnInterrupter stop;  // for a job on its own
  ConnInterrupter soft;  // for a job in a shared transaction
};

Pool::Pool(std::string name, size_t n, Opener open, std::unique_ptr<Conn> first, bool batch,
           AfterWrites after, Failures failures)
    : name_(std::move(name)),
      open_(std::move(open)),
      batch_(batch && n == 1),
      after_(std::move(after)),
      failures_(std::move(failures)) {
  for (size_t i = 0; i < n; ++i) {
    auto w = std::make_unique<Worker>();
    if (i == 0) w->conn = std::move(first);
    w->soft.statement = false;
    workers_.push_back(std::move(w));
  }
  for (auto& w : workers_) {
    w->thread = std::thread([this, wp = w.get()] { loop(*wp); });
  }
}

Pool::~Pool() { (void)Close(); }

boost::asio::awaitable<base::Error> Pool::Run(base::Context ctx, Job& job) {
  return queue_.Run(std::move(ctx), job);
}

base::Error Pool::Close() {
  queue_.Close();
  std::vector<std::unique_ptr<Worker>> workers;
  {
    base::MutexLock lock(closeMu_);
    workers.swap(workers_);
  }
  std::vector<base::Error> errs;
  for (auto& w : workers) {
    if (w->thread.joinable()) w->thread.join();
    if (w->conn) errs.push_back(w->conn->Close());
  }
  return base::Join(std::move(errs));
}

void Pool::runOne(Worker& w, Job& job) {
  queue_.Arm(job, &w.stop);
  job.Run(*w.conn);
  queue_.Arm(job, nullptr);
  w.conn->ClearInterrupt();
}

void Pool::reportFailure(const base::Job& job) const {
  if (!failures_) return;
  if (base::Error err = static_cast<const Job&>(job).Outcome()) failures_(err);
}

void Pool::runBatch(Worker& w, Job& first) {
  Conn& db = *w.conn;
  std::vector<base::Job*> batch{&first};
  bool kept = false;
  if (!execPrepared(db, kBegin)) {
    // Small writes queued behind this one join its transaction, also those that arrive
    // while it runs: as many callers as in the last batch are likely to be back soon, so
    // the writer waits a little for them (a lone caller never waits). It is woken once
    // they have all queued, not by each one: a wake per write cost a context switch each.
    auto deadline = std::chrono::steady_clock::now() + kGather;
    bool lost = false;
    for (size_t ran = 0;;) {
      for (; ran < batch.size() && !lost; ++ran) {
        auto& job = static_cast<Job&>(*batch[ran]);
        queue_.Arm(job, &w.soft);
        job.Run(db);
        queue_.Arm(job, nullptr);
        db.ClearInterrupt();
        // SQLite ended the transaction (a full disk, an I/O error, no memory): nothing of
        // the batch is kept, and what comes after must not run outside it.
        lost = !db.InTransaction();
      }
      if (lost || batch.size() >= kMaxBatch) break;
      if (base::Job* more = queue_.TakeIf(isSmall)) {
        batch.push_back(more);
        continue;
      }
      if (queue_.Size() > 0) break;  // a larger job is next
      if (batch.size() >= lastBatch_ || std::chrono::steady_clock::now() >= deadline) break;
      queue_.WaitFor(lastBatch_ - batch.size(), deadline);
    }
    kept = !lost && !execPrepared(db, kCommit);
    if (!kept) db.Rollback();
  }
  lastBatch_ = batch.size();
  // Nothing committed: each job runs again (or for the first time) on its own.
  if (!kept) {
    for (base::Job* job : batch) runOne(w, static_cast<Job&>(*job));
  }
  if (after_) after_(db);
  for (base::Job* job : batch) reportFailure(*job);
  queue_.Complete(batch);
}

void Pool::loop(Worker& w) {
  std::string tname = name_.substr(0, 15);
  pthread_setname_np(pthread_self(), tname.c_str());
  while (auto* job = static_cast<Job*>(queue_.Take())) {
    if (!w.conn) {
      auto conn = open_();
      if (!conn) {
        queue_.Complete(*job, conn.error());
        continue;
      }
      w.conn = std::move(*conn);
    }
    w.stop.conn = w.soft.conn = w.conn.get();
    if (!batch_ || !job->Small()) {
      runOne(w, *job);
      if (after_) after_(*w.conn);
      reportFailure(*job);
      queue_.Complete(*job);
      continue;
    }
    runBatch(w, *job);
  }
}

}  // namespace zuv::store::sqlite
