#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "libs/base/error.h"
#include "tools/remote-sim/remote_sim.h"

namespace qor::testing {

// What a whole-program test runs against: the simulated remote service in
// `<dir>/sim`, offering the simulated engine as its one release, and the
// program's base folder `<dir>/app` whose driver.ini points at that service
// and serves the local API on 127.0.0.1:`apiPort`. `extraIni` is appended
// to the file (sections of the test's own); `engineExe`, when given, joins
// the release as the engine program of the out-of-process mode.
Result<std::unique_ptr<remote_sim::RemoteSim>> StartSimulatedDeployment(const std::string& dir, int apiPort,
                                                                        const std::string& engineLib,
                                                                        const std::string& extraIni = "",
                                                                        const std::string& engineExe = "");

// A client of the program's local API on 127.0.0.1:`port`, with timeouts
// that a loaded machine stays inside.
httplib::Client LocalApiClient(int port);

// GET /me as JSON; an empty object while the program gives no 200 answer.
nlohmann::json GetMe(int port);

}  // namespace qor::testing
