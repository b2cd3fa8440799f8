#pragma once

// The updater as code outside driver-manager/ may build it: tests and the
// install benchmark (tests/updater) construct `updater::Updater::NewUpdater`
// with `updater::Options` and a release source, usually the manager's own
// `RemoteReleaseSource` over a remote client. Everything else under
// driver-manager/internal/ stays the manager's own.

#include "driver-manager/internal/updater/updater.h"
#include "driver-manager/remote_release_source.h"
