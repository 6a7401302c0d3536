/*
 * Opens, closes and health-checks the SQLite store, and holds the helpers that map database
 * failures to the store's errors. Opening prepares one connection on the calling thread (set up,
 * filled from a template when in memory, migrated, attached to the tables) and then hands that
 * same connection to the writer pool. The WriteState is shared: the writer pool's failure callback
 * sets it, the checkpointer's callback and a successful write probe clear it, and a ping reads it.
 * Closing drops the in-memory tables first and closes the writer last.
 */
#include "zuv/store/sqlite/db.h"

#include <sqlite3.h>

#include <exception>
#include <thread>

#include "base/numcpu.h"
#include "zuv/store/sqlite/call.h"
#include "zuv/store/sqlite/checkpoint.h"
#include "zuv/store/sqlite/conn.h"
#include "zuv/store/sqlite/internal.h"
#include "zuv/store/sqlite/migrate.h"
#include "zuv/store/sqlite/pool.h"
#include "zuv/store/sqlite/tables.h"
#include "zuv/store/sqlite/wal_writes.h"
#include "zuv/store/sqlite/writes.h"

namespace zuv::store::sqlite {

namespace internal {

// A recognised failure is replaced by the store's sentinel, in both the text and the chain; other
// errors keep their own. foreignKey is the caller's sentinel for a missing parent row: with one, a
// binding to an unknown upstream reads "sqlite: put binding: store: upstream does not exist";
// without one, SQLite's own message stays.
base::Error wrap(std::string_view op, const base::Error& err, const base::Error& foreignKey) {
  if (!err) return {};
  std::string prefix = "sqlite: " + std::string(op) + ": ";
  if (base::Is(err, queries::ErrNoRows)) {
    return base::Error::Wrap(prefix + ErrNotFound.Text(), {ErrNotFound});
  }
  // The cases are extended result codes, so the plain SQLITE_CONSTRAINT would match none of them.
  switch (SqliteCode(err)) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      return base::Error::Wrap(prefix + ErrConflict.Text(), {ErrConflict});
    case SQLITE_CONSTRAINT_FOREIGNKEY:
      if (foreignKey) return base::Error::Wrap(prefix + foreignKey.Text(), {foreignKey});
      break;
  }
  return base::Error::Wrap(prefix + err.Text(), {err});
}

base::Error invalid(std::string_view op, std::string_view what) {
  return base::Error::Wrap(
      "sqlite: " + std::string(op) + ": " + std::string(what) + ": " + ErrInvalidValue.Text(),
      {ErrInvalidValue});
}

// Turns a count of changed rows into an error: 0 becomes ErrNoRows, which wrap() then reports as
// ErrNotFound. A count above 1 passes.
base::Error oneRow(const base::Result<int64_t>& n) {
  if (!n) return n.error();
  if (*n == 0) return queries::ErrNoRows;
  return {};
}

// Call it only inside a catch handler: it rethrows the current exception to learn its type, and
// with none active the rethrow ends the process.
base::Error exceptionError(std::string_view op) {
  std::string prefix = "sqlite: " + std::string(op) + ": exception";
  try {
    throw;
  } catch (const std::exception& e) {
    return base::Error::New(prefix + ": " + e.what());
  } catch (...) {
    return base::Error::New(prefix);
  }
}

int64_t toUnix(model::Time t) {
  // Rounds down, also before 1970: half a second before the epoch gives -1, where a plain cast
  // would give 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

model::Time fromUnix(int64_t s) { return model::Time(std::chrono::seconds(s)); }

}  // namespace internal

namespace {

using internal::call;
using internal::wrap;

constexpr int kBusyTimeoutMS = 5000;

// The file name as a URI path: "%", "?" and "#" are escaped, nothing else changes.
std::string fileURI(std::string_view path) {
  // In a URI "?" starts the parameters, "#" the fragment and "%" an escape, so "a%b?c#d.db"
  // becomes "file:a%25b%3fc%23d.db" and SQLite decodes it back to the real name.
  std::string uri = "file:";
  for (char c : path) {
    switch (c) {
      case '%':
        uri += "%25";
        break;
      case '?':
        uri += "%3f";
        break;
      case '#':
        uri += "%23";
        break;
      default:
        uri += c;
    }
  }
  return uri;
}

// Opens a connection and sets it up: the busy timeout first, so that switching to WAL waits
// for a lock held elsewhere instead of failing.
base::Result<std::unique_ptr<Conn>> openConn(const std::string& uri, bool file) {
  auto c = Conn::Open(uri, file ? WalWritesVFS() : nullptr);
  if (!c) return c;
  sqlite3_busy_timeout((*c)->Handle(), kBusyTimeoutMS);
  // Foreign key enforcement belongs to the connection, not the file, so readers and writer each
  // set it. With WAL, synchronous = NORMAL skips the sync at each commit: a power cut may lose the
  // latest commits but leaves the database consistent.
  const char* pragmas = file ? "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = 1; "
                               "PRAGMA synchronous = NORMAL;"
                             : "PRAGMA foreign_keys = 1;";
  if (base::Error err = (*c)->Exec(pragmas)) return base::Unexpected(err);
  return c;
}

// The leading slash makes memdb share the database by name among the process's connections;
// without it each connection would get an empty one of its own.
constexpr char kTemplateURI[] = "file:/zuv-memory-template?vfs=memdb";

// The migrated in-memory template, built once per process; its connection keeps it alive.
const base::Result<std::unique_ptr<Conn>>& memoryTemplate() {
  // Concurrent first callers wait for this one initialisation. A failure is kept as well, so later
  // calls get the same error and nothing is retried.
  static const base::Result<std::unique_ptr<Conn>> tmpl =
      []() -> base::Result<std::unique_ptr<Conn>> {
    auto c = Conn::Open(kTemplateURI);
    if (!c) {
      return base::Unexpected(
          base::Error::Wrap("sqlite: memory template: " + c.error().Text(), {c.error()}));
    }
    if (base::Error err = Migrate(**c)) return base::Unexpected(base::Join({err, (*c)->Close()}));
    return c;
  }();
  return tmpl;
}

// Fills the database of dst with a copy of the template, through the online backup.
base::Error copyTemplate(Conn& dst) {
  const auto& tmpl = memoryTemplate();
  if (!tmpl) return tmpl.error();
  auto fail = [](const base::Error& e) {
    return base::Error::Wrap("sqlite: copy memory template: " + e.Text(), {e});
  };
  // Each copy reads through its own connection to the shared template, so parallel opens do not
  // use the static one together.
  auto src = Conn::Open(kTemplateURI);
  if (!src) return fail(src.error());
  sqlite3_backup* b = sqlite3_backup_init(dst.Handle(), "main", (*src)->Handle(), "main");
  if (b == nullptr) return fail(ErrorFrom(dst.Handle(), sqlite3_extended_errcode(dst.Handle())));
  // -1 copies all pages in one step. Success is SQLITE_DONE; SQLITE_OK would mean that pages
  // remain.
  int rc = sqlite3_backup_step(b, -1);
  base::Error stepErr;
  if (rc != SQLITE_DONE) stepErr = fail(ErrorFrom(dst.Handle(), rc));
  // Needed after a failed step too, since it releases the backup object.
  int frc = sqlite3_backup_finish(b);
  base::Error finishErr;
  if (frc != SQLITE_OK) finishErr = ErrorFrom(dst.Handle(), frc);
  if (stepErr) return base::Join({stepErr, finishErr});
  if (finishErr) return fail(finishErr);
  return {};
}

}  // namespace

DB::DB(Private, std::unique_ptr<Pool> writer, std::unique_ptr<Pool> reader,
       std::unique_ptr<Checkpointer> checkpointer, std::shared_ptr<internal::Tables> tables,
       std::shared_ptr<WriteState> writes, std::shared_ptr<clock::Clock> clk, Pool::Opener open)
    : tables_(std::move(tables)),
      writes_(std::move(writes)),
      writer_(std::move(writer)),
      reader_(std::move(reader)),
      checkpointer_(std::move(checkpointer)),
      clock_(std::move(clk)),
      open_(std::move(open)) {}

DB::~DB() { (void)Close(); }

base::Result<std::shared_ptr<DB>> DB::Open(std::string_view path,
                                           std::shared_ptr<clock::Clock> clk) {
  bool memory = path == ":memory:";
  // The fresh ID keeps stores apart, while the writer and the reader of one store meet in the same
  // database through the same URI.
  std::string uri = memory ? "file:/" + model::NewID() + "?vfs=memdb" : fileURI(path);
  size_t readers = memory ? 1 : ReaderCount(base::NumCPU());

  // The writer's connection is opened here, by the migrations.
  auto w = openConn(uri, !memory);
  if (!w) {
    return base::Unexpected(base::Error::Wrap("sqlite: migrate: " + w.error().Text(), {w.error()}));
  }
  if (memory) {
    if (base::Error err = copyTemplate(**w)) return base::Unexpected(err);
  }
  // A memory database already has the template's schema here; a file gets whatever migrations it
  // still lacks.
  if (base::Error err = Migrate(**w)) {
    return base::Unexpected(base::Join({err, (*w)->Close()}));
  }
  auto tables = std::make_shared<internal::Tables>();
  if (base::Error err = tables->Attach(**w)) {
    err = base::Error::Wrap("sqlite: open: " + err.Text(), {err});
    return base::Unexpected(base::Join({err, (*w)->Close()}));
  }
  // Captures by value, because the pools keep the opener after this function has returned.
  Pool::Opener open = [uri, memory] { return openConn(uri, !memory); };
  // A failed write marks the storage failing; a commit that reached the log clears it.
  auto writes = std::make_shared<WriteState>();
  std::unique_ptr<Checkpointer> checkpointer;
  if (!memory) {
    // Must come before the writer pool takes *w. Moving the pointer leaves the Conn at its
    // address, so a reference to it stays valid.
    checkpointer = std::make_unique<Checkpointer>(**w, open, [writes] { writes->Committed(); });
  }
  // The pool gets the finished connection and no opener. Its callbacks hold their own shared
  // copies of tables and writes, so the moves into the DB below do not affect them.
  auto writer = std::make_unique<Pool>(
      "zuv-db-writer", 1, nullptr, std::move(*w), true, [tables](Conn& db) { tables->Refresh(db); },
      [writes](const base::Error& err) { writes->Failed(err); });
  auto reader = std::make_unique<Pool>("zuv-db-reader", readers, open);
  return std::make_shared<DB>(Private{}, std::move(writer), std::move(reader),
                              std::move(checkpointer), std::move(tables), std::move(writes),
                              std::move(clk), memory ? Pool::Opener() : std::move(open));
}

// Every step runs even if an earlier one failed, and the errors are joined, the writer's first. In
// WAL mode the last connection to close moves the log into the database file and removes it, which
// falls to the writer here. The destructor calls this again after an explicit Close.
base::Error DB::Close() {
  tables_->Drop();  // reads go to the closed readers, and fail as every other call
  base::Error rerr = reader_->Close();
  if (checkpointer_) rerr = base::Join({rerr, checkpointer_->Close()});
  base::Error werr = writer_->Close();
  return base::Join({werr, rerr});
}

model::Time DB::now() const { return internal::fromUnix(clock_->Now().Unix()); }

namespace {

// Rewrites the database header's user version with its own value: one page goes to the log
// at the commit, and nothing changes.
base::Error writeProbe(Conn& db) {
  base::Error err;
  int64_t version = 0;
  {
    auto st = db.Prepare("PRAGMA user_version");
    if (!st) {
      err = st.error();
    } else if (auto row = st->Step(); !row) {
      err = row.error();
    } else if (!*row) {
      err = queries::ErrNoRows;
    } else {
      version = st->Int(0);
    }
  }  // the read has ended before the write begins
  if (!err) err = db.Exec("PRAGMA user_version = " + std::to_string(version));
  if (err) return base::Error::Wrap("sqlite: write probe: " + err.Text(), {err});
  return {};
}

}  // namespace

Awaitable<base::Error> DB::Ping(base::Context ctx) {
  base::Error err = co_await call<base::Error>(*reader_, ctx, "ping", [](Conn& db) -> base::Error {
    auto st = db.Prepare("SELECT 1");
    base::Error err;
    if (!st) {
      err = st.error();
    } else if (auto row = st->Step(); !row) {
      err = row.error();
    } else if (!*row) {
      err = queries::ErrNoRows;
    }
    if (err) return base::Error::Wrap("sqlite: ping: " + err.Text(), {err});
    return {};
  });
  // A failed read is reported at once without trying a write, and while writes are healthy a ping
  // never queues on the writer.
  if (err || !writes_->Failing()) co_return err;
  // Writes failed last. Try one, so that the check sees the storage back also when nothing
  // else writes meanwhile (a gateway taken out of service by this very check).
  (void)co_await call<base::Error>(*writer_, ctx, "ping", [writes = writes_](Conn& db) {
    base::Error err = writeProbe(db);
    if (!err) writes->Committed();
    return err;
  });
  // The probe's own result is dropped because this state decides: a successful probe has just
  // cleared it, and one that never ran, say for an ended context, leaves the earlier failure to be
  // reported.
  if (base::Error failing = writes_->Failing()) {
    co_return base::Error::Wrap("sqlite: ping: writes fail: " + failing.Text(), {failing});
  }
  co_return base::Error();
}

}  // namespace zuv::store::sqlite
