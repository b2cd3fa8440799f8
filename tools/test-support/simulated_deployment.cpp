#include "tools/test-support/simulated_deployment.h"

#include <chrono>

#include "libs/base/fs.h"
#include "tools/test-support/engine_release.h"

namespace qor::testing {

Result<std::unique_ptr<remote_sim::RemoteSim>> StartSimulatedDeployment(const std::string& dir, int apiPort,
                                                                        const std::string& engineLib,
                                                                        const std::string& extraIni,
                                                                        const std::string& engineExe) {
  const std::string app = fs::Join({dir, "app"});
  const std::string simDir = fs::Join({dir, "sim"});
  if (Error err = fs::MkdirAll(app, 0700)) return {nullptr, err};
  if (Error err = WriteEngineRelease(fs::Join({simDir, "releases"}), engineLib, engineExe)) return {nullptr, err};

  remote_sim::Options o;
  o.StateDir = simDir;
  o.ReleasesDir = fs::Join({simDir, "releases"});
  auto [sim, err] = remote_sim::RemoteSim::Start(o);
  if (err) return {nullptr, err};

  const std::string ini = "[remote]\napi_uri=" + sim->ApiUri() + "\ndevice_api_uri=" + sim->DeviceApiUri() +
                          "\nca_file=" + fs::Join({simDir, "ca.pem"}) + "\n[api]\nlisten=127.0.0.1:" +
                          std::to_string(apiPort) + "\n[qorproc-sim]\ncarrier_code=1234\n" + extraIni;
  if (Error werr = fs::WriteFileAtomic(fs::Join({app, "driver.ini"}), ini, 0600)) return {nullptr, werr};
  return {std::move(sim), {}};
}

httplib::Client LocalApiClient(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(std::chrono::seconds(5));
  c.set_read_timeout(std::chrono::seconds(30));
  return c;
}

nlohmann::json GetMe(int port) {
  auto r = LocalApiClient(port).Get("/me");
  if (!r || r->status != 200) return nlohmann::json::object();
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

}  // namespace qor::testing
