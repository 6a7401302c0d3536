// The log must start again from its beginning while a writer keeps committing: the thread's
// checkpoints alone never reach the end of a log that grows while they copy and sync.

#include "zuv/store/sqlite/checkpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "zuv/store/sqlite/conn.h"
#include "zuv/store/sqlite/test_util.h"
#include "zuv/store/sqlite/wal_writes.h"

namespace zuv::store::sqlite {
namespace {

base::Result<std::unique_ptr<Conn>> open(const std::string& path) {
  auto c = Conn::Open("file:" + path, WalWritesVFS());
  if (!c) return c;
  if (base::Error err = (*c)->Exec(
          "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;")) {
    return base::Unexpected(err);
  }
  return c;
}

TEST(CheckpointerTest, TheLogStaysSmallUnderCommitsThatNeverPause) {
  testutil::TempDir dir;
  std::string path = dir.File("c.db");
  auto w = open(path);
  ASSERT_TRUE(w.has_value());
  ASSERT_FALSE((*w)->Exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)"));
  constexpr int kPages = 64;
  Checkpointer ckpt(
      **w, [path] { return open(path); }, nullptr, kPages);

  auto insert = (*w)->Prepare("INSERT INTO t (v) VALUES (zeroblob(3000))");
  ASSERT_TRUE(insert.has_value());
  uintmax_t most = 0;
  constexpr int kCommits = 12000;  // about two pages each: some 24,000 pages through the log
  for (int i = 0; i < kCommits; ++i) {
    ASSERT_FALSE(insert->Exec());
    if (i % 20 == 0) most = std::max(most, std::filesystem::file_size(path + "-wal"));
  }
  ASSERT_FALSE(ckpt.Close());
  // The thread's mark, what the writer adds while the thread copies and syncs (here the
  // writer is the quicker), and the tail the writer copies itself, with room to spare for a
  // slow sync (25 MB seen on a loaded machine); the log that never starts again holds every
  // page (100 MB or more here).
  constexpr uintmax_t kFrame = 4096 + 24;
  EXPECT_LE(most, (kPages + Checkpointer::kTail) * 32 * kFrame) << "the log kept growing";
  EXPECT_GT(std::filesystem::file_size(path), uintmax_t{kCommits} * 3000)
      << "the rows reached the database file";
}

}  // namespace
}  // namespace zuv::store::sqlite
