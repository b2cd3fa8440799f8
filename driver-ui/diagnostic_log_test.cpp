#include "driver-ui/diagnostic_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "libs/base/fs.h"
#include "libs/base/test_support.h"

namespace qor::ui {
namespace {

namespace ev = qor::events;
namespace pe = qor::processor_events;
using json = nlohmann::json;

// The JSON part of an event line.
json JsonOf(const std::string& line) {
  auto at = line.find("]: ");
  EXPECT_NE(at, std::string::npos) << line;
  return json::parse(line.substr(at + 3), nullptr, false);
}

TEST(EventLineTest, Forms) {
  std::string ready = ManagerEventLine(ev::NewManagerEvent(ev::MANAGER__READY));
  EXPECT_TRUE(ready.starts_with("QOR Manager Event [MANAGER__READY]: {")) << ready;
  json j = JsonOf(ready);
  EXPECT_TRUE(j.contains("fired_at"));
  EXPECT_EQ(j["type"], 1003);
  EXPECT_FALSE(j.contains("content"));

  std::string engine = EngineEventLine(pe::Event{pe::OK__CONNECTED, "connected", nullptr});
  EXPECT_EQ(engine, R"(QOR Proc Event [OK__CONNECTED]: {"code":201,"msg":"connected","args":null})");
}

TEST(EventLineTest, SecretsAreMaskedWhereverTheyAppear) {
  pe::Event token{pe::RES__USAGE_TOKEN, "", nullptr};
  token.SetStringArg("usage_token", "tok-SECRET");
  token.SetStringArg("expires", "60");
  pe::Event code{pe::RES__CARRIER_CODE, "", nullptr};
  code.SetStringArg("carrier_code", "code-SECRET");

  struct Case {
    const char* name;
    std::string line;
    const char* kept;  // a value that is not secret stays
  } cases[] = {
      {"engine usage token", EngineEventLine(token), "60"},
      {"usage token carried by a bus event", ManagerEventLine(ev::NewManagerEvent(ev::PROCESSOR__OUT_EVENT, token)),
       "60"},
      {"carrier code", EngineEventLine(code), "RES__CARRIER_CODE"},
      {"pairing code", ManagerEventLine(ev::NewManagerEvent(ev::MTLS__PAIRING_REQ, ev::PairingRequest{"pc-SECRET"})),
       "MTLS__PAIRING_REQ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.line.find("SECRET"), std::string::npos) << c.line;
    EXPECT_NE(c.line.find(kMasked), std::string::npos) << c.line;
    EXPECT_NE(c.line.find(c.kept), std::string::npos) << c.line;
  }
  // A device id is no secret.
  std::string reg = ManagerEventLine(ev::NewManagerEvent(ev::MTLS__REGISTER_REQ, ev::RegisterRequest{"dev-7", true}));
  EXPECT_NE(reg.find("dev-7"), std::string::npos) << reg;
}

class DiagnosticLogTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetOutput(stderrStandIn); }
  void TearDown() override {
    log::SetOutput(nullptr);
    log::SetShortFile(false);
  }

  std::shared_ptr<config::Config> Config(const std::string& interface) {
    EXPECT_FALSE(fs::WriteFileAtomic(tmp.Sub("driver.ini"), "[interface]\n" + interface, 0600));
    auto [cfg, err] = config::Config::NewManualConfig(tmp.path(), "app", tmp.path(), "driver.ini", "ua");
    EXPECT_FALSE(err) << err.Text();
    EXPECT_FALSE(cfg->Load());
    return cfg;
  }

  std::string File(const std::string& name = "driver.log") {
    auto [text, err] = fs::ReadFile(tmp.Sub(name));
    return err ? std::string() : text;
  }

  testing::TempDir tmp;
  // Where the standard log writes until the file takes over.
  std::shared_ptr<testing::LogCapture> stderrStandIn = std::make_shared<testing::LogCapture>();
};

TEST_F(DiagnosticLogTest, FirstEventLineMovesTheWholeLogToAnOwnerOnlyFile) {
  DiagnosticLog d;
  d.Configure(true, false, Config("logs_file=driver.log\n"));
  QLOG("[Manager][API] Starting API Server on : [ :8042 ]");
  EXPECT_FALSE(d.Configured());
  EXPECT_TRUE(File().empty());

  d.logManagerEvent(ev::NewManagerEvent(ev::MANAGER__READY));
  EXPECT_TRUE(d.Configured());
  QLOG("[Manager][Remote] a later line of another component");

  std::string file = File();
  EXPECT_NE(file.find("QOR Manager Event [MANAGER__READY]: "), std::string::npos) << file;
  EXPECT_NE(file.find("a later line of another component"), std::string::npos) << file;
  EXPECT_EQ(file.find("Starting API Server"), std::string::npos) << file;
  EXPECT_NE(stderrStandIn->Text().find("Starting API Server"), std::string::npos);
  EXPECT_EQ(stderrStandIn->Text().find("later line"), std::string::npos);
  // No source position without "debug".
  EXPECT_EQ(file.find(".cpp:"), std::string::npos) << file;

  struct stat st{};
  ASSERT_EQ(::stat(tmp.Sub("driver.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DiagnosticLogTest, DisabledWritesNothingAnywhere) {
  DiagnosticLog d;
  d.Configure(false, true, Config("logs=false\n"));
  d.logEngineEvent(pe::Event{pe::OK__CONNECTED, "", nullptr});
  d.logManagerEvent(ev::NewManagerEvent(ev::MANAGER__READY));
  QLOG("still on standard error");
  EXPECT_FALSE(d.Configured());
  EXPECT_FALSE(fs::ReadFile(tmp.Sub("driver.log")).err.Ok());
  EXPECT_EQ(stderrStandIn->Text().find("QOR"), std::string::npos);
  EXPECT_NE(stderrStandIn->Text().find("still on standard error"), std::string::npos);
}

TEST_F(DiagnosticLogTest, DebugAddsTheSourcePositionOnceTheFileIsUsed) {
  DiagnosticLog d;
  d.Configure(true, true, Config(""));
  QLOG("before the file");
  EXPECT_EQ(stderrStandIn->Text().find(".cpp:"), std::string::npos);
  d.writeLog("first line");
  QLOG("after");
  std::string file = File();
  EXPECT_NE(file.find("diagnostic_log_test.cpp:"), std::string::npos) << file;
  EXPECT_NE(file.find(": after\n"), std::string::npos) << file;
}

TEST_F(DiagnosticLogTest, FileSettingsAreRead) {
  DiagnosticLog d;
  // A name with folders stays under the base folder, even an absolute one.
  d.Configure(true, false, Config("logs_file=/logs/qor.log\nlogs_max_size_mb=1\nlogs_max_backup=1\nlogs_compress=true\n"));
  const std::string line(600 * 1024, 'x');
  d.writeLog(line);
  d.writeLog(line);  // past one megabyte: rotated and compressed
  EXPECT_FALSE(File("logs/qor.log").empty());
  bool compressed = false;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(tmp.Sub("logs"), ec)) {
    compressed |= e.path().string().ends_with(".log.gz");
  }
  EXPECT_TRUE(compressed);
}

}  // namespace
}  // namespace qor::ui
