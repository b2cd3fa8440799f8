// The whole program meets an outage of the remote service: the real
// executable starts with its identity in place while the simulated service is
// down, and nothing but the service coming back (no request, no restart)
// brings the device to paired, up to date and connected.

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "libs/base/fs.h"
#include "libs/base/test_support.h"
#include "tools/remote-sim/remote_sim.h"
#include "tools/test-support/process.h"
#include "tools/test-support/simulated_deployment.h"
#include "tools/test-support/test_ca.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using qor::testing::Process;
using qor::testing::TempDir;
namespace fs = qor::fs;

constexpr const char* kDevice = "e2e-outage-1";

TEST(OutageTest, TheServiceStoppedAtStartAndBackTenSecondsLaterIsReachedByItself) {
  TempDir dir;
  const std::string app = dir.Sub("app");
  const std::string simDir = dir.Sub("sim");
  const int apiPort = qor::testing::FreeLoopbackPort();
  ASSERT_GT(apiPort, 0);
  auto [sim, err] = qor::testing::StartSimulatedDeployment(dir.path(), apiPort, QOR_ENGINE_LIB);
  ASSERT_FALSE(err) << err.Text();

  // A device registered and paired earlier, whose engine is not installed
  // yet; then the service goes down.
  auto [identity, ierr] = sim->IssueDeviceCertificate(kDevice, std::chrono::hours(24 * 365));
  ASSERT_FALSE(ierr) << ierr.Text();
  ASSERT_FALSE(qor::testing::WritePemPair(identity, fs::Join({app, "device_public_key.pem"}),
                                          fs::Join({app, "device_private_key.pem"})));
  qor::remote_sim::Options simOptions = sim->GetOptions();
  simOptions.Port = sim->Port();
  simOptions.ReleasesDir = fs::Join({simDir, "releases"});
  sim->Stop();
  sim.reset();
  json pairings = {{kDevice, {{"app_id", simOptions.AppId}, {"app_name", simOptions.AppName}, {"paired_at", 0}}}};
  ASSERT_FALSE(fs::WriteFileAtomic(fs::Join({simDir, "pairings.json"}), pairings.dump(2), 0600));

  const auto started = std::chrono::steady_clock::now();
  Process program(QOR_DRIVER_UI_EXE, {"-headless", "-fucp"}, app, dir.Sub("program.log"));
  ASSERT_TRUE(program.Started());

  // Meanwhile the device is registered, not connected, and /me says that a
  // retry is coming and when.
  json me;
  ASSERT_TRUE(qor::testing::PollUntil(
      [&] {
        me = qor::testing::GetMe(apiPort);
        return me.value("registered", false) && me.contains("retry") && me["retry"].contains("remote") &&
               me["retry"].contains("update");
      },
      30s, 100ms))
      << me.dump() << "\n"
      << program.Output();
  EXPECT_FALSE(me.value("connected", true));
  EXPECT_FALSE(me.value("paired", true));
  EXPECT_FALSE(me.value("up_to_date", true));
  for (const char* what : {"remote", "update"}) {
    const json r = me["retry"].value(what, json::object());
    EXPECT_GE(r.value("attempt", 0), 1) << r.dump();
    EXPECT_FALSE(r.value("error", "").empty()) << r.dump();
    EXPECT_EQ(r.value("next_try", "").size(), std::string("2026-12-17T10:00:05.123Z").size()) << r.dump();
  }

  // The service comes back ten seconds after the start.
  std::this_thread::sleep_until(started + 10s);
  auto [back, berr] = qor::remote_sim::RemoteSim::Start(simOptions);
  ASSERT_FALSE(berr) << berr.Text();
  const auto serviceBack = std::chrono::steady_clock::now();

  ASSERT_TRUE(qor::testing::PollUntil(
      [&] {
        me = qor::testing::GetMe(apiPort);
        return me.value("connected", false);
      },
      90s, 100ms))
      << me.dump() << "\n"
      << program.Output();
  const auto connected = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(connected - serviceBack).count();
  std::printf("from the service's return to connected: %.1f s\n", seconds);
  ::testing::Test::RecordProperty("service_back_to_connected_ms",
                                  static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       connected - serviceBack)
                                                       .count()));
  EXPECT_TRUE(me.value("paired", false));
  EXPECT_TRUE(me.value("up_to_date", false));
  EXPECT_EQ(me.value("id", ""), kDevice);
  // Every retry ended with its success.
  EXPECT_EQ(me["retry"], json::object()) << me.dump();
  EXPECT_TRUE(fs::ReadFile(fs::Join({app, "lib/qorproc/qorproc.so"})).err.Ok());

  program.Signal(SIGTERM);
  auto exit = program.Wait(30s);
  EXPECT_TRUE(exit.exited) << program.Output();
  EXPECT_EQ(exit.status, 0) << program.Output();
  const std::string log = program.Output();
  EXPECT_NE(log.find("[Remote] the remote service cannot be reached"), std::string::npos) << log;
  EXPECT_NE(log.find("[Remote] the remote service answers again"), std::string::npos) << log;
  // The outage as the log tells it, beside the figure above.
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    if (line.find("[Remote]") != std::string::npos || line.find("[Updater] update pass") != std::string::npos) {
      std::printf("%s\n", line.c_str());
    }
    at = end + 1;
  }
}

}  // namespace
