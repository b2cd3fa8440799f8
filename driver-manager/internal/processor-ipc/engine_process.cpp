#include "driver-manager/internal/processor-ipc/engine_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "libs/platform/spawn.h"

namespace qor::processor_ipc {

Result<pid_t> StartProcess(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  auto [pid, err] = platform::Spawn(program, argv);
  // A failed start reads "fork/exec <file>: <reason>", the text that the
  // supervisor's log and the engine's load error have always shown.
  if (err.Is(platform::ErrExec)) return {-1, Error::WrapText("fork/" + err.Text(), err)};
  if (err) return {-1, err};
  return {pid, {}};
}

Error ExitError(int wait_status) {
  if (WIFEXITED(wait_status)) {
    if (WEXITSTATUS(wait_status) == 0) return {};
    return Error::New("exit status " + std::to_string(WEXITSTATUS(wait_status)));
  }
  if (WIFSIGNALED(wait_status)) {
    const char* name = ::strsignal(WTERMSIG(wait_status));
    return Error::New(std::string("signal: ") + (name != nullptr ? name : std::to_string(WTERMSIG(wait_status))));
  }
  return Error::New("wait status " + std::to_string(wait_status));
}

ProcessWatcher::ProcessWatcher(pid_t pid, std::function<void(int)> on_exit) : pid_(pid), on_exit_(std::move(on_exit)) {
  // Through the system call: glibc 2.36's declaration lacks C linkage in
  // C++. Where there is none, the end is looked for at intervals.
#ifdef SYS_pidfd_open
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
#endif
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  task_ = std::thread([this] { run(); });
}

ProcessWatcher::~ProcessWatcher() {
  (void)Stop();  // bounded: a process that resists even SIGKILL is left to the system
  if (wake_[1] >= 0) {
    const char c = 'x';
    (void)!::write(wake_[1], &c, 1);
  }
  if (task_.joinable()) task_.join();
  for (int fd : {pidfd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

bool ProcessWatcher::reapLocked(int& status) {
  if (reaped_) return true;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  // ECHILD: somebody else reaped it; either way it is gone.
  if (got == pid_ || (got < 0 && errno == ECHILD)) reaped_ = true;
  return reaped_;
}

bool ProcessWatcher::Reaped() const {
  MutexLock lock(mu_);
  return reaped_;
}

bool ProcessWatcher::waitReaped(std::chrono::steady_clock::time_point until) {
  // Looks for the end itself rather than relying on the watching task alone,
  // which may already have ended; a short, bounded poll.
  constexpr auto kLook = std::chrono::milliseconds(10);
  for (;;) {
    int status = 0;
    {
      MutexLock lock(mu_);
      if (reaped_) return true;
      if (!reapLocked(status)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return false;
        (void)lock.WaitUntil(reaped_cv_, std::min(until, now + kLook));  // woken or not, look again
        continue;
      }
    }
    // Reaped here: its end is reported once, as the watching task would.
    reaped_cv_.notify_all();
    on_exit_(status);
    return true;
  }
}

bool ProcessWatcher::Stop(std::chrono::milliseconds grace) {
  {
    MutexLock lock(mu_);
    if (reaped_) return true;
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);
  }
  if (waitReaped(std::chrono::steady_clock::now() + grace)) return true;
  {
    MutexLock lock(mu_);
    if (reaped_) return true;
    ::kill(pid_, SIGKILL);
  }
  return waitReaped(std::chrono::steady_clock::now() + grace);
}

void ProcessWatcher::run() {
  // Without a process descriptor (older systems) the end is looked for at
  // intervals instead of being signalled.
  constexpr int kPollMs = 50;
  for (;;) {
    int status = 0;
    bool ended = false;
    {
      MutexLock lock(mu_);
      const bool before = reaped_;
      ended = reapLocked(status);
      if (ended && before) return;  // reaped by someone else: nothing to report
    }
    if (ended) {
      reaped_cv_.notify_all();
      on_exit_(status);
      return;
    }
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {pidfd_, POLLIN, 0}};
    const int n = ::poll(fds, pidfd_ >= 0 ? 2 : 1, pidfd_ >= 0 ? -1 : kPollMs);
    if (n < 0 && errno != EINTR) return;
    if (wake_[0] < 0 || (fds[0].revents & POLLIN)) {
      // Told to stop: a process that has ended meanwhile is still reaped.
      MutexLock lock(mu_);
      (void)reapLocked(status);  // still running (the owner stopped it as far as it could) or reaped now
      return;
    }
  }
}

}  // namespace qor::processor_ipc
