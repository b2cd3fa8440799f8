#pragma once

#include "driver-ui/flags.h"

namespace qor::ui {

// Blocks SIGINT and SIGTERM in the calling thread and every thread started
// after it, so that WaitForTermination can take them. Call first in main.
void BlockTerminationSignals();
// Waits until SIGINT or SIGTERM arrives.
void WaitForTermination();

// The application's start-up sequence after the command line; returns the
// process's exit status.
int RunApp(const Flags& flags);

}  // namespace qor::ui
