#pragma once

#include "driver-ui/flags.h"

namespace qor::ui {

// The application's start-up sequence after the command line; returns the
// process's exit status.
int RunApp(const Flags& flags);

}  // namespace qor::ui
