#pragma once

// The remote client as code outside driver-manager/ may build it: tests
// that run it against the simulated service (tests/remote, tests/updater)
// construct it with `remote::NewRemoteClient` on a bus and a state of their
// own, and use the `remote::RemoteClient` it returns. Everything else under
// driver-manager/internal/ stays the manager's own.

#include "driver-manager/internal/remote/remote_client.h"
