// Commits gathered into one write of the log must be in the file by the time any other
// connection can see them, through this VFS or without it, also for transactions larger than
// what is gathered and for those whose pages spill into the log before they commit.

#include "zuv/store/sqlite/wal_writes.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "zuv/store/sqlite/conn.h"
#include "zuv/store/sqlite/test_util.h"

namespace zuv::store::sqlite {
namespace {

int64_t count(Conn& c, const char* sql) {
  auto st = c.Prepare(sql);
  EXPECT_TRUE(st.has_value());
  if (!st) return -1;
  auto row = st->Step();
  EXPECT_TRUE(row.has_value() && *row);
  return st->Int(0);
}

std::unique_ptr<Conn> open(const std::string& path, const char* vfs) {
  auto c = Conn::Open("file:" + path, vfs);
  EXPECT_TRUE(c.has_value());
  if (!c) return nullptr;
  EXPECT_FALSE(
      (*c)->Exec("PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; "
                 "PRAGMA synchronous = NORMAL;"));
  return std::move(*c);
}

TEST(WalWritesTest, EveryCommitIsInTheFileWhenOthersCanSeeIt) {
  testutil::TempDir dir;
  std::string path = dir.File("w.db");
  auto w = open(path, WalWritesVFS());
  ASSERT_TRUE(w);
  // A small cache makes the large transactions spill pages into the log before they commit.
  ASSERT_FALSE(
      w->Exec("PRAGMA cache_size = 20; PRAGMA wal_autocheckpoint = 0; "
              "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB, w TEXT UNIQUE);"));
  auto through = open(path, WalWritesVFS());
  auto plain = open(path, nullptr);  // sees only what reached the file
  ASSERT_TRUE(through && plain);

  struct {
    const char* name;
    int rows;
    int bytes;  // per row
  } cases[] = {
      {"one row", 1, 10},
      {"a few pages", 6, 3000},
      {"more than one gathered write", 40, 12000},
      {"a transaction that spills", 400, 4000},
  };
  int64_t rows = 0;
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_FALSE(w->Exec("BEGIN"));
      auto ins = w->Prepare("INSERT INTO t (v, w) VALUES (randomblob(?1), hex(randomblob(16)))");
      ASSERT_TRUE(ins.has_value());
      for (int i = 0; i < c.rows; ++i) {
        ins->Bind(1, c.bytes);
        base::Error err = ins->Exec();
        ASSERT_FALSE(err) << err.Text();
        ins->Bind(1, c.bytes);  // Exec leaves the statement for another run
      }
      ASSERT_FALSE(w->Exec("COMMIT"));
      rows += c.rows;
      EXPECT_EQ(count(*through, "SELECT count(*) FROM t"), rows);
      EXPECT_EQ(count(*plain, "SELECT count(*) FROM t"), rows);
    }
    // A restarted log is written from its start again.
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(w->Handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                        nullptr),
              SQLITE_OK);
  }
  // A rolled-back transaction that spilled leaves nothing behind.
  ASSERT_FALSE(
      w->Exec("BEGIN; INSERT INTO t (v, w) SELECT randomblob(4000), hex(randomblob(16)) "
              "FROM t LIMIT 300; ROLLBACK;"));
  EXPECT_EQ(count(*plain, "SELECT count(*) FROM t"), rows);
  EXPECT_EQ(count(*plain, "SELECT count(DISTINCT w) FROM t"), rows);
  auto check = plain->Prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.has_value());
  ASSERT_TRUE(check->Step().value_or(false));
  EXPECT_EQ(check->Text(0), "ok");
}

TEST(WalWritesTest, CommitsOutliveTheProcessThatMadeThem) {
  // A process that dies right after its commits, without closing anything: each commit is
  // in the file, and the next process recovers them from the log.
  testutil::TempDir dir;
  std::string path = dir.File("c.db");
  constexpr int kCommits = 50;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto c = Conn::Open("file:" + path, WalWritesVFS());
    bool ok = c && !(*c)->Exec(
                       "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                       "PRAGMA wal_autocheckpoint = 0; CREATE TABLE t (v BLOB);");
    for (int i = 0; ok && i < kCommits; ++i) {
      ok = !(*c)->Exec("INSERT INTO t VALUES (randomblob(5000))");
    }
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto plain = open(path, nullptr);
  ASSERT_TRUE(plain);
  EXPECT_EQ(count(*plain, "SELECT count(*) FROM t"), kCommits);
}

TEST(WalWritesTest, ReadersRunBesideAnOpenWrite) {
  // Readers go on beside a write that is still open, and see only what was committed.
  testutil::TempDir dir;
  std::string path = dir.File("r.db");
  auto w = open(path, WalWritesVFS());
  auto r = open(path, WalWritesVFS());
  ASSERT_TRUE(w && r);
  ASSERT_FALSE(w->Exec("CREATE TABLE t (k INTEGER PRIMARY KEY); INSERT INTO t VALUES (1);"));
  ASSERT_FALSE(w->Exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (2);"));
  EXPECT_EQ(count(*r, "SELECT count(*) FROM t"), 1);        // the last commit, at once
  ASSERT_FALSE(r->Exec("BEGIN; SELECT count(*) FROM t;"));  // a read that stays open
  ASSERT_FALSE(w->Exec("COMMIT"));
  EXPECT_EQ(count(*r, "SELECT count(*) FROM t"), 1);  // its snapshot holds
  ASSERT_FALSE(r->Exec("COMMIT"));
  EXPECT_EQ(count(*r, "SELECT count(*) FROM t"), 2);
}

}  // namespace
}  // namespace zuv::store::sqlite
