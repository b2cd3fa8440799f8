// Starts the real desktop application as a process and checks what its
// start-up leaves behind: the base folder, the configuration file, the log
// lines on standard error and the exit status.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "libs/base/fs.h"
#include "libs/base/test_support.h"
#include "tools/test-support/process.h"

namespace {

using namespace std::chrono_literals;
using qor::testing::TempDir;
namespace fs = qor::fs;

constexpr auto kDeadline = 20s;
const std::string kAppId = "com.lumetra.QOR Driver";
const std::string kInitFatal = "[UI][Init] Impossible d'initialiser le Manager :";

struct Outcome {
  bool exited = false;  // false: killed at the deadline or by a signal
  int status = -1;      // exit status when exited
  std::string output;   // standard output and error together
};

std::string Slurp(const std::string& path) { return fs::ReadFile(path).value(); }

// A signal mask of the process's main thread, from /proc ("SigBlk",
// "SigCgt").
std::optional<unsigned long long> SignalMask(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  return std::nullopt;
}

// True once the process has blocked SIGINT and SIGTERM and set its handler
// for them: from then on a signal is taken by its own wait, whatever step it
// is at. The handler matters: libraries that start threads while they load
// block every signal for a moment, before the program's own code runs.
bool WaitSignalsBlocked(pid_t pid) {
  const unsigned long long want = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
  return qor::testing::PollUntil(
      [&] {
        auto blocked = SignalMask(pid, "SigBlk");
        auto caught = SignalMask(pid, "SigCgt");
        return blocked && caught && (*blocked & want) == want && (*caught & want) == want;
      },
      kDeadline);
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    home = tmp.Sub("home");
    work = tmp.Sub("work");
    ASSERT_FALSE(fs::MkdirAll(home, 0700));
    ASSERT_FALSE(fs::MkdirAll(work, 0700));
    base = fs::Join({home, ".local/share", kAppId});
    builtIn = Slurp(QOR_EMBEDDED_INI);
    ASSERT_FALSE(builtIn.empty());
  }

  // Runs the application; with `stayUp` it is expected to keep running and
  // is then ended with `sig`.
  Outcome Run(const std::vector<std::string>& args, bool stayUp, int sig = SIGTERM,
              std::optional<std::string> homeValue = std::nullopt) {
    // Without a window: these runs are about the start-up, on any machine.
    std::vector<std::string> all = {"-headless"};
    all.insert(all.end(), args.begin(), args.end());
    qor::testing::Process app(QOR_DRIVER_UI_EXE, all, work, tmp.Sub("out-" + std::to_string(runs++)),
                              {{"HOME", homeValue ? *homeValue : home}, {"XDG_DATA_HOME", std::nullopt}});
    EXPECT_TRUE(app.Started());
    if (!app.Started()) return {};
    if (stayUp) {
      EXPECT_TRUE(WaitSignalsBlocked(app.Pid())) << app.Output();
      app.Signal(sig);
    }
    auto exit = app.Wait(kDeadline);
    Outcome o;
    o.exited = exit.exited;
    o.status = exit.status;
    o.output = app.Output();
    return o;
  }

  static mode_t Mode(const std::string& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  static bool Exists(const std::string& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
  }

  TempDir tmp;
  std::string home, work, base, builtIn;
  int runs = 0;
};

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST_F(StartupTest, FirstStartCreatesFolderAndFileThenSecondStartKeepsThem) {
  Outcome first = Run({}, true);
  ASSERT_TRUE(first.exited) << first.output;
  EXPECT_EQ(first.status, 0) << first.output;
  EXPECT_EQ(Count(first.output, "[UI][Manager][Config] BasePath does not exists :  " + base + "\n"), 1u)
      << first.output;
  EXPECT_EQ(Count(first.output,
                  "[UI][Manager][Config] Config file does not exists, creating default one at :  " + base + "\n"),
            1u)
      << first.output;
  const std::string path = fs::Join({base, "driver.ini"});
  EXPECT_EQ(Slurp(path), builtIn);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(base), 0700u);

  // The second start uses the file as it stands, even without the built-in keys.
  const std::string mine = "[interface]\nlogs=false\n";
  ASSERT_FALSE(fs::WriteFileAtomic(path, mine, 0600));
  struct stat before{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  Outcome second = Run({}, true, SIGINT);
  ASSERT_TRUE(second.exited) << second.output;
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(second.output.find("does not exists"), std::string::npos) << second.output;
  struct stat after{};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(Slurp(path), mine);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(StartupTest, PlacesOfTheConfigurationFile) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> homeValue;
    std::string folder;  // where the file must appear, relative to tmp
    std::string file;
    std::string logged;  // the base folder as logged
  } cases[] = {
      {"bare name", {"-config", "site.ini"}, std::nullopt, "home/.local/share/" + kAppId, "site.ini",
       tmp.Sub("home/.local/share/" + kAppId)},
      {"working folder", {"-fucp"}, std::nullopt, "work", "driver.ini", ""},
      {"working folder, other name", {"--fucp=true", "-config=x.ini"}, std::nullopt, "work", "x.ini", ""},
      {"empty home", {}, std::string(), "work/.local/share/" + kAppId, "driver.ini", ".local/share/" + kAppId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Run(c.args, true, SIGTERM, c.homeValue);
    ASSERT_TRUE(o.exited) << o.output;
    EXPECT_EQ(o.status, 0) << o.output;
    const std::string path = fs::Join({tmp.path(), c.folder, c.file});
    EXPECT_EQ(Slurp(path), builtIn);
    EXPECT_EQ(Mode(path), 0600u);
    EXPECT_EQ(Count(o.output, "creating default one at :  " + c.logged + "\n"), 1u) << o.output;
    // The next case checks that its own file appears: a leftover would hide that.
    ASSERT_FALSE(fs::RemoveAll(path));
  }
  // With -fucp nothing was made in the home folder.
  EXPECT_FALSE(Exists(fs::Join({home, ".local/share", kAppId, "driver.ini"})));
}

TEST_F(StartupTest, FailuresEndTheProcess) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string want;  // the whole output, or the text that must end it
    bool whole;
  } cases[] = {
      {"path in the name", {"-config", "conf/site.ini"}, 1,
       kInitFatal + "[UI][Manager][Config] init error : config configFilename must not have any path attached\n",
       false},
      {"unknown flag", {"-nope"}, 2, "flag provided but not defined: -nope\n", false},
      {"bad value", {"-ppid=x"}, 2, "invalid value \"x\" for flag -ppid: parse error\n", false},
      {"help", {"-h"}, 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Run(c.args, false);
    ASSERT_TRUE(o.exited) << o.output;
    EXPECT_EQ(o.status, c.status) << o.output;
    if (c.status == 2 || c.status == 0) {
      EXPECT_EQ(o.output.rfind(c.want, 0), 0u) << o.output;
      EXPECT_NE(o.output.find("Usage of qor-driver-ui:\n  -config string\n"), std::string::npos) << o.output;
      EXPECT_TRUE(o.output.ends_with("Pid du precedent process a attendre avant de demarrer (default 0)\n")) << o.output;
    } else {
      EXPECT_TRUE(o.output.ends_with(c.want)) << o.output;
    }
  }
  EXPECT_FALSE(Exists(fs::Join({home, ".local"})));
}

TEST_F(StartupTest, UnparsableConfigurationChangesNothing) {
  ASSERT_FALSE(fs::MkdirAll(base, 0700));
  const std::string path = fs::Join({base, "driver.ini"});
  const std::string bad = "[interface]\nlogs = true\nthis line is garbage\n";
  ASSERT_FALSE(fs::WriteFileAtomic(path, bad, 0640));
  struct stat before{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  Outcome o = Run({}, false);
  ASSERT_TRUE(o.exited) << o.output;
  EXPECT_EQ(o.status, 1) << o.output;
  EXPECT_TRUE(o.output.ends_with(kInitFatal +
                                 "[UI][Manager][Config] Config loading error : key-value delimiter not found: "
                                 "this line is garbage\n"))
      << o.output;
  struct stat after{};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(Slurp(path), bad);
  EXPECT_EQ(Mode(path), 0640u);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

}  // namespace

namespace {

// Settings the program cannot run as asked end the start-up with status 1
// and their reason, as an unreadable file does, and a binary file is shown
// escaped, never thrown at the terminal as it is.
TEST_F(StartupTest, WrongSettingsAndBinaryFilesEndTheStartUpClearly) {
  const std::string path = fs::Join({base, "driver.ini"});
  struct Case {
    const char* name;
    std::string file;
    std::string error;
  } cases[] = {
      {"invalid port", "[api]\nlisten=127.0.0.1:80x\n",
       "[UI][Manager][Config] Invalid setting [api] listen : address 127.0.0.1:80x: invalid port\n"},
      {"missing port", "[api]\nlisten=127.0.0.1\n",
       "[UI][Manager][Config] Invalid setting [api] listen : address 127.0.0.1: missing port in address\n"},
      {"binary file", std::string("\x7f" "ELF\x02\x01\x01") + '\0' + "\x1b]0;owned\x07\n",
       "[UI][Manager][Config] Config loading error : key-value delimiter not found: "
       "\\x7fELF\\x02\\x01\\x01\\x00\\x1b]0;owned\\x07\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(fs::RemoveAll(base));
    ASSERT_FALSE(fs::MkdirAll(base, 0700));
    ASSERT_FALSE(fs::WriteFileAtomic(path, c.file, 0600));
    Outcome o = Run({}, false);
    ASSERT_TRUE(o.exited) << o.output;
    EXPECT_EQ(o.status, 1) << o.output;
    EXPECT_TRUE(o.output.ends_with(kInitFatal + c.error)) << o.output;
    EXPECT_EQ(o.output.find("Starting API Server"), std::string::npos) << o.output;
  }
}

// A configuration that is not a plain file of a sensible size ends the
// start-up with a clear error at once: before, a FIFO blocked the start for
// good and /dev/zero grew the process until it died.
TEST_F(StartupTest, ConfigurationThatIsNoPlainFileOrTooLargeIsRefused) {
  const std::string path = fs::Join({base, "driver.ini"});
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "read " + path + ": not a regular file"},
      {"link to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
       "read " + path + ": not a regular file"},
      {"too large",
       [&] { ASSERT_FALSE(fs::WriteFileAtomic(path, "[interface]\n" + std::string(2 << 20, ';') + "\n", 0600)); },
       "read " + path + ": file too large (more than 1048576 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(fs::RemoveAll(base));
    ASSERT_FALSE(fs::MkdirAll(base, 0700));
    c.make();
    Outcome o = Run({}, false);
    ASSERT_TRUE(o.exited) << o.output;
    EXPECT_EQ(o.status, 1) << o.output;
    EXPECT_TRUE(o.output.ends_with(kInitFatal + "[UI][Manager][Config] Config loading error : " + c.error + "\n"))
        << o.output;
  }
}

// The window's libraries live in the window module: a run without a window
// maps none of them, while a run that wants a window finds the module
// beside the program and loads it (here it then finds no display).
TEST_F(StartupTest, OnlyAWindowedRunLoadsTheWindowLibraries) {
  ASSERT_FALSE(fs::MkdirAll(base, 0700));
  const int port = qor::testing::FreeLoopbackPort();
  // Loopback endpoints where nothing listens: the remote calls fail at once.
  ASSERT_FALSE(fs::WriteFileAtomic(fs::Join({base, "driver.ini"}),
                                   "[remote]\napi_uri=https://127.0.0.1:9/v0\ndevice_api_uri=https://127.0.0.1:9\n"
                                   "[api]\nlisten=127.0.0.1:" +
                                       std::to_string(port) + "\n",
                                   0600));
  const std::map<std::string, std::optional<std::string>> env = {
      {"HOME", home}, {"XDG_DATA_HOME", std::nullopt}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};

  qor::testing::Process headless(QOR_DRIVER_UI_EXE, {"-headless"}, work, tmp.Sub("out-headless"), env);
  ASSERT_TRUE(headless.Started());
  // Running for good: its local API is being served.
  ASSERT_TRUE(qor::testing::PollUntil(
      [&] { return headless.Output().find("[Manager][API] Starting API Server") != std::string::npos; }, kDeadline))
      << headless.Output();
  const std::string maps = Slurp("/proc/" + std::to_string(headless.Pid()) + "/maps");
  ASSERT_FALSE(maps.empty());
  for (const char* lib : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libsoup-", "libEGL",
                          "qor-driver-ui-window"}) {
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is mapped without a window";
  }
  headless.Signal(SIGTERM);
  EXPECT_TRUE(headless.Wait(kDeadline).exited) << headless.Output();

  qor::testing::Process windowed(QOR_DRIVER_UI_EXE, {}, work, tmp.Sub("out-windowed"), env);
  ASSERT_TRUE(windowed.Started());
  auto exit = windowed.Wait(kDeadline);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 0);
  // Said by the window itself, so the module was found and loaded.
  EXPECT_NE(windowed.Output().find("Error: cannot open a display (neither DISPLAY nor WAYLAND_DISPLAY is set)"),
            std::string::npos)
      << windowed.Output();
}

}  // namespace
