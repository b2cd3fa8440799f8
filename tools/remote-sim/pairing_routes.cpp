// Pairing: "/pair" pairs the device of a client certificate with the
// service's app when it gives the pairing code, "/my-app" names that app;
// the pairings are kept in <state>/pairings.json.

#include <mutex>
#include <string>
#include <utility>

#include "libs/base/fs.h"
#include "libs/base/log.h"
#include "tools/remote-sim/remote_sim.h"
#include "tools/remote-sim/remote_sim_internal.h"

namespace qor::remote_sim {

bool RemoteSim::IsPaired(const std::string& deviceId) const {
  std::lock_guard lock(mu_);
  return pairings_.count(deviceId) > 0;
}

Error RemoteSim::savePairings() {
  ordered_json j = ordered_json::object();
  for (const auto& [device, app] : pairings_) {
    ordered_json p = ordered_json::object();
    p["app_id"] = app.first;
    p["app_name"] = app.second;
    j[device] = p;
  }
  return fs::WriteFileAtomic(fs::Join({options_.StateDir, "pairings.json"}), j.dump(2) + "\n", 0600);
}

void Handlers::pair(const httplib::Request& req, httplib::Response& res) {
  auto id = device(req, res);
  if (!id) return;
  auto code = body<std::string>(req, res, [](const json& j, std::string& out) { return ReadText(j, "code", out); });
  if (!code) return;
  if (!ConstantTimeEqual(*code, sim.options_.PairingCode)) return Text(res, 403, "invalid pairing code");
  std::lock_guard lock(sim.mu_);
  sim.pairings_[*id] = {sim.options_.AppId, sim.options_.AppName};
  if (Error e = sim.savePairings()) return Text(res, 500, "unable to record the pairing: " + e.Text());
  QLOG("[RemoteSim] Device", *id, "paired with", sim.options_.AppName);
  res.status = 204;
}

void Handlers::myApp(const httplib::Request& req, httplib::Response& res) {
  auto id = device(req, res);
  if (!id) return;
  std::pair<std::string, std::string> app;
  {
    std::lock_guard lock(sim.mu_);
    auto it = sim.pairings_.find(*id);
    if (it == sim.pairings_.end()) return Text(res, 412, "device is not paired with an app");
    app = it->second;
  }
  ordered_json data = ordered_json::object();
  data["id"] = app.first;
  data["name"] = app.second;
  JsonAnswer(res, 200, EnvelopeOf(std::move(data)));
}

}  // namespace qor::remote_sim
