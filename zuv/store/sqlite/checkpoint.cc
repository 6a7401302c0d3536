#include "zuv/store/sqlite/checkpoint.h"

#include <pthread.h>
#include <sqlite3.h>

namespace zuv::store::sqlite {

Checkpointer::Checkpointer(Conn& writer, Pool::Opener open, std::function<void()> onCommit,
                           int pages)
    : open_(std::move(open)), onCommit_(std::move(onCommit)), pages_(pages) {
  // Replaces SQLite's checkpoint in the committing connection.
  sqlite3_wal_hook(writer.Handle(), &Checkpointer::committed, this);
  thread_ = std::thread([this] { loop(); });
}

Checkpointer::~Checkpointer() { (void)Close(); }

int Checkpointer::committed(void* self, sqlite3* db, const char*, int pages) {
  auto* c = static_cast<Checkpointer*>(self);
  if (c->onCommit_) c->onCommit_();
  if (pages < c->lastPages_) ++c->start_;
  c->lastPages_ = pages;
  if (pages < c->pages_) return SQLITE_OK;
  bool tail = false;
  {
    base::MutexLock lock(c->mu_);
    if (c->running_ || c->due_) return SQLITE_OK;
    // Once after each of the thread's checkpoints of this log, when what it left is short,
    // or when the log has grown to its limit (the writer commits faster than the thread
    // copies and syncs what is left). When a reader's snapshot kept the tail from the
    // file, the thread copies what it can again before the writer tries again.
    if (c->copied_ >= 0 && c->copiedStart_ == c->start_) {
      int left = pages - c->copied_;
      tail = left <= kTail || pages >= c->pages_ * kLimit;
    }
    c->copied_ = -1;
    if (!tail) {
      c->due_ = true;
      c->dueStart_ = c->start_;
    }
  }
  if (!tail) {
    c->cv_.NotifyOne();
    return SQLITE_OK;
  }
  // The writer's lock is free here (SQLite calls this after the commit), and no other
  // connection writes: the copy reaches the log's end unless a reader still needs a page.
  (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

void Checkpointer::loop() {
  pthread_setname_np(pthread_self(), "zuv-db-ckpt");
  for (;;) {
    uint64_t start = 0;
    {
      base::MutexLock lock(mu_);
      cv_.Wait(lock, [this]() REQUIRES(mu_) { return due_ || closing_; });
      if (closing_) return;
      due_ = false;
      running_ = true;
      start = dueStart_;
    }
    int copied = -1;
    if (!conn_) {
      if (auto c = open_()) conn_ = std::move(*c);
    }
    // Copies what no reader still needs and never waits for the writer; a failure (a busy
    // database) is retried after a later commit. A connection that could not be opened is
    // tried again then.
    if (conn_) {
      int log = 0;
      int rc = sqlite3_wal_checkpoint_v2(conn_->Handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log,
                                         &copied);
      if (rc != SQLITE_OK) copied = -1;
    }
    base::MutexLock lock(mu_);
    running_ = false;
    copied_ = copied;
    copiedStart_ = start;
  }
}

base::Error Checkpointer::Close() {
  {
    base::MutexLock lock(mu_);
    closing_ = true;
  }
  cv_.NotifyAll();
  if (thread_.joinable()) thread_.join();
  if (!conn_) return {};
  base::Error err = conn_->Close();
  conn_.reset();
  return err;
}

}  // namespace zuv::store::sqlite
