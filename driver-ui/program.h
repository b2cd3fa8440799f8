#pragma once

// The program's glue: from the parsed flags and the chosen shell to the
// desktop application (app.h) with the configuration and the manager it is
// given, and what the program says when no shell starts.

#include <memory>
#include <string>

#include "driver-ui/flags.h"
#include "driver-ui/shell/shell.h"
#include "libs/base/error.h"

namespace qor::ui {

// The program: flags parsed, the shell chosen. Returns the exit status,
// or ends the process at once when the window was closed.
int RunApp(const Flags& flags, std::unique_ptr<shell::Shell> shell);

// The line printed when the shell cannot start.
std::string ShellErrorText(const Error& err);
// Prints it on standard error (a plain line, not the log: nothing has
// started) and returns the exit status, 0.
int ShellFailed(const Error& err);

}  // namespace qor::ui
