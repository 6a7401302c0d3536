/*
 * Exercises ReadFile on a real temporary directory: a large binary file, a missing file and a
 * directory, which fail at different system calls.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/oserror.h"

namespace base {
namespace {

TEST(ReadFileTest, WholeFileOrThePathErrorOfTheFailedCall) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zuv-file-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real name only after this call.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::filesystem::path dir = tmpl;
  // Larger than one read, with a NUL inside.
  std::string big(200000, 'x');
  // Offset 70000 lies past the first 65536-byte read.
  big[70000] = '\0';
  std::ofstream(dir / "big", std::ios::binary) << big;

  auto got = ReadFile((dir / "big").string());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, big);

  auto missing = ReadFile((dir / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "open " + (dir / "none").string() + ": no such file or directory");
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  auto pe = As<PathError>(missing.error());
  ASSERT_TRUE(pe);
  EXPECT_EQ(pe->Op, "open");

  // A directory can be opened read-only, so the failure comes from read and not from open.
  auto folder = ReadFile(dir.string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Text(), "read " + dir.string() + ": is a directory");

  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace base
