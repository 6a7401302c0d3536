/*
 * Runs migrations against real database files in temporary directories and compares what SQLite
 * then reports with fixed expectations. The cases cover a new file, a dump with six migrations
 * already recorded, and a run that fails partway and is repeated. Small helpers reduce a query to
 * one string or number, so that a check is a single comparison.
 */
#include "zuv/store/sqlite/migrate.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/embed.h"
#include "zuv/store/sqlite/conn.h"

namespace zuv::store::sqlite {

std::span<const base::EmbeddedFile> TestData();

namespace {

std::string testFile(std::string_view name) {
  const base::EmbeddedFile* f = base::FindEmbedded(TestData(), name);
  EXPECT_NE(f, nullptr) << name;
  return f ? std::string(f->data) : std::string();
}

// Owns a fresh directory and deletes it with its contents. The tests declare it before their
// connections, so the connections are destroyed first and the files are no longer in use when they
// are removed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in the buffer itself, so it needs a mutable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zuv-store-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::unique_ptr<Conn> open(const std::string& path) {
  auto c = Conn::Open("file:" + path);
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return std::move(*c);
}

// What the sqlite3 shell's .schema prints, or the same statements ordered by name.
std::string schema(Conn& db, bool byName = false) {
  std::string out;
  // Rows with NULL sql are the indexes SQLite makes by itself, such as the one behind a TEXT
  // PRIMARY KEY; they have no statement to compare.
  auto st =
      db.Prepare(byName ? "SELECT sql FROM sqlite_schema WHERE sql IS NOT NULL ORDER BY name"
                        : "SELECT sql FROM sqlite_schema WHERE sql IS NOT NULL ORDER BY rowid");
  EXPECT_TRUE(st.has_value());
  while (st->Step().value_or(false)) out += st->Text(0) + ";\n";
  return out;
}

int64_t count(Conn& db, const char* sql) {
  auto st = db.Prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql << ": " << st.error().Text();
  // No real count is -1, so a query that failed cannot pass for an empty table.
  if (!st || !st->Step().value_or(false)) return -1;
  return st->Int(0);
}

std::string text(Conn& db, const char* sql) {
  auto st = db.Prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql << ": " << st.error().Text();
  if (!st || !st->Step().value_or(false)) return "<no row>";
  return st->Text(0);
}

TEST(Migrate, FreshDatabaseMatchesGoldenSchema) {
  TempDir dir;
  auto db = open(dir.File("zuv.db"));
  ASSERT_FALSE(Migrate(*db)) << "first run";
  EXPECT_EQ(schema(*db), testFile("testdata/schema.sql"));
  // 19 is the number of built-in files. A new migration changes it here and in the checks below,
  // and a change of tables also needs a new testdata/schema.sql.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM schema_migrations"), 19);

  // A second run applies nothing and changes nothing.
  ASSERT_FALSE(Migrate(*db));
  EXPECT_EQ(schema(*db), testFile("testdata/schema.sql"));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM schema_migrations"), 19);
}

TEST(Migrate, EarlyDatabaseUpgradesKeepingItsRows) {
  TempDir dir;
  auto db = open(dir.File("zuv.db"));
  ASSERT_FALSE(db->Exec(testFile("testdata/v0006.sql")));
  // The dump brings its own six records, so Migrate has to run just the other 13 of the 19.
  ASSERT_EQ(count(*db, "SELECT COUNT(*) FROM schema_migrations"), 6);

  ASSERT_FALSE(Migrate(*db));
  // The expected schema comes from a database migrated from nothing, so both ways must end in the
  // same tables and indexes.
  auto fresh = open(dir.File("fresh.db"));
  ASSERT_FALSE(Migrate(*fresh));
  EXPECT_EQ(schema(*db, true), schema(*fresh, true));  // a dump lists indexes after the data
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM schema_migrations"), 19);

  struct Case {
    const char* sql;
    std::string want;
  };
  // Joined columns check several values at once. As || yields NULL when one operand is NULL, they
  // also show that the columns are set: digest||| stands for three empty texts after digest, not
  // for NULLs.
  const Case cases[] = {
      {"SELECT mode FROM upstreams WHERE id = 'u1'", "passthrough"},
      {"SELECT mode FROM upstreams WHERE id = 'u2'", "managed"},
      {"SELECT invite_source_cidrs FROM upstreams WHERE id = 'u1'", "10.0.0.0/8,192.0.2.1/32"},
      {"SELECT user_source || kamailio_driver || kamailio_tls || kamailio_use_domain FROM "
       "upstreams "
       "WHERE id = 'u1'",
       "zuvverify1"},
      {"SELECT kamailio_subscriber_table || ',' || kamailio_username_column || ',' || "
       "kamailio_domain_column || ',' || kamailio_password_column || ',' || kamailio_ha1_column "
       "|| ',' || kamailio_domain_table || ',' || kamailio_domain_table_column FROM upstreams "
       "WHERE id = 'u2'",
       "subscriber,username,domain,password,ha1,domain,domain"},
      {"SELECT app_auth || '|' || bearer_issuer || '|' || realm || '|' || managed_registration "
       "FROM upstreams WHERE id = 'u2'",
       "digest|||"},
      {"SELECT call_token || ',' || managed || ',' || call_str || ',' || instance FROM bindings "
       "WHERE key = 'b1'",
       "voiptoken1,1,,"},
      {"SELECT username || ',' || auth_username || ',' || hex(password_enc) FROM users",
       "alice,,5EED"},
      {"SELECT delivery_mode || ',' || managed_refresh_push || ',' || vapid_subject || ',' || "
       "hex(apns_key_enc) FROM apps",
       "always_push,,,C0FFEE"},
      {"SELECT COUNT(*) FROM pragma_table_info('users') WHERE name = 'source'", "0"},
      {"SELECT COUNT(*) FROM pragma_table_info('apps') WHERE name = 'enroll_key_hash'", "0"},
      {"SELECT call_id FROM push_events", "call-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(*db, c.sql), c.want) << c.sql;
}

TEST(Migrate, FailureKeepsEarlierMigrationsAndRetries) {
  TempDir dir;
  auto db = open(dir.File("zuv.db"));
  const base::EmbeddedFile bad[] = {
      {"migrations/0001_a.sql", "CREATE TABLE a (x INTEGER);"},
      {"migrations/0002_b.sql", "CREATE TABLE b (x INTEGER); INSERT INTO nosuch VALUES (1);"},
      {"other/0003_c.sql", "this is not SQL"},
  };
  base::Error err = MigrateWith(*db, bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "sqlite: migrate 0002_b.sql: no such table: nosuch");
  // The SQLite code must stay readable through the wrapping that adds the file name.
  EXPECT_EQ(SqliteCode(err), SQLITE_ERROR);
  EXPECT_EQ(text(*db, "SELECT group_concat(name) FROM schema_migrations"), "0001_a.sql");
  // Table b was created before the INSERT that failed, so its absence shows that the whole file
  // was rolled back.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'b'"), 0);

  // The files are listed backwards to check the sorting, and 0001 is given again: a second CREATE
  // TABLE a would fail, so success shows that its record was honoured.
  const base::EmbeddedFile fixed[] = {
      {"migrations/0002_b.sql", "CREATE TABLE b (x INTEGER);"},
      {"migrations/0001_a.sql", "CREATE TABLE a (x INTEGER);"},  // recorded: not run again
  };
  ASSERT_FALSE(MigrateWith(*db, fixed));
  EXPECT_EQ(text(*db, "SELECT group_concat(name) FROM schema_migrations"), "0001_a.sql,0002_b.sql");
}

}  // namespace
}  // namespace zuv::store::sqlite
