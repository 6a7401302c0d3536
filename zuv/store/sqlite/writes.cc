/*
 * Keeps the latest storage fault until a commit clears it; an atomic flag lets the healthy path
 * skip the lock that guards the error.
 */
#include "zuv/store/sqlite/writes.h"

#include <sqlite3.h>

#include "zuv/store/sqlite/conn.h"

namespace zuv::store::sqlite {

bool StorageFault(const base::Error& err) {
  // Extended codes carry the primary code in their low byte: SQLITE_IOERR_WRITE, 778, masks to 10,
  // SQLITE_IOERR.
  switch (SqliteCode(err) & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_PERM:
    case SQLITE_NOMEM:
      return true;
    default:
      return false;
  }
}

void WriteState::Failed(const base::Error& err) {
  if (!StorageFault(err)) return;
  base::MutexLock lk(mu_);
  err_ = err;
  failing_.store(true, std::memory_order_release);
}

void WriteState::Committed() {
  if (!failing_.load(std::memory_order_acquire)) return;
  base::MutexLock lk(mu_);
  err_ = {};
  failing_.store(false, std::memory_order_release);
}

base::Error WriteState::Failing() const {
  if (!failing_.load(std::memory_order_acquire)) return {};
  // A commit may clear err_ between the flag check and this lock; the result is then success.
  base::MutexLock lk(mu_);
  return err_;
}

}  // namespace zuv::store::sqlite
