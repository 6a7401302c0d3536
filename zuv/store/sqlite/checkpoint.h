#pragma once

// Moves the write-ahead log back into the database file on a thread of its own, so that
// the writer's commits never wait for a checkpoint's copying and syncing. SQLite would
// otherwise run that checkpoint inside the commit that fills the log.

#include <functional>
#include <memory>
#include <thread>

#include "base/sync.h"
#include "zuv/store/sqlite/conn.h"
#include "zuv/store/sqlite/pool.h"

struct sqlite3;

namespace zuv::store::sqlite {

class Checkpointer {
 public:
  // The log size, in pages, that starts a checkpoint: four times SQLite's default (about
  // 16 MiB of log), so that a checkpoint copies a page that many commits rewrite (the last
  // leaves of a table, the expiry index) once for four times the commits, and the file and
  // the log are synced a quarter as often.
  static constexpr int kPages = 4000;

  // Watches writer's log; checkpoints run on a connection that open makes at the first.
  // onCommit, when given, runs on the writer's thread after each commit that wrote to the
  // log: it must be quick.
  Checkpointer(Conn& writer, Pool::Opener open, std::function<void()> onCommit = nullptr);
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Stops the thread and closes its connection; later calls give nothing. Before the
  // writer's connection closes.
  base::Error Close();

 private:
  static int committed(void* self, sqlite3* db, const char* name, int pages);
  void loop();

  Pool::Opener open_;
  const std::function<void()> onCommit_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool due_ GUARDED_BY(mu_) = false;
  bool closing_ GUARDED_BY(mu_) = false;
  std::unique_ptr<Conn> conn_;  // the thread's
  std::thread thread_;
};

}  // namespace zuv::store::sqlite
