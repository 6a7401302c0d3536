#include "zuv/store/sqlite/checkpoint.h"

#include <pthread.h>
#include <sqlite3.h>

namespace zuv::store::sqlite {

Checkpointer::Checkpointer(Conn& writer, Pool::Opener open, std::function<void()> onCommit)
    : open_(std::move(open)), onCommit_(std::move(onCommit)) {
  // Replaces SQLite's checkpoint in the committing connection.
  sqlite3_wal_hook(writer.Handle(), &Checkpointer::committed, this);
  thread_ = std::thread([this] { loop(); });
}

Checkpointer::~Checkpointer() { (void)Close(); }

int Checkpointer::committed(void* self, sqlite3*, const char*, int pages) {
  auto* c = static_cast<Checkpointer*>(self);
  if (c->onCommit_) c->onCommit_();
  if (pages >= kPages) {
    {
      base::MutexLock lock(c->mu_);
      c->due_ = true;
    }
    c->cv_.NotifyOne();
  }
  return SQLITE_OK;
}

void Checkpointer::loop() {
  pthread_setname_np(pthread_self(), "zuv-db-ckpt");
  for (;;) {
    {
      base::MutexLock lock(mu_);
      cv_.Wait(lock, [this]() REQUIRES(mu_) { return due_ || closing_; });
      if (closing_) return;
      due_ = false;
    }
    if (!conn_) {
      auto c = open_();
      if (!c) continue;  // the next commit past the mark tries again
      conn_ = std::move(*c);
    }
    // Copies what no reader still needs and never waits for the writer; a failure (a busy
    // database) is retried after a later commit.
    (void)sqlite3_wal_checkpoint_v2(conn_->Handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                    nullptr);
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
