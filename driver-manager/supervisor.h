#pragma once

// The engine supervisor as code outside driver-manager/ may use it: tests
// that drive a supervisor of their own over the real bindings (tests/engine,
// tests/ipc), and the manager's options. What they may name: the supervisor
// (`processor::Processor`, `processor::NewProcessor`), its options and
// binding factories (`processor::Options`, `LibraryBindingFactory`,
// `IpcLinkFactory`, `LinkResult`), the binding interface they return
// (`processor_api::ProcessorApi`) with its "engine gone" error, the
// out-of-process link the program itself uses (EngineProcessLink), and
// whether the engine library is open (EngineLibraryLoaded).
// Everything else under driver-manager/internal/ stays the manager's own.

#include "driver-manager/internal/processor-api/processor_api.h"
#include "driver-manager/internal/processor/processor.h"
#include "libs/ipc/ipc.h"

namespace qor::manager {

// The engine factory of the "ipc" mode: the out-of-process link the manager
// gives the supervisor when its options leave `ipc_factory` empty. `server`
// sets the socket server's limits (tests shorten them).
processor::IpcLinkFactory EngineProcessLink(ipc::ServerOptions server = {});

// Whether the loader holds an engine library open: it holds one at a time,
// for the whole process, so a test checks that none is left for the next.
bool EngineLibraryLoaded();

}  // namespace qor::manager
