#pragma once

// Moves the write-ahead log back into the database file on a thread of its own, so that
// the writer's commits do not wait for a checkpoint's copying and syncing, all but the few
// pages they added meanwhile, which the writer copies itself so that the log can start
// again. SQLite would otherwise run the whole checkpoint inside the commit that fills the
// log.

#include <cstdint>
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
  // The most of the log's end that the writer copies itself, right after a commit, once the
  // thread has copied the rest: the writer's next transaction then finds the log wholly in
  // the file and starts it again from its beginning. Left to the thread, those pages would
  // never catch up with a writer that keeps committing while it copies and syncs, and the
  // log would grow without end, a checkpoint and two syncs after every commit.
  static constexpr int kTail = 256;
  // Past this many times the mark the writer copies whatever the thread left, however
  // long: a writer that always commits faster than the thread catches up waits for that
  // copy once per that much log (about 128 MiB), and the log grows little further.
  static constexpr int kLimit = 8;

  // Watches writer's log; checkpoints run on a connection that open makes at the first (and
  // on the writer's own for the tail). onCommit, when given, runs on the writer's thread
  // after each commit that wrote to the log: it must be quick. pages stands for kPages.
  Checkpointer(Conn& writer, Pool::Opener open, std::function<void()> onCommit = nullptr,
               int pages = kPages);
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
  const int pages_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool due_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;  // due_ taken, the thread's checkpoint not ended
  // The log's frames that the thread's last checkpoint had in the file, and the log's
  // start it belongs to (a count of the log's restarts); -1 once the writer has used it.
  int copied_ GUARDED_BY(mu_) = -1;
  uint64_t copiedStart_ GUARDED_BY(mu_) = 0;
  uint64_t dueStart_ GUARDED_BY(mu_) = 0;
  // The writer's thread's own: the log's size after the last commit, and the restarts seen
  // (the log shrinks only when it starts again).
  int lastPages_ = 0;
  uint64_t start_ = 0;
  bool closing_ GUARDED_BY(mu_) = false;
  std::unique_ptr<Conn> conn_;  // the thread's
  std::thread thread_;
};

}  // namespace zuv::store::sqlite
