// The whole program as a user meets it: the real executable, the simulated
// remote service over TLS on loopback, the simulated engine delivered as a
// release and installed by the updater, and nothing but HTTP to talk to it.

#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "libs/base/fs.h"
#include "libs/base/test_support.h"
#include "tools/remote-sim/remote_sim.h"
#include "tools/test-support/simulated_deployment.h"
#include "tools/test-support/process.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using qor::testing::Process;
using qor::testing::TempDir;
namespace fs = qor::fs;

// Checks that ask the program over HTTP look every 100 ms, so that the
// waiting does not flood the program with requests (and its log with lines).
bool Eventually(const std::function<bool()>& check, std::chrono::milliseconds deadline) {
  return qor::testing::PollUntil(check, deadline, 100ms);
}


class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = dir_.Sub("app");
    port_ = qor::testing::FreeLoopbackPort();
    ASSERT_GT(port_, 0);
    auto [sim, err] = qor::testing::StartSimulatedDeployment(dir_.path(), port_, QOR_ENGINE_LIB);
    ASSERT_FALSE(err) << err.Text();
    sim_ = std::move(sim);
  }

  std::unique_ptr<Process> StartProgram(const std::string& log) {
    auto p = std::make_unique<Process>(QOR_DRIVER_UI_EXE, std::vector<std::string>{"-headless", "-fucp"}, app_, dir_.Sub(log));
    EXPECT_TRUE(p->Started());
    return p;
  }

  httplib::Client Client() { return qor::testing::LocalApiClient(port_); }

  json Me() { return qor::testing::GetMe(port_); }

  // True while another request holds the single-access mark. Probes look
  // every 20 ms: each one takes the mark itself for a moment.
  bool WaitBusy() {
    return qor::testing::PollUntil(
        [&] {
          auto r = Client().Get("/me");
          return r && r->status == 423;
        },
        30s, 20ms);
  }

  // Sends a request that a busy probe must not turn away: it goes again
  // while the answer is 423, since a probe may hold the mark as it arrives.
  static httplib::Result PastProbes(const std::function<httplib::Result()>& send) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      auto got = send();
      if (!got || got->status != 423 || std::chrono::steady_clock::now() > until) return got;
    }
  }

  // Stops the program with `signo` and checks that it shut down as it
  // should: the signal taken by the manager, the running work ended within
  // the shutdown's limit, status 0.
  static void StopCleanly(Process& program, int signo, const std::string& signal_text) {
    program.Signal(signo);
    auto exit = program.Wait(30s);
    ASSERT_TRUE(exit.exited) << "still running, or ended by a signal\n" << program.Output();
    EXPECT_EQ(exit.status, 0) << program.Output();
    const std::string out = program.Output();
    EXPECT_NE(out.find("[Manager] Signal " + signal_text + " received, exiting..."), std::string::npos)
        << "the manager did not take the signal\n"
        << out;
    EXPECT_NE(out.find("[Manager] State WG finished"), std::string::npos)
        << "the shutdown gave up on running work\n"
        << out;
  }

  void Engine(const std::vector<std::string>& command) {
    std::vector<std::string> args = {"--base", app_};
    args.insert(args.end(), command.begin(), command.end());
    auto r = qor::testing::RunProgram(QOR_ENGINE_CTL, args, app_, dir_.Sub("ctl.log"), 10s);
    ASSERT_TRUE(r.exit.exited && r.exit.status == 0) << r.output;
  }

  TempDir dir_;
  std::string app_;
  std::unique_ptr<qor::remote_sim::RemoteSim> sim_;
  int port_ = 0;
};

TEST_F(ProgramTest, RegistersConnectsAndServesCardsAndTokensOverHttp) {
  auto program = StartProgram("program.log");
  ASSERT_TRUE(Eventually([&] { return Me().value("ready", false); }, 30s)) << program->Output();

  // Before anything else: no identity, not connected, nothing routed there.
  json me = Me();
  EXPECT_FALSE(me.value("registered", true));
  EXPECT_FALSE(me.contains("id"));
  {
    auto c = Client();
    auto st = c.Get("/state");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->status, 425);
    EXPECT_EQ(json::parse(st->body).value("error", ""), "This device is not connected");
    auto nf = c.Get("/no/such/route");
    ASSERT_TRUE(nf);
    EXPECT_EQ(nf->status, 404);
    EXPECT_EQ(nf->body, "null");
  }

  {
    auto c = Client();
    auto r = c.Post("/me/register", R"({"device_id":"e2e-device-1","pairing_code":"123456"})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204) << r->body << "\n" << program->Output();
  }
  ASSERT_TRUE(Eventually(
      [&] {
        json m = Me();
        return m.value("registered", false) && m.value("paired", false) && m.value("up_to_date", false);
      },
      60s))
      << Me().dump() << "\n"
      << program->Output();
  EXPECT_EQ(Me().value("id", ""), "e2e-device-1");
  // The updater installed the engine from the release.
  EXPECT_TRUE(fs::ReadFile(fs::Join({app_, "lib/qorproc/qorproc.so"})).err.Ok());

  // The update pass that installed the engine connects it by itself, in
  // whatever order pairing and the pass ended: nobody asks for it here.
  ASSERT_TRUE(Eventually([&] { return Me().value("connected", false) && Me().value("connecting", false); }, 30s))
      << Me().dump() << "\n"
      << program->Output();
  {
    // So a request to connect now finds the engine connected already.
    auto r = Client().Post("/me/connect", "", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422) << r->body;
    EXPECT_EQ(json::parse(r->body, nullptr, false).value("error", ""), "connect error : already connected") << r->body;
  }

  Engine({"insert", "cpx"});
  Engine({"insert", "cv"});
  {
    auto c = Client();
    auto r = c.Get("/state");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    json data = json::parse(r->body)["data"];
    EXPECT_TRUE(data["cpx"]["detected"].get<bool>());
    EXPECT_TRUE(data["cv"]["detected"].get<bool>());
    EXPECT_FALSE(data["cv"]["serial_number"].get<std::string>().empty());
  }

  // A usage token takes its five seconds; meanwhile every other request is
  // told at once that one is running.
  auto token = std::async(std::launch::async, [&] {
    return PastProbes([&] {
      return Client().Post("/usage-token", R"({"pin_code":"1234","consent":true})", "application/json");
    });
  });
  ASSERT_TRUE(WaitBusy()) << program->Output();
  {
    auto busy = Client().Get("/me");
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 423);
    json body = json::parse(busy->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << busy->body;
    EXPECT_EQ(body.value("error", ""), "A request is already ongoing");
  }
  ASSERT_EQ(token.wait_for(60s), std::future_status::ready);
  auto r = token.get();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_FALSE(json::parse(r->body)["data"].value("usage_token", "").empty());
  // The token never reaches the program's log in clear.
  {
    auto [log, err] = program->ReadOutput();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(log.find(json::parse(r->body)["data"].value("usage_token", "")), std::string::npos);
  }

  ASSERT_NO_FATAL_FAILURE(StopCleanly(*program, SIGTERM, "terminated"));

  // A second start finds its identity and its installed engine again.
  auto again = StartProgram("program2.log");
  EXPECT_TRUE(Eventually(
      [&] {
        json m = Me();
        return m.value("registered", false) && m.value("paired", false) && m.value("up_to_date", false);
      },
      60s))
      << again->Output();
  StopCleanly(*again, SIGINT, "interrupt");
}

// The engine announcing its end must not leave the local API dead: the
// request waiting on it ends with an error that says so, the next request is
// served, and the engine comes back by itself, connected.
TEST_F(ProgramTest, EngineEndReleasesTheApiAndTheEngineComesBack) {
  // The engine takes its time to answer, so that a request can be caught
  // waiting when it ends, and says in the log when a request has arrived.
  auto ini = fs::ReadFile(fs::Join({app_, "driver.ini"}));
  ASSERT_TRUE(ini.err.Ok());
  ASSERT_FALSE(fs::WriteFileAtomic(fs::Join({app_, "driver.ini"}),
                                   ini.value() + "answer_delay_ms=10000\n[qorproc]\nsend_logs_to_events=true\n"
                                               "[interface]\nlogs=true\n",
                                   0600));
  const std::string gone = "[Manager][Processor] the engine can no longer answer : it announced its end";
  auto program = StartProgram("program.log");
  // Standard error, then the diagnostic log that takes over from the first
  // event line on.
  auto said = [&] {
    auto [log, err] = fs::ReadFile(fs::Join({app_, "driver.log"}));
    (void)err;  // no diagnostic log yet: everything is on standard error
    return program->Output() + log;
  };
  auto count = [&](const std::string& text) {
    const std::string all = said();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  };
  auto error = [](const httplib::Result& r) {
    json j = json::parse(r->body, nullptr, false);
    return j.is_object() ? j.value("error", "") : r->body;
  };

  ASSERT_TRUE(Eventually([&] { return Me().value("ready", false); }, 30s)) << program->Output();
  auto reg = Client().Post("/me/register", R"({"device_id":"e2e-device-2","pairing_code":"123456"})",
                           "application/json");
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->status, 204) << reg->body << "\n" << program->Output();
  // Pairing completes while the update pass and the engine's start run: the
  // engine connects by itself whichever ends first.
  ASSERT_TRUE(Eventually([&] { return Me().value("connected", false); }, 60s)) << Me().dump() << "\n"
                                                                                << program->Output();

  // A card-state request waiting on the engine when it ends.
  auto state = std::async(std::launch::async, [&] { return PastProbes([&] { return Client().Get("/state"); }); });
  ASSERT_TRUE(WaitBusy());
  Engine({"shutdown"});
  auto r = state.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(error(r), gone);
  json me = Me();
  ASSERT_TRUE(me.contains("connected")) << "the next request was not served";

  // The engine is loaded again, without anyone asking.
  ASSERT_TRUE(Eventually([&] { return count("[Manager][Processor] restarting the engine") == 1; }, 30s)) << said();
  ASSERT_TRUE(Eventually([&] { return Me().value("connected", false); }, 30s)) << said();
  auto again = Client().Get("/state");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;

  // A usage-token request caught by the engine's end, then the next request.
  Engine({"insert", "cpx"});
  auto token = std::async(std::launch::async, [&] {
    return PastProbes([&] {
      return Client().Post("/usage-token", R"({"pin_code":"1234","consent":true})", "application/json");
    });
  });
  // The request reaches the engine after the usage-token pause.
  ASSERT_TRUE(Eventually([&] { return count("REQ__USAGE_TOKEN answered in 10000 ms") == 1; }, 30s)) << said();
  Engine({"shutdown"});
  r = token.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(error(r), gone);
  auto next = Client().Get("/me");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);

  program->Signal(SIGTERM);
  auto exit = program->Wait(30s);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 0) << said();
}

}  // namespace
