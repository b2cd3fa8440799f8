// The process start: real children, whose exit status, arguments,
// environment, working folder, descriptors and signal state are read back.

#include "libs/platform/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "libs/base/fs.h"
#include "libs/base/test_support.h"

namespace qor::platform {
namespace {

// The wait status of `pid`, reaped.
int Reap(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  EXPECT_EQ(got, pid);
  return status;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Runs `script` with /bin/sh (its $0 is the output file) and returns what it
// wrote there, after checking its exit status.
std::string RunScript(const testing::TempDir& tmp, const std::string& script, const SpawnOptions& options = {},
                      int wantStatus = 0) {
  const std::string out = tmp.Sub("out.txt");
  auto [pid, err] = Spawn("/bin/sh", {"sh", "-c", script, out}, options);
  EXPECT_FALSE(err) << err.Text();
  if (err) return {};
  const int status = Reap(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == wantStatus) << "wait status " << status;
  auto [text, readErr] = fs::ReadFile(out);
  EXPECT_FALSE(readErr) << readErr.Text();
  return text;
}

TEST(SpawnTest, RunsTheProgramWithItsArgumentsEnvironmentAndFolder) {
  testing::TempDir tmp;
  ASSERT_EQ(::setenv("QOR_SPAWN_TEST", "a value with spaces", 1), 0);
  const std::string out = tmp.Sub("out.txt");
  // Found along the PATH, argv[0] as given, each argument whole: the
  // shell's own command line says so.
  const std::string script =
      "{ tr '\\0' '\\n' < /proc/$$/cmdline; printf '%s\\n' \"$QOR_SPAWN_TEST\" \"$(pwd -P)\"; } > \"$1\"; exit 3";
  auto [pid, err] = Spawn("sh", {"given-name", "-c", script, "two words", out}, SpawnOptions{tmp.path()});
  ::unsetenv("QOR_SPAWN_TEST");
  ASSERT_FALSE(err) << err.Text();
  const int status = Reap(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  char real[PATH_MAX];
  ASSERT_NE(::realpath(tmp.path().c_str(), real), nullptr);
  auto [text, readErr] = fs::ReadFile(out);
  ASSERT_FALSE(readErr) << readErr.Text();
  EXPECT_EQ(Lines(text), (std::vector<std::string>{"given-name", "-c", script, "two words", out,
                                                   "a value with spaces", real}));
}

TEST(SpawnTest, FailuresToStartAreErrors) {
  testing::TempDir tmp;
  const std::string plain = tmp.Sub("plain");
  ASSERT_FALSE(fs::WriteFileAtomic(plain, "#!/bin/sh\nexit 0\n", 0644));
  const std::string dir = tmp.Sub("folder");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string program;
    std::string workdir;
    std::string want;  // the error text
    const Error* cause;
  } cases[] = {
      {"missing program", tmp.Sub("missing"), "", "exec " + tmp.Sub("missing") + ": No such file or directory",
       &ErrExec},
      // No execute bit: exec refuses it, even for the super-user.
      {"not executable", plain, "", "exec " + plain + ": Permission denied", &ErrExec},
      {"a folder", dir, "", "exec " + dir + ": Permission denied", &ErrExec},
      {"not on the PATH", "qor-no-such-program", "",
       "exec: \"qor-no-such-program\": executable file not found in $PATH", nullptr},
      {"missing working folder", "/bin/true", tmp.Sub("nowhere"),
       "chdir " + tmp.Sub("nowhere") + ": No such file or directory", &ErrChdir},
      {"working folder is a file", "/bin/true", plain, "chdir " + plain + ": Not a directory", &ErrChdir},
  };
  for (const auto& c : cases) {
    auto [pid, err] = Spawn(c.program, {}, SpawnOptions{c.workdir});
    EXPECT_EQ(pid, -1) << c.name;
    EXPECT_EQ(err.Text(), c.want) << c.name;
    if (c.cause) {
      EXPECT_TRUE(err.Is(*c.cause)) << c.name;
    }
  }
  // glibc reaps a child whose exec failed: none is left behind.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A descriptor that this process opened without close-on-exec (as a library
// might) does not reach the child: it sees the standard streams and the
// folder that it reads its descriptors from, nothing else.
TEST(SpawnTest, NoDescriptorLeaksIntoTheChild) {
  testing::TempDir tmp;
  const std::string secret = tmp.Sub("secret");
  ASSERT_FALSE(fs::WriteFileAtomic(secret, "key", 0600));
  const int leaky = ::open(secret.c_str(), O_RDONLY);  // no O_CLOEXEC, on purpose
  ASSERT_GE(leaky, 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);  // nor here
  const std::string text = RunScript(tmp, "exec ls -l /proc/self/fd > \"$0\"");
  ::close(leaky);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  std::vector<std::string> extra;
  for (const auto& line : Lines(text)) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;  // "total 0"
    const std::string target = line.substr(arrow + 4);
    const auto space = line.rfind(' ', arrow - 1);
    const int fd = std::atoi(line.substr(space + 1, arrow - space - 1).c_str());
    // 0-2: the standard streams (1 is the output file); ls's own reading of
    // its descriptor folder is the one other.
    if (fd > 2 && target.rfind("/proc/", 0) != 0) extra.push_back(line);
  }
  EXPECT_TRUE(extra.empty()) << text;
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

// The manager's watcher blocks SIGINT and SIGTERM and the HTTP client
// ignores SIGPIPE: a child started from such a thread still starts with no
// signal blocked and those at their default action.
TEST(SpawnTest, ChildSignalsAreThoseOfAFreshProgram) {
  testing::TempDir tmp;
  sigset_t block, before;
  sigemptyset(&block);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGHUP}) sigaddset(&block, s);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &before), 0);
  struct sigaction ignore {}, oldPipe {}, oldInt {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &oldInt), 0);

  const std::string text = RunScript(tmp, "exec grep -E '^Sig(Blk|Ign):' /proc/self/status > \"$0\"");

  ASSERT_EQ(::sigaction(SIGPIPE, &oldPipe, nullptr), 0);
  ASSERT_EQ(::sigaction(SIGINT, &oldInt, nullptr), 0);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);

  std::string blocked, ignored;
  for (const auto& line : Lines(text)) {
    if (line.rfind("SigBlk:", 0) == 0) blocked = line.substr(line.find_first_not_of(" \t", 7));
    if (line.rfind("SigIgn:", 0) == 0) ignored = line.substr(line.find_first_not_of(" \t", 7));
  }
  EXPECT_EQ(blocked, "0000000000000000") << text;
  ASSERT_EQ(ignored.size(), 16u) << text;
  const unsigned long long ign = std::stoull(ignored, nullptr, 16);
  for (int s : {SIGPIPE, SIGINT}) EXPECT_EQ(ign & (1ull << (s - 1)), 0u) << "signal " << s << " ignored: " << text;
}

}  // namespace
}  // namespace qor::platform
