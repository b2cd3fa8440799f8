// The supervisor over the out-of-process link and the simulated engine
// executable, started by the link and driven from outside through the
// control tool.

#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver-manager/supervisor.h"
#include "libs/base/test_support.h"
#include "libs/ipc/test_peer.h"
#include "tests/ipc/ipc_rig.h"
#include "tools/test-support/process.h"

namespace qor::ipc_test {
namespace {

using namespace std::chrono_literals;
namespace pe = qor::processor_events;
namespace ev = qor::events;
using engine_test::EngineRig;
using ipc::testing::WithinDeadline;
using pe::Event;

Event E(pe::Code c) { return Event{c, "", nullptr}; }

constexpr const char* kIni =
    "[qorproc]\nmode = ipc\nsend_logs_to_events = true\n"
    "[qorproc-sim]\ncarrier_code = 2468\n";

class LinkE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetOutput(log_);
    ASSERT_EQ(UseIpc(rig_), "");
  }
  void TearDown() override {
    // The supervisor joins its relay, which waits inside the link.
    WithinDeadline([&] { rig_.p.reset(); }, 10s, "the supervisor's end");
    log::SetOutput(nullptr);
  }
  void Connected() {
    rig_.DeviceReady();
    size_t m = rig_.Mark();
    rig_.Publish(ev::PROCESSOR__CONNECT_REQ);
    ASSERT_TRUE(rig_.WaitFor(ev::PROCESSOR__CONNECTION_STARTED, m)) << log_->Text();
    ASSERT_TRUE(qor::testing::PollUntil([&] { return rig_.state.Connected.load(); }));
  }
  Result<Event> Ask(const Event& req, std::vector<pe::Code> expected) {
    auto f = std::async(std::launch::async, [&] { return rig_.p->SendEventRequestAndWaitForResponse(req, expected); });
    if (f.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer to " << pe::CodeString(req.Code);
      rig_.p->Terminate();  // releases the waiting request
    }
    return f.get();
  }
  std::string Ctl(const std::string& cmd) { return rig_.Ctl("--base '" + rig_.Base() + "' " + cmd).second; }

  std::shared_ptr<qor::testing::LogCapture> log_ = std::make_shared<qor::testing::LogCapture>();
  EngineRig rig_{kIni};
};

TEST_F(LinkE2E, TheEngineProcessServesRequests) {
  ASSERT_NO_FATAL_FAILURE(Connected());
  // The engine is another process: nothing was loaded into this one.
  EXPECT_FALSE(manager::EngineLibraryLoaded());
  EXPECT_GT(EnginePid(rig_), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(fs::Join({rig_.cfg->GetLibPath("qorproc"), "qorproc.sock"}).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_GT(rig_.Count(ev::PROCESSOR__OUT_EVENT, pe::LOG__INFO), 0);

  EXPECT_EQ(Ctl("insert cpx"), "ok");
  EXPECT_EQ(Ctl("insert cv"), "ok");
  auto [state, err] = Ask(E(pe::REQ__SV_STATE), {pe::RES__SV_STATE, pe::ERR__SV_STATE_DATA});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(state.GetStringArg("cpx__detected").value, "true");
  EXPECT_EQ(state.GetStringArg("cv__serial_number").value, "1800000001");

  Event ask = E(pe::REQ__USAGE_TOKEN);
  ask.SetStringArg("carrier_code", "2468");
  auto [token, terr] = Ask(ask, {pe::RES__USAGE_TOKEN, pe::ERR__USAGE_TOKEN});
  ASSERT_FALSE(terr);
  ASSERT_EQ(token.Code, pe::RES__USAGE_TOKEN) << token.Message;
  const std::string value = token.GetStringArg("usage_token").value;
  ASSERT_FALSE(value.empty());
  EXPECT_EQ(log_->Text().find(value), std::string::npos) << "the usage token reached the log";
}

TEST_F(LinkE2E, AKilledEngineEndsTheWaitingRequestAndLoadsAgain) {
  ASSERT_FALSE(fs::WriteFileAtomic(rig_.Sub("driver.ini"), std::string(kIni) + "answer_delay_ms = 60000\n", 0600));
  ASSERT_FALSE(rig_.cfg->Load());
  ASSERT_NO_FATAL_FAILURE(Connected());
  const int engine = EnginePid(rig_);
  ASSERT_GT(engine, 0);

  // The engine holds its answer; the request waits for it when the engine
  // dies.
  auto pending = std::async(std::launch::async, [&] {
    return rig_.p->SendEventRequestAndWaitForResponse(E(pe::REQ__SV_STATE), {pe::RES__SV_STATE});
  });
  ASSERT_TRUE(qor::testing::PollUntil(
      [&] { return log_->Text().find("REQ__SV_STATE answered in 60000 ms") != std::string::npos; }));
  size_t m = rig_.Mark();
  ASSERT_EQ(::kill(engine, SIGKILL), 0);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready) << "the request still waits for a dead engine";
  auto [answer, err] = pending.get();
  EXPECT_TRUE(err.Is(processor_api::ErrEngineGone())) << err.Text();
  EXPECT_NE(err.Text().find("qorproc disconnected or closed"), std::string::npos) << err.Text();
  EXPECT_TRUE(rig_.WaitFor(ev::PROCESSOR__NOT_LOADED, m));
  EXPECT_FALSE(rig_.state.Connected.load());

  // Another engine process comes by itself, connected.
  ASSERT_TRUE(qor::testing::PollUntil([&] {
    const int now = EnginePid(rig_);
    return now > 0 && now != engine && rig_.state.Connected.load();
  }))
      << log_->Text();
  ASSERT_FALSE(fs::WriteFileAtomic(rig_.Sub("driver.ini"), kIni, 0600));
}

// An engine started by hand is started by hand again after it was lost: each
// restart makes a new token and logs the command line that carries it.
TEST_F(LinkE2E, WithoutAutoStartEachRestartLogsItsNewCommandLine) {
  ASSERT_FALSE(fs::WriteFileAtomic(rig_.Sub("driver.ini"),
                                   std::string(kIni) + "[qorproc]\nipc_auto_start_client = false\n", 0600));
  ASSERT_FALSE(rig_.cfg->Load());
  processor::Options fast;
  fast.restart = {std::chrono::milliseconds(50), std::chrono::milliseconds(50), 0.0};
  ASSERT_EQ(UseIpc(rig_, {}, fast), "");
  rig_.DeviceReady();

  // The command lines logged so far, without their time stamp.
  auto commands = [&] {
    std::vector<std::string> out;
    const std::string head = "[TMP][IPC][CMD] : ";
    for (const auto& l : log_->Lines()) {
      if (l.rfind(head, 0) == 0) out.push_back(l.substr(head.size()));
    }
    return out;
  };
  // Runs the engine as an operator would, from the logged line.
  std::vector<std::unique_ptr<qor::testing::Process>> started;
  auto startByHand = [&](const std::string& line) {
    std::vector<std::string> words;
    for (size_t at = 0; at < line.size();) {
      size_t end = line.find(' ', at);
      if (end == std::string::npos) end = line.size();
      words.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    ASSERT_GE(words.size(), 3u);
    started.push_back(std::make_unique<qor::testing::Process>(
        words[0], std::vector<std::string>(words.begin() + 1, words.end()), rig_.Base(),
        rig_.Sub("engine-by-hand-" + std::to_string(started.size()) + ".log")));
    ASSERT_TRUE(started.back()->Started()) << line;
  };

  rig_.Publish(ev::UPDATER__END);
  ASSERT_TRUE(qor::testing::PollUntil([&] { return commands().size() == 1; })) << log_->Text();
  ASSERT_NO_FATAL_FAILURE(startByHand(commands()[0]));
  ASSERT_TRUE(qor::testing::PollUntil([&] { return rig_.state.Connected.load(); })) << log_->Text();

  ::kill(started.back()->Pid(), SIGKILL);
  ASSERT_TRUE(qor::testing::PollUntil([&] { return commands().size() == 2; })) << log_->Text();
  const auto lines = commands();
  const auto token = [](const std::string& line) { return line.substr(line.find("--token="), 8 + 32); };
  EXPECT_NE(token(lines[0]), token(lines[1])) << "a restart reused the token";
  EXPECT_EQ(lines[0].substr(0, lines[0].find(" --token=")), lines[1].substr(0, lines[1].find(" --token=")));
  ASSERT_NO_FATAL_FAILURE(startByHand(lines[1]));
  ASSERT_TRUE(qor::testing::PollUntil([&] { return rig_.state.Connected.load(); })) << log_->Text();
}

TEST_F(LinkE2E, TheSupervisorEndsWhileWaitingForAnEngineNobodyStarts) {
  ASSERT_FALSE(fs::WriteFileAtomic(rig_.Sub("driver.ini"), std::string(kIni) + "[qorproc]\nipc_auto_start_client = false\n", 0600));
  ASSERT_FALSE(rig_.cfg->Load());
  rig_.Publish(ev::UPDATER__END);
  ASSERT_TRUE(qor::testing::PollUntil([&] { return log_->Text().find("[TMP][IPC][CMD] : ") != std::string::npos; }));
  // TearDown's deadline is the assertion: the load's wait must end.
}

// Other programs of the same user on the engine socket before the engine: one
// connects and says nothing, one presents a wrong token. The engine started
// by hand with the logged command line still gets in and serves requests.
TEST_F(LinkE2E, TheEngineGetsInPastClientsThatAreSilentOrRefused) {
  ASSERT_FALSE(fs::WriteFileAtomic(rig_.Sub("driver.ini"), std::string(kIni) + "[qorproc]\nipc_auto_start_client = false\n", 0600));
  ASSERT_FALSE(rig_.cfg->Load());
  rig_.DeviceReady();
  size_t m = rig_.Mark();
  rig_.Publish(ev::PROCESSOR__CONNECT_REQ);
  std::string line;
  ASSERT_TRUE(qor::testing::PollUntil([&] {
    const std::string text = log_->Text();
    const size_t at = text.find("[TMP][IPC][CMD] : ");
    if (at == std::string::npos) return false;
    line = text.substr(at + 18, text.find('\n', at) - at - 18);
    return true;
  }));
  std::vector<std::string> words;
  for (size_t from = 0; from <= line.size();) {
    const size_t blank = std::min(line.find(' ', from), line.size());
    words.push_back(line.substr(from, blank - from));
    from = blank + 1;
  }
  ASSERT_EQ(words.size(), 4u) << line;
  const std::string socket = ipc::SocketPath(rig_.cfg->GetLibPath("qorproc"), "qorproc");

  auto [silent, dialErr] = ipc::Dial(socket);
  ASSERT_FALSE(dialErr) << dialErr.Text();
  ipc::testing::Peer refused;
  EXPECT_TRUE(refused.Connect(socket, std::string(32, 'x')));

  qor::testing::Process engine(words[0], {words.begin() + 1, words.end()}, rig_.Base(), rig_.Sub("engine.out"));
  ASSERT_TRUE(engine.Started());
  ASSERT_TRUE(rig_.WaitFor(ev::PROCESSOR__CONNECTION_STARTED, m, -1, std::chrono::seconds(60)))
      << log_->Text() << engine.Output();
  ASSERT_TRUE(qor::testing::PollUntil([&] { return rig_.state.Connected.load(); })) << log_->Text();
  auto [state, err] = Ask(E(pe::REQ__SV_STATE), {pe::RES__SV_STATE, pe::ERR__SV_STATE_DATA});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(state.Code, pe::RES__SV_STATE);
  EXPECT_NE(log_->Text().find("[MANAGER][PROCESSOR][IPC] a client was refused : wrong token"), std::string::npos)
      << log_->Text();
  ::close(silent);
}

}  // namespace
}  // namespace qor::ipc_test
