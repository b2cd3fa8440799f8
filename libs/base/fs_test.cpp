#include "libs/base/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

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
  EXPECT_EQ(ReadFile(p).value(), "two");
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
  EXPECT_EQ(ReadFile(p).value(), "mine");
}

TEST(WriteFileAtomicTest, MissingFolderIsAnError) {
  qor::testing::TempDir dir;
  EXPECT_TRUE(WriteFileAtomic(dir.Sub("no/such/f"), "x", 0600));
  EXPECT_TRUE(ReadFile(dir.Sub("missing")).err);
}

TEST(AtomicWriteTempTest, NamesOfTemporaryFiles) {
  struct Case {
    const char* name;
    bool ours;
  };
  for (const auto& c : {Case{".updater_state.json.tmp-Ab3x9Z", true}, Case{".driver.ini.tmp-000000", true},
                        Case{".x.tmp-abcdef", true}, Case{"updater_state.json.tmp-Ab3x9Z", false},
                        Case{".updater_state.json.tmp-Ab3x9", false}, Case{".updater_state.json.tmp-Ab3x9Zq", false},
                        Case{".updater_state.json.tmp-Ab3x9_", false}, Case{".updater_state.json.tmp-", false},
                        Case{"..tmp-abcdef", false}, Case{"...tmp-abcdef", false}, Case{".tmp-abcdef", false},
                        Case{".f.old-abcdef", false}, Case{"updater_state.json", false}}) {
    EXPECT_EQ(IsAtomicWriteTemp(c.name), c.ours) << c.name;
  }
}

// What a kill during WriteFileAtomic leaves, beside what must stay: files of
// other names, other kinds, a write in flight (locked) and a fresh file.
TEST(RemoveStaleTempFilesTest, RemovesOnlyLeftoversOfAtomicWrites) {
  qor::testing::TempDir dir;
  auto make = [&](const std::string& name, std::chrono::seconds age) {
    const std::string p = dir.Sub(name);
    EXPECT_FALSE(WriteFileAtomic(p, "x", 0600));
    const auto when = std::chrono::system_clock::now() - age;
    const timeval tv = {static_cast<time_t>(std::chrono::system_clock::to_time_t(when)), 0};
    const timeval times[2] = {tv, tv};
    EXPECT_EQ(::utimes(p.c_str(), times), 0);
    return p;
  };
  const auto old = std::chrono::hours(1);
  make(".updater_state.json.tmp-AbC123", old);
  make(".device_private_key.pem.tmp-zz9ZZ9", old);
  make(".driver.ini.tmp-q1w2e3", old);
  make("updater_state.json", old);
  make(".updater_state.json.tmp-short", old);
  make("notes.tmp-abcdef", old);
  make(".updater_state.json.tmp-F7resh", std::chrono::seconds(0));
  const std::string inFlight = make(".updater_state.json.tmp-L0cked", old);
  ASSERT_EQ(::mkdir(dir.Sub(".folder.json.tmp-abcdef").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.Sub("updater_state.json").c_str(), dir.Sub(".link.json.tmp-abcdef").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.Sub("sub").c_str(), 0700), 0);
  make("sub/.x.json.tmp-abcdef", old);

  // Another process writing: its file stays locked until it is done.
  const int writer = ::open(inFlight.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);

  auto sweep = RemoveStaleTempFiles(dir.path(), std::chrono::seconds(10));
  ::close(writer);
  EXPECT_TRUE(sweep.Failures.empty()) << sweep.Failures.front().Text();
  std::sort(sweep.Removed.begin(), sweep.Removed.end());
  EXPECT_EQ(sweep.Removed, (std::vector<std::string>{dir.Sub(".device_private_key.pem.tmp-zz9ZZ9"),
                                                      dir.Sub(".driver.ini.tmp-q1w2e3"),
                                                      dir.Sub(".updater_state.json.tmp-AbC123")}));
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".folder.json.tmp-abcdef", ".link.json.tmp-abcdef",
                                            ".updater_state.json.tmp-F7resh", ".updater_state.json.tmp-L0cked",
                                            ".updater_state.json.tmp-short", "notes.tmp-abcdef", "sub",
                                            "updater_state.json"}));
  EXPECT_TRUE(ReadFile(dir.Sub("sub/.x.json.tmp-abcdef")).err.Ok());

  // Once the writer is gone its leftover goes too.
  sweep = RemoveStaleTempFiles(dir.path(), std::chrono::seconds(10));
  EXPECT_EQ(sweep.Removed, std::vector<std::string>{inFlight});

  EXPECT_EQ(RemoveStaleTempFiles(dir.Sub("missing"), std::chrono::seconds(10)).Failures.size(), 1u);
}

TEST(KeepUnreadableTest, MovesAsideUnderTheFirstFreeName) {
  qor::testing::TempDir dir;
  const std::string p = dir.Sub("state.json");
  for (const char* content : {"one", "two", "three"}) {
    ASSERT_FALSE(WriteFileAtomic(p, content, 0600));
    auto [aside, err] = KeepUnreadable(p);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(ReadFile(aside).value(), content);
  }
  EXPECT_EQ(ReadFile(p + ".unreadable").value(), "one");
  EXPECT_EQ(ReadFile(p + ".unreadable-1").value(), "two");
  EXPECT_EQ(ReadFile(p + ".unreadable-2").value(), "three");
  EXPECT_TRUE(ReadFile(p).err);
  // Mode kept: a key kept aside stays the owner's.
  struct stat st{};
  ASSERT_EQ(::stat((p + ".unreadable").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(KeepUnreadable(dir.Sub("missing")).err);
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
