#include "libs/base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "libs/base/test_support.h"

namespace qor::fs {
namespace {

TEST(PathTest, JoinAndClean) {
  struct Case {
    std::vector<std::string> parts;
    std::string want;
  } cases[] = {
      {{"a", "b"}, "a/b"},
      {{"", "b"}, "b"},
      {{"a", ""}, "a"},
      {{"", ""}, ""},
      {{"/base", "/etc/x"}, "/base/etc/x"},  // a name beginning with "/" stays under the base
      {{"/base", "../x"}, "/x"},
      {{"a//b/", "./c"}, "a/b/c"},
      {{"a", ".."}, "."},
      {{"..", "a"}, "../a"},
      {{"/", ".."}, "/"},
      {{"/a/b", "../../.."}, "/"},
      {{"lib", "qorproc"}, "lib/qorproc"},
      {{"/home/u/.local/share/app", "lib", "fsv"}, "/home/u/.local/share/app/lib/fsv"},
  };
  for (const auto& c : cases) EXPECT_EQ(Join(c.parts), c.want) << ::testing::PrintToString(c.parts);
  EXPECT_EQ(Clean(""), ".");
  EXPECT_EQ(Clean("//a///b//"), "/a/b");
  EXPECT_TRUE(IsAbs("/x"));
  EXPECT_FALSE(IsAbs("x/y"));
  EXPECT_EQ(Dir("/a/b/c"), "/a/b");
  EXPECT_EQ(Dir("c"), ".");
  EXPECT_EQ(Base("/a/b/c"), "c");
  EXPECT_EQ(Base("/a/b/"), "b");
}

TEST(WriteFileAtomicTest, CreatesWithModeAndReplaces) {
  qor::testing::TempDir dir;
  std::string p = dir.Sub("f.json");
  ASSERT_FALSE(WriteFileAtomic(p, "one", 0600));
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_FALSE(WriteFileAtomic(p, "two", 0600));
  EXPECT_EQ(ReadFile(p).value, "two");
  // No temporary file is left behind.
  int count = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++count;
  }
  EXPECT_EQ(count, 1);
}

TEST(WriteFileAtomicTest, NoReplaceKeepsExistingFile) {
  qor::testing::TempDir dir;
  std::string p = dir.Sub("driver.ini");
  ASSERT_FALSE(WriteFileAtomic(p, "mine", 0600, true));
  Error err = WriteFileAtomic(p, "other", 0600, true);
  EXPECT_TRUE(err);
  EXPECT_EQ(ReadFile(p).value, "mine");
}

TEST(WriteFileAtomicTest, MissingFolderIsAnError) {
  qor::testing::TempDir dir;
  EXPECT_TRUE(WriteFileAtomic(dir.Sub("no/such/f"), "x", 0600));
  EXPECT_TRUE(ReadFile(dir.Sub("missing")).err);
}

// Files that someone else placed where a regular file is expected: none may
// block the reader or make it read without end.
TEST(ReadFileTest, RefusesSpecialAndOversizedFiles) {
  qor::testing::TempDir dir;
  std::string fifo = dir.Sub("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string big = dir.Sub("big");
  ASSERT_FALSE(WriteFileAtomic(big, std::string(101, 'x'), 0600));
  struct Case {
    std::string path;
    size_t max;
    std::string want;  // error text, "" for success
  } cases[] = {
      {fifo, 1000, "read " + fifo + ": not a regular file"},
      {"/dev/zero", 1000, "read /dev/zero: not a regular file"},
      {dir.path(), 1000, "read " + dir.path() + ": not a regular file"},
      {big, 100, "read " + big + ": file too large (more than 100 bytes)"},
      {big, 101, ""},
      {"/proc/self/status", 1 << 20, ""},  // a kernel file: fstat says 0 bytes
      {"/proc/self/status", 10, "read /proc/self/status: file too large (more than 10 bytes)"},
  };
  for (const auto& c : cases) {
    auto [text, err] = ReadFile(c.path, c.max);
    EXPECT_EQ(err.Text(), c.want) << c.path;
    if (c.want.empty()) {
      EXPECT_FALSE(text.empty()) << c.path;
    }
  }
}

TEST(MkdirAllTest, CreatesParents) {
  qor::testing::TempDir dir;
  std::string p = dir.Sub("a/b/c");
  ASSERT_FALSE(MkdirAll(p, 0755));
  EXPECT_TRUE(std::filesystem::is_directory(p));
  EXPECT_FALSE(MkdirAll(p, 0755));
  ASSERT_FALSE(RemoveAll(dir.Sub("a")));
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("a")));
}

}  // namespace
}  // namespace qor::fs
