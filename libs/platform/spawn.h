#pragma once

// The one way the program starts another program: the engine executable,
// and the new application after a self-update. The child starts like a
// fresh program whatever the starting thread has set up: no signal blocked,
// the signals that this program handles or ignores back to their default
// action, and no descriptor of this process but the standard streams.
// Everything is prepared before the child exists, and a program that could
// not be executed is reported here, as an error, not by a child that dies.
// Reaping the child is its owner's business.

#include <sys/types.h>

#include <string>
#include <vector>

#include "libs/base/error.h"

namespace qor::platform {

// The file that running `program` would execute: itself when it names a
// path (it holds a "/"), else the first executable regular file of that
// name along the PATH, an empty entry meaning the working folder.
Result<std::string> LookPath(const std::string& program);

// The cause kept in the error of a program that could not be executed
// ("exec <file>: <reason>").
extern const Error ErrExec;
// The cause kept in the error of a working folder that the child could not
// enter ("chdir <folder>: <reason>").
extern const Error ErrChdir;

struct SpawnOptions {
  // The child's working folder; empty: this process's.
  std::string workdir;
};

// Starts `program` (found with LookPath) with `argv` as its arguments,
// argv[0] included (the program's name when `argv` is empty), the
// environment and standard streams of this process, without waiting for it.
// Returns the child's process id; the caller reaps it.
Result<pid_t> Spawn(const std::string& program, const std::vector<std::string>& argv,
                    const SpawnOptions& options = {});

}  // namespace qor::platform
