#include "tools/engine-sim/engine.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/base/channel.h"
#include "libs/base/fs.h"
#include "libs/base/test_support.h"

namespace qor::engine_sim {
namespace {

using namespace std::chrono_literals;
namespace pe = qor::processor_events;
using pe::Event;

Event E(pe::Code c) { return Event{c, "", nullptr}; }

class EngineTest : public ::testing::Test {
 protected:
  // Starts the engine on a configuration text and drains what it emits.
  void Start(const std::string& ini, bool init = true) {
    ASSERT_FALSE(fs::WriteFileAtomic(dir_.Sub("driver.ini"), ini, 0600));
    engine_.Reset();
    reader_ = std::thread([this] {
      while (!stop_.load()) {
        int32_t size = 0;
        if (engine_.GetNextEventOut(&size) != 0 || size <= 0) continue;
        std::string data(static_cast<size_t>(size), '\0');
        if (engine_.GetNextEventOutData(data.data()) != 0) continue;
        raw_.Send(data);
        auto d = pe::Decode(data);
        if (!d.err) events_.Send(d.value);
      }
    });
    if (init) {
      ASSERT_EQ(engine_.Init(dir_.path(), "driver.ini", true), 0);
      ASSERT_EQ(Next().Code, pe::OK__INITIALIZED);
    }
  }
  void TearDown() override {
    stop_ = true;
    engine_.Terminate();
    if (reader_.joinable()) reader_.join();
  }
  // The next event that is not a log line.
  Event Next() {
    for (;;) {
      auto e = events_.ReceiveFor(5s);
      if (!e) return Event{-1, "<nothing>", nullptr};
      if (e->Code >= pe::LOG__DEBUG && e->Code <= pe::LOG__ERROR) {
        logs_.push_back(*e);
        continue;
      }
      return *e;
    }
  }
  Event Send(const Event& e) {
    EXPECT_EQ(engine_.SendNewEventIn(pe::Encode(e)), 0);
    return Next();
  }
  Event UsageToken(const std::string& code) {
    Event req = E(pe::REQ__USAGE_TOKEN);
    req.SetStringArg("carrier_code", code);
    return Send(req);
  }
  void Connect() {
    ASSERT_EQ(engine_.ConnectAndListen(), 0);
    ASSERT_EQ(Next().Code, pe::OK__CONNECTED);
  }
  std::string Ctl(const std::string& line) { return engine_.Control(line); }

  testing::TempDir dir_;
  Engine engine_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  Channel<Event> events_{10000};
  Channel<std::string> raw_{10000};
  std::vector<Event> logs_;
};

TEST_F(EngineTest, InitialisationOutcomes) {
  struct Row {
    const char* kind;
    pe::Code code;
  };
  for (const Row& r : {Row{"config", pe::ERR__CONFIG_INIT}, Row{"svcards", pe::ERR__SVCARDS_INIT},
                       Row{"client", pe::ERR__CLIENT_INIT}}) {
    SCOPED_TRACE(r.kind);
    ASSERT_FALSE(fs::WriteFileAtomic(dir_.Sub("fail.ini"),
                                     std::string("[qorproc-sim]\ninit_error = ") + r.kind +
                                         "\ninit_error_message = \"no reader\"\n",
                                     0600));
    Engine engine;
    ASSERT_EQ(engine.Init(dir_.path(), "fail.ini", true), 0);
    int32_t size = 0;
    ASSERT_EQ(engine.GetNextEventOut(&size), 0);
    std::string data(static_cast<size_t>(size), '\0');
    ASSERT_EQ(engine.GetNextEventOutData(data.data()), 0);
    auto d = pe::Decode(data);
    EXPECT_EQ(d.value.Code, r.code);
    EXPECT_EQ(d.value.Message, "no reader");
    engine.Terminate();
  }
  // An unreadable configuration file is an initialisation failure.
  Engine engine;
  ASSERT_EQ(engine.Init(dir_.path(), "missing.ini", true), 0);
  int32_t size = 0;
  ASSERT_EQ(engine.GetNextEventOut(&size), 0);
  std::string data(static_cast<size_t>(size), '\0');
  ASSERT_EQ(engine.GetNextEventOutData(data.data()), 0);
  EXPECT_EQ(pe::Decode(data).value.Code, pe::ERR__CONFIG_INIT);
  engine.Terminate();
}

TEST_F(EngineTest, EventDataIsExactlyTheAnnouncedJson) {
  Start("[qorproc-sim]\ncontrol_socket = false\n");
  ASSERT_EQ(engine_.SendNewEventIn(pe::Encode(E(pe::REQ__SV_STATE))), 0);
  auto raw = raw_.ReceiveFor(5s);
  while (raw && raw->find("\"code\":200") != std::string::npos) raw = raw_.ReceiveFor(5s);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->find('\0'), std::string::npos);
  EXPECT_TRUE(pe::Decode(*raw).err.Ok());
}

TEST_F(EngineTest, CardStateFollowsTheCards) {
  Start("[qorproc-sim]\ncv_inserted = true\ncv_serial_number = 42\nask_carrier_code_on_insert = false\n");
  Event st = Send(E(pe::REQ__SV_STATE));
  ASSERT_EQ(st.Code, pe::RES__SV_STATE);
  EXPECT_EQ(st.GetStringArg("cpx__detected").value, "false");
  EXPECT_EQ(st.GetStringArg("cpx__pin_logged").value, "false");
  EXPECT_EQ(st.GetStringArg("cpx__serial_number").value, "");
  EXPECT_EQ(st.GetStringArg("cv__detected").value, "true");
  EXPECT_EQ(st.GetStringArg("cv__serial_number").value, "42");

  // Inserting or removing a card announces the new state.
  EXPECT_EQ(Ctl("insert cpx"), "ok");
  st = Next();
  ASSERT_EQ(st.Code, pe::RES__SV_STATE);
  EXPECT_EQ(st.GetStringArg("cpx__detected").value, "true");
  EXPECT_EQ(Ctl("remove cv"), "ok");
  st = Next();
  EXPECT_EQ(st.GetStringArg("cv__detected").value, "false");
}

TEST_F(EngineTest, UsageTokenNeedsConnectionCardAndCode) {
  Start("[qorproc-sim]\ncarrier_code = 4321\nask_carrier_code_on_insert = false\n");
  struct Row {
    const char* step;
    const char* code;
    const char* refusal;
  };
  EXPECT_EQ(UsageToken("4321").Message, "engine is not connected");
  Connect();
  EXPECT_EQ(UsageToken("4321").Message, "no professional card");
  Ctl("insert cpx");
  ASSERT_EQ(Next().Code, pe::RES__SV_STATE);
  for (const Row& r : {Row{"wrong", "1234", "invalid carrier code"}, Row{"empty", "", "missing carrier code"},
                       Row{"longer", "43210", "invalid carrier code"}}) {
    SCOPED_TRACE(r.step);
    Event refused = UsageToken(r.code);
    EXPECT_EQ(refused.Code, pe::ERR__USAGE_TOKEN);
    EXPECT_EQ(refused.Message, r.refusal);
  }
  Event first = UsageToken("4321");
  ASSERT_EQ(first.Code, pe::RES__USAGE_TOKEN);
  std::string token = first.GetStringArg("usage_token").value;
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(UsageToken("4321").GetStringArg("usage_token").value, token);
  EXPECT_EQ(Send(E(pe::REQ__SV_STATE)).GetStringArg("cpx__pin_logged").value, "true");
}

TEST_F(EngineTest, CarrierCodeRequestedOnInsert) {
  Start("[qorproc-sim]\n");
  Ctl("insert cpx");
  EXPECT_EQ(Next().Code, pe::RES__SV_STATE);
  EXPECT_EQ(Next().Code, pe::REQ__ASK_CARRIER_CODE);
  EXPECT_NE(Ctl("status").find("asking_carrier_code=true"), std::string::npos);
  Event answer = E(pe::RES__CARRIER_CODE);
  // Every wrong code is followed by a new request, sent before its verdict.
  for (const char* wrong : {"0000", "1111"}) {
    answer.SetStringArg("carrier_code", wrong);
    EXPECT_EQ(Send(answer).Code, pe::REQ__ASK_CARRIER_CODE) << wrong;
    EXPECT_EQ(Next().Code, pe::ERR__CARRIER_CODE_INVALID) << wrong;
  }
  answer.SetStringArg("carrier_code", "1234");
  EXPECT_EQ(Send(answer).Code, pe::OK__CARRIER_CODE_ISVALID);
  std::string status = Ctl("status");
  EXPECT_NE(status.find("pin_logged=true"), std::string::npos) << status;
  EXPECT_NE(status.find("asking_carrier_code=false"), std::string::npos) << status;
  // On request as well; a cancel leaves the card unlogged after removal.
  EXPECT_EQ(Ctl("ask-pin"), "ok");
  EXPECT_EQ(Next().Code, pe::REQ__ASK_CARRIER_CODE);
  EXPECT_EQ(engine_.SendNewEventIn(pe::Encode(E(pe::RES__ASK_CARRIER_CODE_CANCEL))), 0);
  Ctl("remove cpx");
  EXPECT_EQ(Next().Code, pe::RES__SV_STATE);
  EXPECT_EQ(Ctl("ask-pin"), "error no professional card inserted");
}

TEST_F(EngineTest, ConnectionFollowsOnlineState) {
  Start("[qorproc-sim]\noffline = true\nretry_seconds = 1\n");
  ASSERT_EQ(engine_.ConnectAndListen(), 0);
  Event down = Next();
  EXPECT_EQ(down.Code, pe::ERR__CONNECT);
  EXPECT_EQ(down.GetIntArg("conn_next_try").value, 1);
  // The engine keeps trying on its own.
  EXPECT_EQ(Next().Code, pe::ERR__CONNECT);
  EXPECT_EQ(Ctl("online"), "ok");
  EXPECT_EQ(Next().Code, pe::OK__CONNECTED);
  EXPECT_EQ(Ctl("offline"), "ok");
  Event lost = Next();
  EXPECT_EQ(lost.Code, pe::ERR__DICONNECTED);
  EXPECT_TRUE(lost.GetIntArg("conn_next_try").present);
  EXPECT_EQ(Ctl("online"), "ok");
  EXPECT_EQ(Next().Code, pe::OK__CONNECTED);
}

TEST_F(EngineTest, DisconnectAnswers) {
  Start("[qorproc-sim]\noffline = true\nretry_seconds = 60\n");
  EXPECT_EQ(Send(E(pe::REQ__DISCONNECT)).Code, pe::ERR__NOT_CONNECTING);
  ASSERT_EQ(engine_.ConnectAndListen(), 0);
  ASSERT_EQ(Next().Code, pe::ERR__CONNECT);
  EXPECT_EQ(Send(E(pe::REQ__DISCONNECT)).Code, pe::ERR__NOT_CONNECTED);
  EXPECT_EQ(Next().Code, pe::ERR__CONNECT_AND_LISTEN_END);
  Ctl("online");
  Connect();
  EXPECT_EQ(Send(E(pe::REQ__DISCONNECT)).Code, pe::RES__DISCONNECTED);
  EXPECT_EQ(Next().Code, pe::ERR__CONNECT_AND_LISTEN_END);
  EXPECT_NE(Ctl("status").find("connecting=false connected=false"), std::string::npos);
}

TEST_F(EngineTest, VersionsIncludeTheProgramsAndItsOwn) {
  Start("[qorproc-sim]\nfsv_version = 9.9\n");
  ASSERT_EQ(engine_.SetExternalVersions(R"({"qor-driver-ui":"v1.0.5"})"), 0);
  Event v = Send(E(pe::REQ__VERSIONS));
  ASSERT_EQ(v.Code, pe::RES__VERSIONS);
  EXPECT_EQ(v.GetMapStringArg("versions").value,
            (pe::ArgMap{{"fsv", "9.9"}, {"qor-driver-ui", "v1.0.5"}}));
}

TEST_F(EngineTest, BadInputIsRefused) {
  Start("[qorproc-sim]\n");
  EXPECT_EQ(engine_.SendNewEventIn("not json"), kResultBadInput);
  EXPECT_EQ(engine_.SendNewEventIn(R"({"code":"306"})"), kResultBadInput);
  EXPECT_EQ(engine_.SetExternalVersions("[1]"), kResultBadInput);
  EXPECT_EQ(engine_.SetExternalVersions(R"({"a":1})"), kResultBadInput);
  EXPECT_EQ(engine_.GetNextEventOut(nullptr), kResultBadInput);
  EXPECT_EQ(Ctl("insert nothing"), "error unknown command (try help)");
  EXPECT_EQ(Ctl(""), "error empty command");
  // Still answering.
  EXPECT_EQ(Send(E(pe::REQ__SV_STATE)).Code, pe::RES__SV_STATE);
}

TEST_F(EngineTest, LogEventsKeepSecretsOut) {
  Start("[qorproc]\nsend_logs_to_events = true\n[qorproc-sim]\ncarrier_code = 9876\n");
  Connect();
  Ctl("insert cpx");
  Next();  // state
  Next();  // carrier code request
  Event answer = E(pe::RES__CARRIER_CODE);
  answer.SetStringArg("carrier_code", "9876");
  EXPECT_EQ(Send(answer).Code, pe::OK__CARRIER_CODE_ISVALID);
  std::string token = UsageToken("9876").GetStringArg("usage_token").value;
  UsageToken("1111");
  // Collect what is left.
  Send(E(pe::REQ__SV_STATE));
  ASSERT_FALSE(logs_.empty());
  for (const Event& l : logs_) {
    EXPECT_EQ(l.Message.find("9876"), std::string::npos) << l.Message;
    EXPECT_EQ(l.Message.find("1111"), std::string::npos) << l.Message;
    EXPECT_EQ(l.Message.find(token), std::string::npos) << l.Message;
  }
}

TEST_F(EngineTest, NoLogEventsByDefault) {
  Start("[qorproc-sim]\n");
  Connect();
  Send(E(pe::REQ__SV_STATE));
  EXPECT_TRUE(logs_.empty());
}

TEST_F(EngineTest, ControlSocketIsPrivateAndGoesAway) {
  Start("[qorproc-sim]\n");
  std::string path = dir_.Sub(kControlSocketName);
  EXPECT_EQ(engine_.ControlSocketPath(), path);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto [reply, err] = SendControlCommand(path, "status");
  EXPECT_EQ(err, "");
  EXPECT_EQ(reply.rfind("ok initialized=true", 0), 0u) << reply;
  stop_ = true;
  engine_.Terminate();
  reader_.join();
  EXPECT_NE(::lstat(path.c_str(), &st), 0);
  EXPECT_NE(SendControlCommand(path, "status").second, "");
}

TEST(ControlServerTest, ReplacesOnlyStaleSockets) {
  testing::TempDir dir;
  std::string path = dir.Sub("ctl.sock");
  auto echo = [](const std::string& line) { return "ok " + line; };
  // A regular file is never removed.
  ASSERT_FALSE(fs::WriteFileAtomic(path, "keep", 0600));
  ControlServer server;
  EXPECT_NE(server.Start(path, echo), "");
  EXPECT_EQ(fs::ReadFile(path).value(), "keep");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // A live socket is left to its owner; a stale one is replaced.
  ASSERT_EQ(server.Start(path, echo), "");
  ControlServer second;
  EXPECT_NE(second.Start(path, echo), "");
  EXPECT_EQ(SendControlCommand(path, "ping").first, "ok ping");
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string stale_path = dir.Sub("stale.sock");
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", stale_path.c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(stale);
  ControlServer third;
  EXPECT_EQ(third.Start(stale_path, echo), "");
  EXPECT_EQ(SendControlCommand(stale_path, "x").first, "ok x");
}

}  // namespace
}  // namespace qor::engine_sim
