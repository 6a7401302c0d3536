/*
 * Brings a database up to date by running SQL files in name order. The names of applied files are
 * kept in schema_migrations, and a file commits together with its own record, so a failure leaves
 * the earlier files in place and the next call takes up the unrecorded ones.
 */
#include "zuv/store/sqlite/migrate.h"

#include <algorithm>
#include <string>
#include <vector>

namespace zuv::store::sqlite {
namespace {

constexpr char kCreateMigrations[] =
    "CREATE TABLE IF NOT EXISTS schema_migrations (name TEXT PRIMARY KEY)";
constexpr char kCountMigration[] = "SELECT COUNT(*) FROM schema_migrations WHERE name = ?";
constexpr char kRecordMigration[] = "INSERT INTO schema_migrations (name) VALUES (?)";

// Applies one file unless it is recorded; errors come back unchanged.
base::Error applyMigration(Conn& db, const base::EmbeddedFile& file) {
  if (base::Error err = db.Exec("BEGIN")) return err;
  struct Rollback {
    Conn& db;
    ~Rollback() { db.Rollback(); }  // nothing once committed
  } rollback{db};

  std::string_view name = file.name;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);

  int64_t count = 0;
  {
    // The block ends st, which still stands on its row, before the file runs: SQLite refuses to
    // drop a table while a read is unfinished.
    auto st = db.Prepare(kCountMigration);
    if (!st) return st.error();
    st->Bind(1, name);
    auto row = st->Step();
    if (!row) return row.error();
    if (*row) count = st->Int(0);
  }
  // Already recorded: returning ends the open transaction through the destructor of rollback, with
  // nothing written in it.
  if (count > 0) return {};

  if (base::Error err = db.Exec(file.data)) return err;
  {
    auto st = db.Prepare(kRecordMigration);
    if (!st) return st.error();
    st->Bind(1, name);
    if (base::Error err = st->Exec()) return err;
  }
  return db.Exec("COMMIT");
}

}  // namespace

base::Error Migrate(Conn& db) { return MigrateWith(db, Migrations()); }

base::Error MigrateWith(Conn& db, std::span<const base::EmbeddedFile> files) {
  if (base::Error err = db.Exec(kCreateMigrations)) {
    return base::Error::Wrap("sqlite: migrate: " + err.Text(), {err});
  }
  std::vector<const base::EmbeddedFile*> sorted;
  for (const auto& f : files) {
    std::string_view n = f.name;
    // The slash search starts at 11, the length of the prefix without its NUL, so
    // migrations/old/0001_a.sql is left out.
    if (n.starts_with("migrations/") && n.ends_with(".sql") &&
        n.find('/', sizeof("migrations/") - 1) == std::string_view::npos) {
      sorted.push_back(&f);
    }
  }
  // Names compare as text, so numbers need equal width: 0010 follows 0009, but 10 would come
  // before 9.
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->name < b->name; });
  for (const auto* f : sorted) {
    if (base::Error err = applyMigration(db, *f)) {
      std::string_view name = f->name.substr(sizeof("migrations/") - 1);
      return base::Error::Wrap("sqlite: migrate " + std::string(name) + ": " + err.Text(), {err});
    }
  }
  return {};
}

}  // namespace zuv::store::sqlite
