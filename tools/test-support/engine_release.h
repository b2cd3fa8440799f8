#pragma once

#include <string>

#include "libs/base/error.h"

namespace qor::testing {

// Makes the simulated engine library a release of the simulated remote
// service: "qorproc.zip" holding it as "qorproc.so" (and, when given, the
// engine executable of the out-of-process mode as "qorproc", executable),
// and the "manifest.json" that offers it, in `releasesDir` (created if
// needed).
Error WriteEngineRelease(const std::string& releasesDir, const std::string& engineLib,
                         const std::string& engineExe = "");

}  // namespace qor::testing
