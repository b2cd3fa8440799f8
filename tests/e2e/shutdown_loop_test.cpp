// Signals at random moments of the first seconds of a registration, in both
// engine modes: whatever the program is doing (registering, updating,
// installing, loading or starting its engine), SIGINT or SIGTERM ends it
// within its 5-second shutdown, with status 0, and no engine process
// outlives it.
//
// Each mode runs QOR_SHUTDOWN_RUNS times (default 6). The loop prints one
// line per mode with the shutdown times (signal to exit):
//   shutdown-times mode=<mode> runs=<n> min=<ms> median=<ms> max=<ms> over-5s=<n>
// A run that has not ended 15 s after its signal is a hang; one that ends
// after 5 s fails only with QOR_SHUTDOWN_STRICT=1, which scripts/shutdown-loop
// sets for its 200 runs per mode in a release build: a sanitizer build on a
// loaded machine may take longer than the release program it stands for.

#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/fs.h"
#include "libs/base/test_support.h"
#include "tests/ipc/find_process.h"
#include "tools/remote-sim/remote_sim.h"
#include "tools/test-support/process.h"
#include "tools/test-support/simulated_deployment.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using qor::testing::PollUntil;
using qor::testing::Process;
using qor::testing::TempDir;
namespace fs = qor::fs;

// The shutdown the program promises, signal to exit, and the time after
// which a run counts as hung.
constexpr auto kShutdown = 5s;
constexpr auto kHung = 15s;
// Signals fall anywhere in this window after the registration request.
constexpr int kWindowMs = 3000;

bool Strict() {
  const char* v = std::getenv("QOR_SHUTDOWN_STRICT");
  return v != nullptr && std::string(v) == "1";
}

int Runs() {
  const char* v = std::getenv("QOR_SHUTDOWN_RUNS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 6;
}

void Loop(const std::string& mode) {
  TempDir dir;
  const std::string app = dir.Sub("app");
  const int port = qor::testing::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  auto [sim, err] = qor::testing::StartSimulatedDeployment(
      dir.path(), port, QOR_ENGINE_LIB, "[qorproc]\nmode=" + mode + "\nsend_logs_to_events=true\n", QOR_ENGINE_EXE);
  ASSERT_FALSE(err) << err.Text();
  auto [ini, iniErr] = fs::ReadFile(fs::Join({app, "driver.ini"}));
  ASSERT_FALSE(iniErr) << iniErr.Text();

  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay(0, kWindowMs);
  std::printf("shutdown loop mode=%s seed=%u\n", mode.c_str(), seed);

  std::vector<double> times;
  int over = 0;
  const int runs = Runs();
  for (int run = 0; run < runs; ++run) {
    // A device that was never registered, every time.
    ASSERT_FALSE(fs::RemoveAll(app));
    ASSERT_FALSE(fs::MkdirAll(app, 0700));
    ASSERT_FALSE(fs::WriteFileAtomic(fs::Join({app, "driver.ini"}), ini, 0600));
    const int wait = delay(rng);
    const int signo = rng() % 2 == 0 ? SIGINT : SIGTERM;
    SCOPED_TRACE("run " + std::to_string(run) + ": " + (signo == SIGINT ? "SIGINT" : "SIGTERM") + " " +
                 std::to_string(wait) + " ms after the registration request");

    Process program(QOR_DRIVER_UI_EXE, {"-headless", "-fucp"}, app, dir.Sub("program-" + std::to_string(run) + ".log"));
    ASSERT_TRUE(program.Started());
    ASSERT_TRUE(PollUntil([&] { return qor::testing::GetMe(port).value("ready", false); }, 30s, 20ms))
        << program.Output();

    const auto asked = std::chrono::steady_clock::now();
    auto registration = std::async(std::launch::async, [&] {
      const std::string body = R"({"device_id":"loop-)" + mode + "-" + std::to_string(run) +
                               R"(","pairing_code":"123456"})";
      return qor::testing::LocalApiClient(port).Post("/me/register", body, "application/json");
    });
    std::this_thread::sleep_until(asked + std::chrono::milliseconds(wait));
    const auto signalled = std::chrono::steady_clock::now();
    program.Signal(signo);
    const Process::Exit exit = program.Wait(kHung);
    const auto took = std::chrono::steady_clock::now() - signalled;
    (void)registration.get();  // answered, refused or cut off by the shutdown: either is fine here
    times.push_back(std::chrono::duration<double, std::milli>(took).count());
    if (took >= kShutdown) ++over;

    EXPECT_TRUE(exit.exited) << "still running " << kHung.count() << " s after the signal\n" << program.Output();
    EXPECT_EQ(exit.status, 0) << program.Output();
    if (Strict()) {
      EXPECT_LT(took, kShutdown) << program.Output();
    }
    if (mode == "ipc") {
      const int left = qor::ipc_test::ProcessWithArgument("--path=lib/qorproc", app);
      EXPECT_EQ(left, -1) << "an engine process outlived the program";
      if (left > 0) ::kill(left, SIGKILL);
    }
    if (::testing::Test::HasFailure()) break;
  }

  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    std::printf("shutdown-times mode=%s runs=%zu min=%.0f median=%.0f max=%.0f over-5s=%d\n", mode.c_str(),
                times.size(), times.front(), times[times.size() / 2], times.back(), over);
  }
  std::fflush(stdout);
}

TEST(ShutdownLoop, LibraryMode) { Loop("lib"); }

TEST(ShutdownLoop, ProcessMode) { Loop("ipc"); }

}  // namespace
