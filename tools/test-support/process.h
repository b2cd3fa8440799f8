#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/error.h"

namespace qor::testing {

// A program started by a test: its standard output and error go to a file,
// it runs in a given folder with the test's environment plus changes, and
// it is killed when the object goes away, so that no test leaves a process
// behind.
class Process {
 public:
  struct Exit {
    bool exited = false;  // false: still running at the deadline, or ended by a signal
    int status = -1;
  };

  // env: variables to set; an empty optional removes the variable.
  Process(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
          const std::string& outputPath, const std::map<std::string, std::optional<std::string>>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Signal(int signo);
  // Waits for the end, at most `deadline`.
  Exit Wait(std::chrono::milliseconds deadline);
  // The output written so far, or the error that kept it from being read.
  Result<std::string> ReadOutput() const;
  // The same for messages of failed assertions: the output, or a line that
  // says why it could not be read.
  std::string Output() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string outputPath_;
};

// Runs a program to its end (at most `deadline`) and returns its exit and
// output.
struct RunResult {
  Process::Exit exit;
  std::string output;
};
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                     const std::string& outputPath, std::chrono::milliseconds deadline);

// A loopback port that was free a moment ago.
int FreeLoopbackPort();

}  // namespace qor::testing
