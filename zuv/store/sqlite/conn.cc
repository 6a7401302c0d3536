#include "zuv/store/sqlite/conn.h"

#include <sqlite3.h>

namespace zuv::store::sqlite {

int SqliteCode(const base::Error& err) {
  const SqliteError* e = base::As<SqliteError>(err);
  return e ? e->code : 0;
}

base::Error ErrorFrom(sqlite3* db, int rc) {
  std::string text;
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) {
    text = sqlite3_errmsg(db);
  } else {
    text = sqlite3_errstr(rc);
  }
  return base::Error::WithDetail(std::move(text), SqliteError{rc});
}

// ---- Stmt

Stmt::~Stmt() {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

void Stmt::Bind(int i, std::string_view v) {
  // A null pointer would bind NULL: the empty text is bound from a literal.
  sqlite3_bind_text(stmt_, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()),
                    SQLITE_TRANSIENT);
}

void Stmt::Bind(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }

void Stmt::Bind(int i, const std::vector<uint8_t>& v) {
  if (v.empty()) {
    sqlite3_bind_null(stmt_, i);
  } else {
    sqlite3_bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
}

void Stmt::BindBorrowed(int i, std::string_view v) {
  sqlite3_bind_text(stmt_, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}

void Stmt::BindBorrowed(int i, const std::vector<uint8_t>& v) {
  if (v.empty()) {
    sqlite3_bind_null(stmt_, i);
  } else {
    sqlite3_bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  }
}

base::Result<bool> Stmt::Step() {
  if (base::Error why = conn_->Interrupted()) return base::Unexpected(why);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Unexpected(conn_->StepError(rc));
}

base::Error Stmt::Exec() {
  for (;;) {
    auto r = Step();
    if (!r) return r.error();
    if (!*r) return {};
  }
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Stmt::Text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (p == nullptr) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::vector<uint8_t> Stmt::Blob(int col) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  if (p == nullptr) return {};
  return std::vector<uint8_t>(p, p + sqlite3_column_bytes(stmt_, col));
}

// ---- Conn

base::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& uri, const char* vfs) {
  // Without memory statistics SQLite takes no process-wide mutex on every allocation, which
  // otherwise serialises the reader threads (a point read took several times longer with
  // eight of them). It has to be set before SQLite initialises; when something else in the
  // process has initialised it already, the call fails and the statistics stay on.
  static const int noMemStatus = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)noMemStatus;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      uri.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, vfs);
  if (rc != SQLITE_OK) {
    base::Error err = ErrorFrom(db, rc);
    sqlite3_close_v2(db);
    return base::Unexpected(err);
  }
  sqlite3_extended_result_codes(db, 1);
  auto conn = std::unique_ptr<Conn>(new Conn(db));
  // Every 1,000 virtual machine steps: an atomic load, nothing measurable for the short
  // statements, and a runaway one ends within microseconds of its interruption.
  sqlite3_progress_handler(db, 1000, &Conn::progress, conn.get());
  return conn;
}

int Conn::progress(void* p) {
  auto* c = static_cast<Conn*>(p);
  return c->stopRunning_.load(std::memory_order_acquire) && !c->rollingBack_ ? 1 : 0;
}

Conn::~Conn() { (void)Close(); }

base::Error Conn::Close() {
  if (db_ == nullptr) return {};
  for (auto& [sql, stmt] : stmts_) sqlite3_finalize(stmt);
  stmts_.clear();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    base::Error err = ErrorFrom(db_, rc);
    sqlite3_close_v2(db_);  // closes once whatever still holds it is gone
    db_ = nullptr;
    return err;
  }
  db_ = nullptr;
  return {};
}

base::Error Conn::Exec(std::string_view sql) {
  if (base::Error why = Interrupted()) return why;
  std::string text(sql);
  const char* tail = text.c_str();
  while (*tail != '\0') {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, tail, -1, &stmt, &tail);
    if (rc != SQLITE_OK) return StepError(rc);
    if (stmt == nullptr) continue;  // white space or a comment
    base::Error err;
    for (;;) {
      if ((err = Interrupted())) break;
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) continue;
      if (rc != SQLITE_DONE) err = StepError(rc);
      break;
    }
    sqlite3_finalize(stmt);
    if (err) return err;
  }
  return {};
}

base::Result<Stmt> Conn::Prepare(const char* sql) {
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return Stmt(this, it->second);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return base::Unexpected(StepError(rc));
  stmts_.emplace(sql, stmt);
  return Stmt(this, stmt);
}

int64_t Conn::Changes() const { return sqlite3_changes64(db_); }

int64_t Conn::LastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }

bool Conn::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Conn::Rollback() {
  if (!InTransaction()) return;
  // Every statement of the connection has been reset, so a pending interruption is cleared
  // inside SQLite when ROLLBACK starts; our own flag is bypassed by running it directly.
  rollingBack_ = true;
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  rollingBack_ = false;
}

void Conn::Interrupt(base::Error why, bool statement) {
  {
    base::MutexLock lock(interruptMu_);
    interruptErr_ = std::move(why);
  }
  interrupted_.store(true, std::memory_order_release);
  if (statement) {
    stopRunning_.store(true, std::memory_order_release);
    sqlite3_interrupt(db_);
  }
}

void Conn::ClearInterrupt() {
  base::MutexLock lock(interruptMu_);
  interrupted_.store(false, std::memory_order_release);
  stopRunning_.store(false, std::memory_order_release);
  interruptErr_ = {};
}

base::Error Conn::Interrupted() const {
  if (!interrupted_.load(std::memory_order_acquire)) return {};
  base::MutexLock lock(interruptMu_);
  return interruptErr_;
}

base::Error Conn::StepError(int rc) const {
  if (base::Error why = Interrupted()) return why;
  return ErrorFrom(db_, rc);
}

}  // namespace zuv::store::sqlite
