#pragma once

// The engine rig of tests/engine in the out-of-process mode: the simulated
// engine executable in the engine folder and a supervisor whose "ipc" mode
// has the real link.

#include <string>

#include "libs/ipc/ipc.h"
#include "tests/engine/engine_fixture.h"

namespace qor::ipc_test {

// The configuration text selects the mode: include "[qorproc]\nmode = ipc".
// Returns what went wrong, empty when the rig is ready.
// `base` gives the supervisor's other options (its limits and pauses).
std::string UseIpc(engine_test::EngineRig& rig, ipc::ServerOptions server = {}, processor::Options base = {});

// The process id of the engine started for this rig's engine folder, or -1.
int EnginePid(engine_test::EngineRig& rig);

}  // namespace qor::ipc_test
