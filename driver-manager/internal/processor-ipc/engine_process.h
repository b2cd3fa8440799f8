#pragma once

// Starting the engine executable and learning when it ends.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/error.h"
#include "libs/base/thread_annotations.h"

namespace qor::processor_ipc {

// Starts `program` (a path, or a name looked for along the PATH) with
// `args` (the program name is added in front), the environment, the working
// folder and the standard streams of this process, through the program's
// one process start (libs/platform/spawn.h). Fails when the program could
// not be executed ("fork/exec <file>: <reason>").
Result<pid_t> StartProcess(const std::string& program, const std::vector<std::string>& args);

// The end of a process in words, as an error: "exit status 3", "signal:
// killed"; no error for a successful exit.
Error ExitError(int wait_status);

// Waits on a task of its own for a started process to end, reaps it and
// hands its wait status to `on_exit` (on that task). The process never
// outlives the watcher: destroying the watcher stops the process (as Stop
// does) and reaps it, so that no engine is left running, stopped or as a
// zombie behind its link.
class ProcessWatcher {
 public:
  // The time a process is given to end after it was asked to (SIGTERM), and
  // again after it was killed (SIGKILL), by the destructor.
  static constexpr std::chrono::milliseconds kStopGrace{1000};

  ProcessWatcher(pid_t pid, std::function<void(int wait_status)> on_exit);
  ~ProcessWatcher();
  ProcessWatcher(const ProcessWatcher&) = delete;
  ProcessWatcher& operator=(const ProcessWatcher&) = delete;

  // Asks the process to end (SIGTERM, with SIGCONT so that a stopped process
  // gets to act on it), waits up to `grace` for its end, then kills it
  // (SIGKILL, which also ends a stopped process) and waits up to `grace`
  // again. Returns whether it has ended and been reaped. Does nothing to a
  // process that has already ended. Every wait is bounded.
  bool Stop(std::chrono::milliseconds grace = kStopGrace) QOR_EXCLUDES(mu_);
  bool Reaped() const QOR_EXCLUDES(mu_);
  pid_t Pid() const { return pid_; }

 private:
  void run();
  // Reaps the process if it has ended; whether it has (now or before).
  bool reapLocked(int& status) QOR_REQUIRES(mu_);
  // Waits until the process has been reaped or `until`; whether it was.
  bool waitReaped(std::chrono::steady_clock::time_point until) QOR_EXCLUDES(mu_);

  const pid_t pid_;
  std::function<void(int)> on_exit_;
  int pidfd_ = -1;
  int wake_[2] = {-1, -1};

  // Reaping and signalling happen under mu_, so that a signal never reaches
  // a process id that was reaped (and could have been given to another
  // process) in between.
  mutable Mutex mu_;
  std::condition_variable reaped_cv_;
  bool reaped_ QOR_GUARDED_BY(mu_) = false;
  std::thread task_;
};

}  // namespace qor::processor_ipc
