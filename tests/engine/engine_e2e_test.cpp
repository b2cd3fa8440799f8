/*
 * Drives the engine supervisor directly through an EngineRig, with the simulated engine library
 * and no HTTP program in front. Each test marks the rig's recorded events, publishes a bus event
 * or sends an engine request, and waits for the outcome that follows that mark. The simulated
 * engine is steered from outside by the control tool run against the rig's base directory.
 * Together the tests cover loading, initialising, connecting, card and token requests, offline
 * periods, the engine's own end, termination under load and load failures, and each one must leave
 * the engine library unloaded.
 */
#include <chrono>
#include <filesystem>
#include <future>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/base/fs.h"
#include "tests/engine/engine_fixture.h"

namespace qor::engine_test {
namespace {

using namespace std::chrono_literals;
namespace pe = qor::processor_events;
namespace ev = qor::events;
using pe::Event;
using qor::testing::PollUntil;

// Bounds every wait on a future, so that a hung call fails the test instead of blocking the whole
// run.
constexpr auto kWait = 10s;

Event E(pe::Code c) { return Event{c, "", nullptr}; }

// The carrier code 2468 is the only one the usage-token and carrier-code checks expect to be
// accepted. With send_logs_to_events on, the engine's log lines come back as PROCESSOR__OUT_EVENT
// with LOG__INFO, which the first test counts.
const char* kIni =
    "[qorproc]\nsend_logs_to_events = true\n"
    "[qorproc-sim]\ncarrier_code = 2468\nretry_seconds = 1\n";

class EngineE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig_.Ok()) << rig_.Problem(); }
  // The reset runs on its own thread so that an unload that never returns is caught by kWait
  // instead of hanging teardown.
  void TearDown() override {
    // No test leaves the engine library open for the next one.
    auto gone = std::async(std::launch::async, [&] { rig_.p.reset(); });
    ASSERT_EQ(gone.wait_for(kWait), std::future_status::ready);
    EXPECT_FALSE(manager::EngineLibraryLoaded());
  }
  // The mark is taken before the publish so the wait sees only events caused by it. The Connected
  // flag is then polled because it may be set after CONNECTION_STARTED arrives. Its fatal asserts
  // only leave this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void Connected() {
    rig_.DeviceReady();
    size_t m = rig_.Mark();
    rig_.Publish(ev::PROCESSOR__CONNECT_REQ);
    ASSERT_TRUE(rig_.WaitFor(ev::PROCESSOR__CONNECTION_STARTED, m));
    ASSERT_TRUE(PollUntil([&] { return rig_.state.Connected.load(); }));
  }
  // Runs the blocking request on another thread. On timeout it records a failure and terminates
  // the supervisor, so that f.get() returns instead of blocking forever. The lambda may capture
  // req and expected by reference because f.get() runs before they go out of scope.
  Result<Event> Ask(const Event& req, std::vector<pe::Code> expected) {
    auto f = std::async(std::launch::async, [&] { return rig_.p->SendEventRequestAndWaitForResponse(req, expected); });
    if (f.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "no answer to " << pe::CodeString(req.Code);
      rig_.p->Terminate();  // releases the waiting request
    }
    return f.get();
  }
  // Quotes the base directory for the shell and returns only the tool's output, dropping its exit
  // code.
  std::string Ctl(const std::string& cmd) {
    auto [code, out] = rig_.Ctl("--base '" + rig_.Base() + "' " + cmd);
    return out;
  }

  EngineRig rig_{kIni};
};

TEST_F(EngineE2E, LoadInitialiseConnectAndServeRequests) {
  ASSERT_NO_FATAL_FAILURE(Connected());
  EXPECT_TRUE(rig_.p->IsReady());
  EXPECT_TRUE(rig_.state.Connecting.load());
  EXPECT_EQ(rig_.Count(ev::PROCESSOR__LOADING_SUCCESS), 1);
  EXPECT_EQ(rig_.Count(ev::PROCESSOR__INIT_SUCCESS), 1);
  EXPECT_GT(rig_.Count(ev::PROCESSOR__OUT_EVENT, pe::LOG__INFO), 0);

  auto [state, err] = Ask(E(pe::REQ__SV_STATE), {pe::RES__SV_STATE, pe::ERR__SV_STATE_DATA});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(state.Code, pe::RES__SV_STATE);
  // No card has been inserted yet, so the state reports cpx as not detected.
  EXPECT_EQ(state.GetStringArg("cpx__detected").value, "false");

  auto [versions, verr] = Ask(E(pe::REQ__VERSIONS), {pe::RES__VERSIONS});
  ASSERT_FALSE(verr);
  auto map = versions.GetMapStringArg("versions").value;
  EXPECT_EQ(map["qor-driver-ui"], "v1.0.5");
  EXPECT_FALSE(map["fsv"].empty());
}

TEST_F(EngineE2E, CarrierCodeAndUsageToken) {
  ASSERT_NO_FATAL_FAILURE(Connected());
  size_t m = rig_.Mark();
  // Inserting the card makes the engine ask for a carrier code. The mark taken before it ensures
  // the request found is a new one.
  EXPECT_EQ(Ctl("insert cpx"), "ok");
  ASSERT_TRUE(rig_.WaitFor(ev::PROCESSOR__OUT_EVENT, m, pe::REQ__ASK_CARRIER_CODE));

  struct Row {
    const char* code;
    pe::Code verdict;
  };
  // The wrong code is sent first, then the right one. Each verdict is looked for only after its
  // own mark.
  for (const Row& r : {Row{"1357", pe::ERR__CARRIER_CODE_INVALID}, Row{"2468", pe::OK__CARRIER_CODE_ISVALID}}) {
    SCOPED_TRACE(r.code);
    Event answer = E(pe::RES__CARRIER_CODE);
    answer.SetStringArg("carrier_code", r.code);
    m = rig_.Mark();
    ASSERT_FALSE(rig_.p->SendEvent(answer));
    EXPECT_TRUE(rig_.WaitFor(ev::PROCESSOR__OUT_EVENT, m, r.verdict));
  }

  Event req = E(pe::REQ__USAGE_TOKEN);
  req.SetStringArg("carrier_code", "0000");
  // A refusal still counts as an answer, because ERR__USAGE_TOKEN is in the expected list. Ask
  // therefore reports no error, and the code tells the two outcomes apart.
  auto [refused, rerr] = Ask(req, {pe::RES__USAGE_TOKEN, pe::ERR__USAGE_TOKEN});
  EXPECT_FALSE(rerr);
  EXPECT_EQ(refused.Code, pe::ERR__USAGE_TOKEN);
  req.SetStringArg("carrier_code", "2468");
  auto [token, terr] = Ask(req, {pe::RES__USAGE_TOKEN, pe::ERR__USAGE_TOKEN});
  EXPECT_FALSE(terr);
  ASSERT_EQ(token.Code, pe::RES__USAGE_TOKEN);
  EXPECT_EQ(token.GetStringArg("usage_token").value.size(), 32u);

  auto [state, serr] = Ask(E(pe::REQ__SV_STATE), {pe::RES__SV_STATE});
  // The card shows as logged only after the valid code has been given.
  EXPECT_EQ(state.GetStringArg("cpx__pin_logged").value, "true");
  EXPECT_EQ(Ctl("remove cpx"), "ok");
}

TEST_F(EngineE2E, OfflineOnlineAndDisconnect) {
  ASSERT_NO_FATAL_FAILURE(Connected());
  size_t m = rig_.Mark();
  // Going offline drops the connection but keeps Connecting true, so the engine reconnects by
  // itself once it is online again.
  EXPECT_EQ(Ctl("offline"), "ok");
  ASSERT_TRUE(rig_.WaitFor(ev::PROCESSOR__OUT_EVENT, m, pe::ERR__DICONNECTED));
  ASSERT_TRUE(PollUntil([&] { return !rig_.state.Connected.load(); }));
  EXPECT_TRUE(rig_.state.Connecting.load());
  EXPECT_EQ(Ctl("online"), "ok");
  ASSERT_TRUE(PollUntil([&] { return rig_.state.Connected.load(); }));

  m = rig_.Mark();
  rig_.Publish(ev::PROCESSOR__DISCONNECT_REQ);
  ASSERT_TRUE(rig_.WaitFor(ev::PROCESSOR__DISCONNECTED, m));
  ASSERT_TRUE(PollUntil([&] { return !rig_.state.Connected.load() && !rig_.state.Connecting.load(); }));
  // A second disconnect is refused: Connecting is already false after the first one.
  m = rig_.Mark();
  rig_.Publish(ev::PROCESSOR__DISCONNECT_REQ);
  EXPECT_EQ(rig_.WaitFor(ev::PROCESSOR__DISCONNECT_RES_ERR, m)->Text().value_or(""), "not connecting");
}

TEST_F(EngineE2E, ControlToolReportsAndRefuses) {
  ASSERT_NO_FATAL_FAILURE(Connected());
  // The control tool exits 0 on success, 1 for an unknown card or a base with no engine behind it,
  // and 2 when given no command.
  auto [code, out] = rig_.Ctl("--base '" + rig_.Base() + "' status");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out.rfind("ok initialized=true connecting=true connected=true", 0), 0u) << out;
  std::tie(code, out) = rig_.Ctl("--base '" + rig_.Base() + "' insert floppy");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out.rfind("error", 0), 0u) << out;
  std::tie(code, out) = rig_.Ctl("--base '" + rig_.Sub("nowhere") + "' status");
  EXPECT_EQ(code, 1);
  std::tie(code, out) = rig_.Ctl("");
  EXPECT_EQ(code, 2);
}

// The engine announcing its end: a request waiting on it ends with an error
// that says so, the flags no longer claim a connection, and a fresh engine
// comes back by itself.
TEST(EngineE2EEnd, ShutdownEndsWaitingRequestsAndTheEngineComesBack) {
  // The one-second delay keeps the card-state request waiting, so that the shutdown catches it in
  // flight.
  EngineRig rig(std::string(kIni) + "answer_delay_ms = 1000\n");
  ASSERT_TRUE(rig.Ok()) << rig.Problem();
  rig.DeviceReady();
  size_t m = rig.Mark();
  rig.Publish(ev::PROCESSOR__CONNECT_REQ);
  ASSERT_TRUE(rig.WaitFor(ev::PROCESSOR__CONNECTION_STARTED, m));
  ASSERT_TRUE(PollUntil([&] { return rig.state.Connected.load(); }));

  auto waiting = std::async(std::launch::async, [&] {
    return rig.p->SendEventRequestAndWaitForResponse(E(pe::REQ__SV_STATE), {pe::RES__SV_STATE});
  });
  // This one mark serves both the end (NOT_LOADED) and the later restart (INIT_SUCCESS).
  m = rig.Mark();
  EXPECT_EQ(rig.Ctl("--base '" + rig.Base() + "' shutdown").second, "ok");
  ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready);
  auto [answer, err] = waiting.get();
  EXPECT_EQ(err.Text(), "[Manager][Processor] the engine can no longer answer : it announced its end");
  ASSERT_TRUE(rig.WaitFor(ev::PROCESSOR__NOT_LOADED, m));
  // The delayed answer is never relayed after the engine has ended.
  EXPECT_EQ(rig.Count(ev::PROCESSOR__OUT_EVENT, pe::RES__SV_STATE), 0);
  EXPECT_FALSE(rig.state.Connected.load());
  EXPECT_FALSE(rig.state.Connecting.load());
  EXPECT_FALSE(manager::EngineLibraryLoaded());
  EXPECT_FALSE(std::filesystem::exists(rig.Sub("qorproc-sim.sock")));

  // Nothing is published here: the supervisor loads and initialises a fresh engine by itself.
  ASSERT_TRUE(rig.WaitFor(ev::PROCESSOR__INIT_SUCCESS, m));
  ASSERT_TRUE(PollUntil([&] { return rig.state.Connected.load(); }));
  EXPECT_TRUE(manager::EngineLibraryLoaded());
  auto f = std::async(std::launch::async, [&] {
    return rig.p->SendEventRequestAndWaitForResponse(E(pe::REQ__SV_STATE), {pe::RES__SV_STATE});
  });
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  auto again = f.get();
  EXPECT_FALSE(again.err) << again.err.Text();
  EXPECT_EQ(again.value().Code, pe::RES__SV_STATE);
  auto gone = std::async(std::launch::async, [&] { rig.p.reset(); });
  ASSERT_EQ(gone.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(manager::EngineLibraryLoaded());
}

TEST_F(EngineE2E, TerminateWithRelayWaitingAndSendersRunning) {
  ASSERT_NO_FATAL_FAILURE(Connected());
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  // Three threads keep sending while Terminate runs, to check that Terminate returns while senders
  // still run.
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back([&] {
      // Refusals once the engine is closed are what this test provokes.
      while (!stop.load()) {
        (void)rig_.p->SendEvent(E(pe::REQ__SV_STATE));
        ++sent;
      }
    });
  }
  // At least 30 sends must have happened, so Terminate starts while the senders are truly busy.
  EXPECT_TRUE(PollUntil([&] { return sent.load() >= 30; }));
  auto done = std::async(std::launch::async, [&] { rig_.p->Terminate(); });
  EXPECT_EQ(done.wait_for(kWait), std::future_status::ready);
  stop = true;
  for (auto& t : senders) t.join();
  EXPECT_FALSE(manager::EngineLibraryLoaded());
  // WaitGroupWait returning shows that all work the state counts in its wait group has ended.
  auto counter = std::async(std::launch::async, [&] { rig_.state.WaitGroupWait(); });
  EXPECT_EQ(counter.wait_for(kWait), std::future_status::ready);
  // The control socket went with the engine.
  EXPECT_FALSE(std::filesystem::exists(rig_.Sub("qorproc-sim.sock")));
}

TEST(EngineE2EFailures, InitialisationFailureIsReported) {
  // A forced initialisation failure whose message must come back as the text of
  // PROCESSOR__INIT_ERROR.
  EngineRig rig("[qorproc-sim]\ninit_error = svcards\ninit_error_message = reader unplugged\n");
  ASSERT_TRUE(rig.Ok()) << rig.Problem();
  size_t m = rig.Mark();
  // UPDATER__END is what starts loading and initialising, as in the benchmark.
  rig.Publish(ev::UPDATER__END);
  auto err = rig.WaitFor(ev::PROCESSOR__INIT_ERROR, m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text().value_or(""), "reader unplugged");
  EXPECT_FALSE(rig.p->IsInitialized());
}

// A file that is not a library fails to load, and keeps failing (it is
// tried again, not kept) until the real library replaces it.
TEST(EngineE2EFailures, FileThatIsNotALibraryUntilItIsReplaced) {
  EngineRig rig("[qorproc]\n");
  ASSERT_TRUE(rig.Ok()) << rig.Problem();
  std::filesystem::remove(rig.LibraryFile());
  ASSERT_FALSE(fs::WriteFileAtomic(rig.LibraryFile(), "garbage", 0600));
  // Two rounds show that a failed load is not remembered: each Load tries the file again.
  for (int round = 0; round < 2; ++round) {
    size_t m = rig.Mark();
    rig.p->Load();
    EXPECT_EQ(rig.WaitFor(ev::PROCESSOR__LOADING_ERROR, m)->Text().value_or(""), "qorproc loading failed");
    EXPECT_FALSE(manager::EngineLibraryLoaded());
  }
  std::error_code ec;
  std::filesystem::copy_file(QOR_ENGINE_LIBRARY, rig.LibraryFile(), std::filesystem::copy_options::overwrite_existing,
                             ec);
  ASSERT_FALSE(ec) << ec.message();
  size_t m = rig.Mark();
  rig.p->Load();
  EXPECT_TRUE(rig.WaitFor(ev::PROCESSOR__LOADING_SUCCESS, m));
  EXPECT_TRUE(manager::EngineLibraryLoaded());
  // The failed loads left nothing loaded, so the final load is a first load and never reports
  // ALREADY_LOADED.
  EXPECT_EQ(rig.Count(ev::PROCESSOR__ALREADY_LOADED), 0);
}

}  // namespace
}  // namespace qor::engine_test
