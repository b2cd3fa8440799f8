// qor-remote-sim: the simulated remote service, for the demonstration and
// multi-process tests. Runs until interrupted.

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "libs/base/log.h"
#include "tools/remote-sim/remote_sim.h"

namespace {

const char kUsage[] =
    "usage: qor-remote-sim --state DIR [options]\n"
    "  --state DIR            state folder (authority, issued certificates, pairings, reports)\n"
    "  --listen HOST:PORT     listen address (default 127.0.0.1:8443; port 0 picks a free one)\n"
    "  --pairing-code CODE    pairing code accepted by /pair (default 123456)\n"
    "  --releases DIR         releases folder with manifest.json (default STATE/releases)\n"
    "  --cert-validity D      lifetime of issued certificates, e.g. 90s, 15m, 24h, 365d (default 365d)\n"
    "  --max-skew D           accepted clock difference of request timestamps (default 300s)\n"
    "  --app-id ID            id of the application that devices pair with\n"
    "  --app-name NAME        its name (default \"Qorvane Demo\")\n"
    "  --admin-token TOKEN    administration token (default: random, written to STATE/admin_token)\n";

bool SplitHostPort(const std::string& s, std::string& host, int& port) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  host = s.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string p = s.substr(colon + 1);
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
  port = std::stoi(p);
  return !host.empty() && port <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
  qor::remote_sim::Options o;
  o.Port = 8443;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << a << "\n" << kUsage;
        std::exit(2);
      }
      out = argv[++i];
    };
    std::string v;
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--state") {
      value(o.StateDir);
    } else if (a == "--listen") {
      value(v);
      if (!SplitHostPort(v, o.Host, o.Port)) {
        std::cerr << "invalid listen address \"" << v << "\"\n";
        return 2;
      }
    } else if (a == "--pairing-code") {
      value(o.PairingCode);
    } else if (a == "--releases") {
      value(o.ReleasesDir);
    } else if (a == "--cert-validity" || a == "--max-skew") {
      value(v);
      auto [d, err] = qor::remote_sim::ParseDuration(v);
      if (err) {
        std::cerr << a << ": " << err.Text() << "\n";
        return 2;
      }
      (a == "--cert-validity" ? o.CertValidity : o.MaxClockSkew) = d;
    } else if (a == "--app-id") {
      value(o.AppId);
    } else if (a == "--app-name") {
      value(o.AppName);
    } else if (a == "--admin-token") {
      value(o.AdminToken);
    } else {
      std::cerr << "unknown argument \"" << a << "\"\n" << kUsage;
      return 2;
    }
  }
  if (o.StateDir.empty()) {
    std::cerr << kUsage;
    return 2;
  }

  // The server's tasks inherit this mask, so the signals reach sigwait below.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto [sim, err] = qor::remote_sim::RemoteSim::Start(o);
  if (err) QFATAL("[RemoteSim] unable to start : ", err);
  std::printf("qor-remote-sim listening on %s (api_uri %s, device_api_uri %s, ca_file %s)\n", sim->BaseUrl().c_str(),
              sim->ApiUri().c_str(), sim->DeviceApiUri().c_str(), sim->CaFile().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  QLOG("[RemoteSim] Signal", sig, "received, exiting...");
  sim->Stop();
  return 0;
}
