#include "libs/logfile/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>

#include "libs/base/fs.h"
#include "libs/base/test_support.h"

namespace qor::logfile {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using Clock = std::chrono::system_clock;

mode_t Mode(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::string Read(const std::string& path) {
  auto [text, err] = fs::ReadFile(path);
  EXPECT_FALSE(err) << err.Text();
  return text;
}

std::string Gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  EXPECT_NE(gz, nullptr) << path;
  if (!gz) return {};
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

// A clock the test moves by hand, so that backup names and ages are known.
struct FakeClock {
  Clock::time_point now = Clock::from_time_t(1767225600);  // 2026-01-01T00:00:00Z
  std::function<Clock::time_point()> Fn() {
    return [this] { return now; };
  }
};

class RotatingFileTest : public ::testing::Test {
 protected:
  RotatingFileOptions Options(std::int64_t maxBytes, int backups = 0, int ageDays = 0, bool compress = false) {
    RotatingFileOptions o;
    o.Path = tmp.Sub("logs/driver.log");
    o.MaxBytes = maxBytes;
    o.MaxBackups = backups;
    o.MaxAgeDays = ageDays;
    o.Compress = compress;
    o.Now = clock.Fn();
    o.Warn = [this](std::string_view text) { warnings.emplace_back(text); };
    return o;
  }

  testing::TempDir tmp;
  FakeClock clock;
  // What the file said about lost lines, without the time stamps.
  std::vector<std::string> warnings;
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const auto& w : warnings) out.push_back(w.substr(std::min(w.size(), log::Timestamp().size())));
    return out;
  }
};

TEST_F(RotatingFileTest, RotatesBeforeALineWouldPassTheLimitAndLosesNothing) {
  RotatingFile f(Options(10));
  f.Write("12345\n");   // 6
  f.Write("abcd\n");    // 11 would pass 10: rotate first
  clock.now += milliseconds(5);
  f.Write("0123456789abcdef\n");  // longer than the limit: a file of its own
  f.Write("z\n");
  EXPECT_FALSE(f.LastError()) << f.LastError().Text();

  std::vector<std::string> backups = f.Backups();
  ASSERT_EQ(backups.size(), 3u);
  // Newest first; names say when they were rotated (UTC), and two
  // rotations in one millisecond still get names of their own.
  EXPECT_EQ(fs::Base(backups[0]), "driver-20260101T000000.006.log");
  EXPECT_EQ(fs::Base(backups[1]), "driver-20260101T000000.005.log");
  EXPECT_EQ(fs::Base(backups[2]), "driver-20260101T000000.000.log");
  EXPECT_EQ(Read(backups[2]), "12345\n");
  EXPECT_EQ(Read(backups[1]), "abcd\n");
  EXPECT_EQ(Read(backups[0]), "0123456789abcdef\n");
  EXPECT_EQ(Read(tmp.Sub("logs/driver.log")), "z\n");
}

TEST_F(RotatingFileTest, EveryFileIsOwnerOnlyEvenWhenItWasNot) {
  ASSERT_FALSE(fs::MkdirAll(tmp.Sub("logs"), 0700));
  ASSERT_FALSE(fs::WriteFileAtomic(tmp.Sub("logs/driver.log"), "old line\n", 0644));
  ASSERT_EQ(::chmod(tmp.Sub("logs/driver.log").c_str(), 0644), 0);
  {
    RotatingFile f(Options(14, 0, 0, true));
    f.Write("new\n");  // appended to the old content
    EXPECT_EQ(Mode(tmp.Sub("logs/driver.log")), 0600u);
    f.Write("rotates now\n");
    ASSERT_EQ(f.Backups().size(), 1u);
    EXPECT_EQ(Mode(f.Backups()[0]), 0600u);
  }
  EXPECT_EQ(Mode(tmp.Sub("logs/driver.log")), 0600u);
}

TEST_F(RotatingFileTest, CompressedBackupsHoldTheRotatedLines) {
  RotatingFile f(Options(8, 0, 0, true));
  f.Write("first\n");
  f.Write("second\n");
  EXPECT_FALSE(f.LastError()) << f.LastError().Text();
  std::vector<std::string> backups = f.Backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(backups[0].ends_with(".log.gz")) << backups[0];
  EXPECT_EQ(Gunzip(backups[0]), "first\n");
  // The uncompressed copy is gone.
  EXPECT_FALSE(fs::ReadFile(backups[0].substr(0, backups[0].size() - 3)).err.Ok());
}

TEST_F(RotatingFileTest, KeepsOnlyTheNewestBackupsAndNoneTooOld) {
  struct Case {
    const char* name;
    int backups, ageDays;
    int rotations;
    hours stepBetween;
    size_t kept;
  } cases[] = {
      {"count limit", 2, 0, 5, hours(1), 2},
      {"no limits keep all", 0, 0, 4, hours(1), 4},
      {"age limit", 0, 1, 4, hours(20), 2},  // rotated at 0, 20, 40, 60 h: at 60 h only 40 and 60 are younger than a day
      {"both", 1, 1, 4, hours(20), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    RotatingFileOptions o = Options(4, c.backups, c.ageDays);
    o.Path = dir.Sub("driver.log");
    // Another log's backups and unrelated files are never touched.
    ASSERT_FALSE(fs::WriteFileAtomic(dir.Sub("other-20200101T000000.000.log"), "x", 0600));
    ASSERT_FALSE(fs::WriteFileAtomic(dir.Sub("driver-notes.log"), "x", 0600));
    RotatingFile f(o);
    f.Write("aaa\n");
    for (int i = 0; i < c.rotations; ++i) {
      f.Write("bbb\n");  // each line fills the file: every write rotates
      clock.now += c.stepBetween;
    }
    EXPECT_EQ(f.Backups().size(), c.kept);
    EXPECT_TRUE(fs::ReadFile(dir.Sub("other-20200101T000000.000.log")).err.Ok());
    EXPECT_TRUE(fs::ReadFile(dir.Sub("driver-notes.log")).err.Ok());
  }
}

TEST_F(RotatingFileTest, RefusesWhatIsNotARegularFileAndRecoversWhenItCan) {
  ASSERT_FALSE(fs::MkdirAll(tmp.Sub("logs/driver.log"), 0700));  // a folder in the file's place
  RotatingFile f(Options(1000));
  f.Write("lost\n");
  EXPECT_TRUE(f.LastError());

  ASSERT_FALSE(fs::RemoveAll(tmp.Sub("logs/driver.log")));
  ASSERT_EQ(::symlink(tmp.Sub("elsewhere.log").c_str(), tmp.Sub("logs/driver.log").c_str()), 0);
  f.Write("lost too\n");
  EXPECT_TRUE(f.LastError());
  EXPECT_FALSE(fs::ReadFile(tmp.Sub("elsewhere.log")).err.Ok()) << "written through a link";

  ASSERT_EQ(::unlink(tmp.Sub("logs/driver.log").c_str()), 0);
  f.Write("kept\n");
  EXPECT_FALSE(f.LastError()) << f.LastError().Text();
  const std::string text = Read(tmp.Sub("logs/driver.log"));
  EXPECT_TRUE(text.ends_with(" [UI][Log] logging resumed, 2 lines were lost\nkept\n")) << text;
  EXPECT_EQ(Warnings(), (std::vector<std::string>{
                            "[UI][Log] log lines are being lost : open " + tmp.Sub("logs/driver.log") +
                                ": Is a directory\n",
                            "[UI][Log] logging resumed, 2 lines were lost\n",
                        }));
}

// A full disk, played by a file size limit (writes beyond it fail as they
// would on a full disk): losing lines is said once, with the reason, and
// so is the end of it, with the count, also in the file where the gap is;
// a line cut short by the failure does not swallow the next one.
TEST_F(RotatingFileTest, LinesLostToAFullDiskAreSaidOnceAndSoIsTheResume) {
  const std::string path = tmp.Sub("logs/driver.log");
  RotatingFile f(Options(1 << 20));
  struct sigaction ignore{}, before{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  rlimit small = was;
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  f.Write(std::string(60, 'a') + "\n");
  f.Write(std::string(60, 'b') + "\n");  // 39 bytes go in
  f.Write("c\n");
  f.Write("d\n");
  const Error full = f.LastError();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &was), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &before, nullptr), 0);
  EXPECT_EQ(full.Text(), "write " + path + ": File too large");
  EXPECT_EQ(Warnings(), (std::vector<std::string>{"[UI][Log] log lines are being lost : write " + path +
                                                  ": File too large\n"}));

  f.Write("e\n");
  f.Write("f\n");
  EXPECT_FALSE(f.LastError()) << f.LastError().Text();
  EXPECT_EQ(Warnings(), (std::vector<std::string>{
                            "[UI][Log] log lines are being lost : write " + path + ": File too large\n",
                            "[UI][Log] logging resumed, 3 lines were lost\n",
                        }));
  const std::string text = Read(path);
  const std::string head = std::string(60, 'a') + "\n" + std::string(39, 'b') + "\n";
  ASSERT_TRUE(text.starts_with(head)) << text;
  EXPECT_EQ(text.substr(head.size() + log::Timestamp().size()), "[UI][Log] logging resumed, 3 lines were lost\ne\nf\n");
}

TEST(GzipFileTest, FailureKeepsTheSourceAndLeavesNoPartialArchive) {
  testing::TempDir tmp;
  ASSERT_FALSE(fs::WriteFileAtomic(tmp.Sub("a.log"), "line\n", 0600));
  ASSERT_FALSE(fs::WriteFileAtomic(tmp.Sub("a.log.gz"), "someone else's", 0600));
  EXPECT_TRUE(GzipFile(tmp.Sub("a.log"), tmp.Sub("a.log.gz")));  // never over an existing file
  EXPECT_EQ(Read(tmp.Sub("a.log")), "line\n");
  EXPECT_EQ(Read(tmp.Sub("a.log.gz")), "someone else's");

  EXPECT_TRUE(GzipFile(tmp.Sub("missing.log"), tmp.Sub("missing.log.gz")));
  EXPECT_FALSE(fs::ReadFile(tmp.Sub("missing.log.gz")).err.Ok());
}

}  // namespace
}  // namespace qor::logfile
