// The whole program with the engine as its own process: the real executable
// in "ipc" mode, the simulated remote service over TLS on loopback, the
// simulated engine executable delivered as a release and started by the
// program, and nothing but HTTP and signals to talk to it.

#include <errno.h>
#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <string>

#include "libs/base/fs.h"
#include "libs/base/test_support.h"
#include "tools/remote-sim/remote_sim.h"
#include "tests/ipc/find_process.h"
#include "tools/test-support/simulated_deployment.h"
#include "tools/test-support/process.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using qor::testing::PollUntil;
using qor::testing::Process;
using qor::testing::TempDir;
namespace fs = qor::fs;

// Checks that ask the program (over HTTP, or by reading its log) look every
// 100 ms, so that waiting does not load the program under test.
constexpr auto kAsk = 100ms;

class ProgramIpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = dir_.Sub("app");
    port_ = qor::testing::FreeLoopbackPort();
    ASSERT_GT(port_, 0);
    // The executable of the out-of-process mode beside the library.
    auto [sim, err] = qor::testing::StartSimulatedDeployment(
        dir_.path(), port_, QOR_ENGINE_LIB, "[interface]\nlogs=true\n[qorproc]\nmode=ipc\nsend_logs_to_events=true\n",
        QOR_ENGINE_EXE);
    ASSERT_FALSE(err) << err.Text();
    sim_ = std::move(sim);
  }

  httplib::Client Client() { return qor::testing::LocalApiClient(port_); }

  json Me() { return qor::testing::GetMe(port_); }

  void Engine(const std::vector<std::string>& command) {
    std::vector<std::string> args = {"--base", app_};
    args.insert(args.end(), command.begin(), command.end());
    auto r = qor::testing::RunProgram(QOR_ENGINE_CTL, args, app_, dir_.Sub("ctl.log"), 10s);
    ASSERT_TRUE(r.exit.exited && r.exit.status == 0) << r.output;
  }

  // What the program said: its standard error, then the diagnostic log that
  // takes over from the first event line on.
  std::string Said(Process& program) {
    auto [log, err] = fs::ReadFile(fs::Join({app_, "driver.log"}));
    (void)err;  // no diagnostic log yet: everything is on standard error
    return program.Output() + log;
  }

  void RegisteredAndConnected(Process& program, const std::string& device) {
    ASSERT_TRUE(program.Started());
    ASSERT_TRUE(PollUntil([&] { return Me().value("ready", false); }, 30s, kAsk)) << Said(program);
    {
      auto r = Client().Post("/me/register", R"({"device_id":")" + device + R"(","pairing_code":"123456"})",
                             "application/json");
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 204) << r->body << "\n" << Said(program);
    }
    ASSERT_TRUE(PollUntil(
        [&] {
          json m = Me();
          return m.value("registered", false) && m.value("paired", false) && m.value("up_to_date", false);
        },
        60s, kAsk))
        << Me().dump() << "\n"
        << Said(program);
    if (!PollUntil([&] { return Me().value("connected", false); }, 5s, kAsk)) {
      auto r = Client().Post("/me/connect", "", "application/json");
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->status == 204 || r->status == 422) << r->status << " " << r->body;
    }
    ASSERT_TRUE(PollUntil([&] { return Me().value("connected", false); }, 30s, kAsk)) << Me().dump() << "\n"
                                                                                << Said(program);
  }

  int EnginePid() { return qor::ipc_test::ProcessWithArgument("--path=lib/qorproc", app_); }

  static bool Exists(int pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

  TempDir dir_;
  std::string app_;
  std::unique_ptr<qor::remote_sim::RemoteSim> sim_;
  int port_ = 0;
};

TEST_F(ProgramIpcTest, ServesThroughTheEngineProcessAndOutlivesIt) {
  Process program(QOR_DRIVER_UI_EXE, {"-headless", "-fucp"}, app_, dir_.Sub("program.log"));
  ASSERT_NO_FATAL_FAILURE(RegisteredAndConnected(program, "ipc-device-1"));

  // The engine runs as its own process, started by the program from the
  // installed release (the folder is relative: the program runs in its
  // current folder).
  const int engine = qor::ipc_test::ProcessWithArgument("--path=lib/qorproc", app_);
  ASSERT_GT(engine, 0) << Said(program);
  EXPECT_NE(engine, program.Pid());

  Engine({"insert", "cpx"});
  Engine({"insert", "cv"});
  {
    auto r = Client().Get("/state");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    json data = json::parse(r->body)["data"];
    EXPECT_TRUE(data["cpx"]["detected"].get<bool>());
    EXPECT_TRUE(data["cv"]["detected"].get<bool>());
  }
  {
    auto r = Client().Post("/usage-token", R"({"pin_code":"1234","consent":true})", "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const std::string token = json::parse(r->body)["data"].value("usage_token", "");
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(Said(program).find(token), std::string::npos) << "the usage token reached the log";
  }

  // The engine dies without a word.
  ASSERT_EQ(::kill(engine, SIGKILL), 0);
  ASSERT_TRUE(PollUntil([&] { return !Me().value("connected", true); }, 10s, kAsk)) << Me().dump() << "\n"
                                                                              << Said(program);
  EXPECT_TRUE(Me().value("ready", false)) << "the program is still up";
  // The event line is written once the flags are already cleared.
  for (const char* line : {"qorproc disconnected or closed", "QOR Manager Event [PROCESSOR__NOT_LOADED]",
                           "[Manager][Processor] engine restart in "}) {
    EXPECT_TRUE(PollUntil([&] { return Said(program).find(line) != std::string::npos; }, 10s, kAsk))
        << line << "\n" << Said(program);
  }

  // A new engine process comes by itself, on the same socket.
  ASSERT_TRUE(PollUntil([&] { return Me().value("connected", false); }, 30s, kAsk)) << Said(program);
  const int second = qor::ipc_test::ProcessWithArgument("--path=lib/qorproc", app_);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, engine);
  {
    auto r = Client().Get("/state");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }

  const auto t0 = std::chrono::steady_clock::now();
  program.Signal(SIGTERM);
  auto exit = program.Wait(5s);
  EXPECT_TRUE(exit.exited) << "still running 5 s after SIGTERM\n" << Said(program);
  EXPECT_EQ(exit.status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// A workstation left alone for weeks: the engine process killed again and
// again, then hung (stopped), comes back connected each time without anyone
// asking, every ended process reaped; and a program that ends while its
// engine is stopped leaves no engine behind.
TEST_F(ProgramIpcTest, TheEngineComesBackAfterKillsAndAStopAndNoneOutlivesTheProgram) {
  Process program(QOR_DRIVER_UI_EXE, {"-headless", "-fucp"}, app_, dir_.Sub("program.log"));
  ASSERT_NO_FATAL_FAILURE(RegisteredAndConnected(program, "ipc-device-2"));

  // Back, connected, with another engine process, and the old one reaped.
  auto comesBack = [&](int old) {
    ASSERT_TRUE(PollUntil(
        [&] {
          const int now = EnginePid();
          return now > 0 && now != old && Me().value("connected", false);
        },
        60s, kAsk))
        << Me().dump() << "\n"
        << Said(program);
    EXPECT_TRUE(PollUntil([&] { return !Exists(old); }, 10s, kAsk)) << "engine " << old << " was not reaped";
    EXPECT_EQ(qor::ipc_test::ChildrenOf(program.Pid(), 'Z'), std::vector<int>{}) << "zombies left";
  };

  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round));
    const int engine = EnginePid();
    ASSERT_GT(engine, 0) << Said(program);
    ASSERT_EQ(::kill(engine, SIGKILL), 0);
    ASSERT_NO_FATAL_FAILURE(comesBack(engine));
  }

  // The engine stops answering: the request that waits on it ends with the
  // reason once the limit has passed, and the engine is replaced.
  {
    const int engine = EnginePid();
    ASSERT_GT(engine, 0);
    ASSERT_EQ(::kill(engine, SIGSTOP), 0);
    httplib::Client c = Client();
    c.set_read_timeout(std::chrono::seconds(90));
    auto r = c.Get("/state");
    ASSERT_TRUE(r) << "no answer while the engine is stopped\n" << Said(program);
    EXPECT_EQ(r->status, 500) << r->body;
    EXPECT_EQ(json::parse(r->body, nullptr, false).value("error", ""),
              "[Manager][Processor] the engine did not answer within 30s");
    ASSERT_NO_FATAL_FAILURE(comesBack(engine));
    auto again = Client().Get("/state");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200) << again->body;
  }
  const std::string said = Said(program);
  EXPECT_NE(said.find("[Manager][Processor] engine restart in "), std::string::npos) << said;

  // Stopped when the program ends: ended with it, not orphaned.
  const int last = EnginePid();
  ASSERT_GT(last, 0);
  ASSERT_EQ(::kill(last, SIGSTOP), 0);
  const auto t0 = std::chrono::steady_clock::now();
  program.Signal(SIGTERM);
  auto exit = program.Wait(10s);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(exit.exited) << Said(program);
  EXPECT_EQ(exit.status, 0) << Said(program);
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(Exists(last)) << "the stopped engine outlived the program";
  if (Exists(last)) ::kill(last, SIGKILL);
}

}  // namespace
