#pragma once

// Whether the database takes writes. Reads go on when the disk is full or the file system
// has turned read-only, so a check that only reads cannot tell; the writer's own outcomes
// can. A write that the storage refuses marks the database failing, and the next commit that
// reaches the file clears it.

#include <atomic>

#include "base/error.h"
#include "base/sync.h"

namespace zuv::store::sqlite {

// Whether err is SQLite's report of storage that refuses writes: a full disk, a read-only
// or vanished file, an I/O error, a damaged file, no memory.
bool StorageFault(const base::Error& err);

class WriteState {
 public:
  // A write failed with err; only a storage fault marks the database failing.
  void Failed(const base::Error& err);
  // A commit reached the database. Cheap when nothing failed: every commit calls it.
  void Committed();
  // The failure that marked the database failing, or success.
  base::Error Failing() const;

 private:
  std::atomic<bool> failing_{false};
  mutable base::Mutex mu_;
  base::Error err_ GUARDED_BY(mu_);
};

}  // namespace zuv::store::sqlite
