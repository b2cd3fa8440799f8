#pragma once

// Starting the engine executable and learning when it ends.

#include <sys/types.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/error.h"

namespace qor::processor_ipc {

// The file that running `program` would execute: itself when it names a
// path, else the first executable of that name along the PATH.
Result<std::string> LookPath(const std::string& program);

// Starts `program` with `args` (the program name is added in front), the
// environment, the working folder and the standard streams of this process.
// Fails when the program could not be executed.
Result<pid_t> StartProcess(const std::string& program, const std::vector<std::string>& args);

// The end of a process in words, as an error: "exit status 3", "signal:
// killed"; no error for a successful exit.
Error ExitError(int wait_status);

// Waits on a task of its own for a started process to end and hands its
// wait status to `on_exit`. Destroying the watcher stops the wait without
// touching the process (it is reaped if it has ended by then).
class ProcessWatcher {
 public:
  ProcessWatcher(pid_t pid, std::function<void(int wait_status)> on_exit);
  ~ProcessWatcher();
  ProcessWatcher(const ProcessWatcher&) = delete;
  ProcessWatcher& operator=(const ProcessWatcher&) = delete;

 private:
  void run();

  const pid_t pid_;
  std::function<void(int)> on_exit_;
  int pidfd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread task_;
};

}  // namespace qor::processor_ipc
