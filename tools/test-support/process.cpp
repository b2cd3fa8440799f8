#include "tools/test-support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "libs/base/fs.h"

extern char** environ;

namespace qor::testing {

Process::Process(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                 const std::string& outputPath, const std::map<std::string, std::optional<std::string>>& env)
    : outputPath_(outputPath) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> envs;
  for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no blocked signals and default actions, whatever
  // the test process has set up.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
}

Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Process::Signal(int signo) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signo);
}

Process::Exit Process::Wait(std::chrono::milliseconds deadline) {
  Exit out;
  if (pid_ <= 0 || reaped_) return out;
  const auto end = std::chrono::steady_clock::now() + deadline;
  // A process descriptor becomes readable when the child ends, so the wait
  // wakes at once; where the kernel has none, look every 20 ms instead.
  // (Through syscall: Debian 12's glibc declares pidfd_open without C
  // linkage for C++.)
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) {
        out.exited = true;
        out.status = WEXITSTATUS(status);
      }
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) break;
    if (pidfd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
    pollfd p{pidfd, POLLIN, 0};
    // Woken, interrupted or timed out: the loop looks again in every case.
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
  }
  if (pidfd >= 0) ::close(pidfd);
  return out;
}

Result<std::string> Process::ReadOutput() const { return fs::ReadFile(outputPath_); }

std::string Process::Output() const {
  auto [out, err] = ReadOutput();
  return err ? "(output unreadable: " + err.Text() + ")\n" : out;
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                     const std::string& outputPath, std::chrono::milliseconds deadline) {
  Process p(program, args, cwd, outputPath);
  RunResult r;
  r.exit = p.Wait(deadline);
  r.output = p.Output();
  return r;
}

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = -1;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace qor::testing
