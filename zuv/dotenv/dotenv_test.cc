/*
 * Checks the line grammar through tables of input and expected output, then the file operations on
 * real files. Parse and Set are pure and need no setup. The file tests share a fixture that gives
 * each test an empty folder of its own, so that counting the folder's entries shows whether Save
 * left a temporary file behind.
 */
#include "zuv/dotenv/dotenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/oserror.h"

namespace zuv::dotenv {
namespace {

namespace fs = std::filesystem;

// Covers what is accepted and what is passed over. "ZUV_=1" has an empty rest of the name and is
// valid; "export  ZUV_X=1" has two blanks and is skipped without an error.
TEST(Parse, Assignments) {
  struct Case {
    std::string content;
    Values want;
  } cases[] = {
      {"", {}},
      {"FOO=1", {}},
      {"ZUV_X=1\nZUV_X=2\n", {{"ZUV_X", "2"}}},
      {"  export ZUV_X = 'a b'\n", {{"ZUV_X", "a b"}}},
      {"\texport\tZUV_X=1\r\nZUV_Y=\"q\"\r\n", {{"ZUV_X", "1"}, {"ZUV_Y", "q"}}},
      {"ZUV_X=''\nZUV_=1\n", {{"ZUV_X", ""}, {"ZUV_", "1"}}},
      {"# ZUV_X=1\nFOO=bar\nzuv_x=1\nexport  ZUV_X=1\nexportZUV_Y=1\n", {}},
      {"ZUV_X=a # note\n", {{"ZUV_X", "a # note"}}},
      {"ZUV_X=\"a\\nb $HOME 'c'\"\n", {{"ZUV_X", "a\\nb $HOME 'c'"}}},
      {"ZUV_X=a=b\n", {{"ZUV_X", "a=b"}}},
      {"\xEF\xBB\xBFZUV_X=1\r", {{"ZUV_X", "1"}}},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.content);
    ASSERT_TRUE(got) << c.content << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.content;
  }
}

TEST(Parse, BadLinesNameTheirNumber) {
  struct Case {
    std::string content;
    int line;
  } cases[] = {
      {"# c\nZUV_X\n", 2}, {"ZUV_X-Y=1\n", 1},  {"ZUV_X='abc\n", 1},
      {"ZUV_X='\n", 1},    {"ZUV_X=\"a'\n", 1}, {"\xEF\xBB\xBF\n\nZUV_ X=1\n", 3},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.content);
    ASSERT_FALSE(got) << c.content;
    const auto* pe = base::As<ParseError>(got.error());
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->Line, c.line) << c.content;
    EXPECT_EQ(got.error().Text(), "line " + std::to_string(c.line) + ": want NAME=value");
  }
}

// The appended line takes its ending from the first line, not the last: "A=1\nB=2\r\n" gets "\n".
// Content with a lone CR at its end gets just the LF that completes it.
TEST(Set, RewritesTheLastAssignmentOrAppends) {
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {"", "ZUV_API_KEY=k\n"},
      {"FOO=1", "FOO=1\nZUV_API_KEY=k\n"},
      {"\xEF\xBB\xBF", "\xEF\xBB\xBFZUV_API_KEY=k\n"},
      {"A=1\r\nB=2\r\n", "A=1\r\nB=2\r\nZUV_API_KEY=k\r\n"},
      {"A=1\r\nB=2", "A=1\r\nB=2\r\nZUV_API_KEY=k\r\n"},
      {"A=1\nB=2\r\n", "A=1\nB=2\r\nZUV_API_KEY=k\n"},
      {"A=1\r\nZUV_B=2\r", "A=1\r\nZUV_B=2\r\nZUV_API_KEY=k\r\n"},
      {"ZUV_API_KEY=old\r\nX=1\r\n", "ZUV_API_KEY=k\r\nX=1\r\n"},
      {"ZUV_API_KEY=a\nZUV_API_KEY=b\n", "ZUV_API_KEY=a\nZUV_API_KEY=k\n"},
      {"  export ZUV_API_KEY = 'a b' \n# end", "  export ZUV_API_KEY=k\n# end"},
      // A line whose name does not cut is never rewritten.
      {"ZUV_API_KEY\n", "ZUV_API_KEY\nZUV_API_KEY=k\n"},
      {"ZUV_API_KEYS=1\n", "ZUV_API_KEYS=1\nZUV_API_KEY=k\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Set(c.content, "ZUV_API_KEY", "k"), c.want) << c.content;
  }
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes that run at the same time apart; the removal
    // clears what an earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() /
           ("dotenv-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content, mode_t mode) {
    std::string p = (dir_ / name).string();
    // The stream is a temporary, so it is flushed and closed before chmod runs. Binary mode keeps
    // CR and LF as given, and chmod, unlike creation, is not subject to the umask.
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  size_t entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  fs::path dir_;
};

TEST_F(Files, LoadReportsModeAndMissingFiles) {
  auto missing = Load((dir_ / "nope").string());
  EXPECT_FALSE(missing.Err);
  EXPECT_FALSE(missing.Found);

  std::string p = write(".env", "ZUV_A=1\n", 0640);
  auto got = Load(p);
  ASSERT_FALSE(got.Err) << got.Err.Text();
  EXPECT_TRUE(got.Found);
  EXPECT_EQ(got.Mode, 0640u);
  EXPECT_EQ(got.Vars, (Values{{"ZUV_A", "1"}}));

  // The parse error comes without the path in front, and Found stays true because the file itself
  // was read.
  std::string bad = write("bad", "ZUV_A=1\nZUV_B\n", 0600);
  got = Load(bad);
  EXPECT_TRUE(got.Found);
  EXPECT_EQ(got.Err.Text(), "line 2: want NAME=value");

  // A folder can be opened for reading; the failure comes from the read that follows, and its path
  // is named once.
  got = Load(dir_.string());
  EXPECT_EQ(got.Err.Text(), dir_.string() + ": is a directory");
}

TEST_F(Files, SizeLimit) {
  std::string line = "ZUV_A=1\n";
  // Leaves room for one newline and the 8 bytes of line, so the file is exactly kMaxSize long and
  // its assignment sits in the very last bytes.
  std::string exact(kMaxSize - line.size() - 1, '#');
  exact += "\n" + line;
  std::string atLimit = write("at", exact, 0600);
  auto got = Load(atLimit);
  ASSERT_FALSE(got.Err) << got.Err.Text();
  EXPECT_EQ(got.Vars.at("ZUV_A"), "1");
  EXPECT_FALSE(Save(atLimit, "ZUV_B", "2")) << "a file at the limit is still edited";

  std::string over = write("over", std::string(kMaxSize + 1, '#'), 0600);
  got = Load(over);
  EXPECT_EQ(got.Err.Text(), over + ": larger than 1 MiB");
  base::Error err = Save(over, "ZUV_B", "2");
  EXPECT_EQ(err.Text(), over + ": larger than 1 MiB");
  EXPECT_EQ(slurp(over).size(), kMaxSize + 1);
  // The two entries are the files "at" and "over".
  EXPECT_EQ(entries(), 2u);  // no temporary file left
}

TEST_F(Files, SaveThroughALinkKeepsModeAndMark) {
  std::string target = write("real.env", "\xEF\xBB\xBF# keys\r\nZUV_API_KEY=old\r\n", 0640);
  std::string link = (dir_ / ".env").string();
  fs::create_symlink(target, link);

  ASSERT_FALSE(Save(link, "ZUV_API_KEY", "new"));
  // The link must survive: a rename onto the unresolved path would have put a plain file in its
  // place.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(target), "\xEF\xBB\xBF# keys\r\nZUV_API_KEY=new\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Just the target and the link.
  EXPECT_EQ(entries(), 2u);
  EXPECT_EQ(Load(link).Vars.at("ZUV_API_KEY"), "new");
}

TEST_F(Files, SaveNeverCreatesTheFile) {
  std::string p = (dir_ / ".env").string();
  base::Error err = Save(p, "ZUV_API_KEY", "k");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrNotExist));
  EXPECT_EQ(err.Text(), p + ": no such file or directory");
  EXPECT_EQ(entries(), 0u);
}

TEST_F(Files, FailedSaveLeavesTheFileAndNoTemporary) {
  // Root ignores folder permissions, so the save would succeed and the test would prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
  std::string p = write(".env", "ZUV_A=1\n", 0600);
  // Read and search rights still let Save resolve and read the file; creating the temporary file
  // beside it is what fails.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  base::Error err = Save(p, "ZUV_A", "2");
  // Restored before the first ASSERT, which may leave the test, because TearDown cannot empty a
  // read-only folder.
  fs::permissions(dir_, fs::perms::owner_all);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrPermission)) << err.Text();
  EXPECT_EQ(slurp(p), "ZUV_A=1\n");
  EXPECT_EQ(entries(), 1u);
}

}  // namespace
}  // namespace zuv::dotenv
