#pragma once

// What code outside driver-manager/ may know of the self-update: where it
// puts the window module of a new release (`self_update::WindowModulePlaces`,
// `self_update::kWindowModuleName`), which the program's loader of that
// module must agree with.

#include "driver-manager/internal/self-update/self_update.h"
