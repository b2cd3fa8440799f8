#pragma once

// The local API as code outside driver-manager/ may build it: the stream
// benchmark starts `api::NewApi` on a bus of its own, and the remote
// client's tests call the `api::Controller`'s handlers directly. Everything
// else under driver-manager/internal/ stays the manager's own.

#include "driver-manager/internal/api/api/api.h"
#include "driver-manager/internal/api/controller/controller.h"
