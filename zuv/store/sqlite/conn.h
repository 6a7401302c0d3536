#pragma once

// A thin RAII layer over the SQLite C API: one connection with its prepared statements,
// each statement prepared once per connection and reset after every use.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/sync.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zuv::store::sqlite {

// The detail of an error that SQLite reported: its extended result code.
struct SqliteError {
  int code = 0;
};

// The extended result code of err (through wrapping), or 0 when SQLite did not report it.
int SqliteCode(const base::Error& err);

// An error from SQLite: the connection's message (or the code's text) with the code attached.
base::Error ErrorFrom(sqlite3* db, int rc);

class Conn;

// A prepared statement borrowed from its connection. It is reset and its bindings cleared
// when the Stmt goes away, so the connection never counts it as running afterwards.
class Stmt {
 public:
  Stmt(Conn* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  Stmt(Stmt&& o) noexcept : conn_(o.conn_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Parameters are numbered from 1. Texts and blobs are copied; an empty text binds the
  // empty text, an empty blob binds NULL.
  void Bind(int i, std::string_view v);
  void Bind(int i, const char* v) { Bind(i, std::string_view(v)); }
  void Bind(int i, int64_t v);
  void Bind(int i, int v) { Bind(i, int64_t{v}); }
  void Bind(int i, bool v) { Bind(i, int64_t{v ? 1 : 0}); }
  void Bind(int i, const std::vector<uint8_t>& v);
  // The same without the copy: SQLite reads the caller's bytes, which must stay as they are
  // until the Stmt goes away (its bindings are cleared then).
  void BindBorrowed(int i, std::string_view v);
  void BindBorrowed(int i, const std::vector<uint8_t>& v);

  // Steps once: true when a row is ready, false when the statement is done.
  base::Result<bool> Step();
  // Steps to the end, ignoring rows.
  base::Error Exec();

  // Column readers, columns numbered from 0. NULL reads as 0, the empty text or no bytes.
  int64_t Int(int col) const;
  bool Bool(int col) const { return Int(col) != 0; }
  std::string Text(int col) const;
  std::vector<uint8_t> Blob(int col) const;

 private:
  Conn* conn_;
  sqlite3_stmt* stmt_;
};

// One SQLite connection. Used by one thread at a time; Interrupt may come from any thread.
class Conn {
 public:
  // Opens the URI (read-write, created when missing) with extended result codes, through
  // the named VFS (nullptr: the default, or the one the URI names).
  static base::Result<std::unique_ptr<Conn>> Open(const std::string& uri,
                                                  const char* vfs = nullptr);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Finalizes the statements and closes the connection; later calls give nothing.
  base::Error Close();

  sqlite3* Handle() const { return db_; }

  // Runs SQL text of one or more statements.
  base::Error Exec(std::string_view sql);
  // The statement for sql, prepared at its first use on this connection. sql must outlive
  // the connection (the named statements are constants); its address is the cache key.
  base::Result<Stmt> Prepare(const char* sql);

  // Rows changed by the last INSERT, UPDATE or DELETE, and the last inserted row ID.
  int64_t Changes() const;
  int64_t LastInsertRowID() const;
  // True while a transaction is open.
  bool InTransaction() const;
  // Rolls back an open transaction, ignoring the interruption; nothing when none is open.
  void Rollback();

  // Makes every statement started later fail with why, until ClearInterrupt, and with
  // statement set the one running now too. Safe from any thread while the connection is
  // open.
  void Interrupt(base::Error why, bool statement = true);
  void ClearInterrupt();
  // The interruption's error, or success.
  base::Error Interrupted() const;

 private:
  friend class Stmt;
  explicit Conn(sqlite3* db) : db_(db) {}
  // The error of a failed statement: the interruption when there is one, else SQLite's.
  base::Error StepError(int rc) const;

  // SQLite's progress callback: stops the running statement once an interruption asks so.
  static int progress(void* conn);

  sqlite3* db_;
  std::unordered_map<const char*, sqlite3_stmt*> stmts_;
  std::atomic<bool> interrupted_{false};
  // An interruption that stops the running statement too, for the progress callback:
  // sqlite3_interrupt alone is lost when it comes before the statement's first step (SQLite
  // clears it as a statement starts on an otherwise idle connection).
  std::atomic<bool> stopRunning_{false};
  bool rollingBack_ = false;  // on the connection's thread: the roll-back is not stopped
  mutable base::Mutex interruptMu_;
  base::Error interruptErr_ GUARDED_BY(interruptMu_);
};

}  // namespace zuv::store::sqlite
