#include <dlfcn.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "driver-manager/internal/processor-api/processor_api.h"
#include "driver-manager/internal/processor-api/processor_loader.h"
#include "libs/base/fs.h"
#include "libs/base/test_support.h"

namespace qor::processor_api {
namespace {

using namespace std::chrono_literals;
namespace pe = qor::processor_events;

// The scripted engine's controls, reached through a second handle on the
// file that the loader has opened.
class EngineControls {
 public:
  explicit EngineControls(const char* path) : handle_(dlopen(path, RTLD_LAZY | RTLD_NOLOAD)) {
    if (handle_ == nullptr) return;
    reset_ = reinterpret_cast<void (*)()>(dlsym(handle_, "TEST_Reset"));
    set_result_ = reinterpret_cast<void (*)(const char*, uint16_t)>(dlsym(handle_, "TEST_SetResult"));
    set_out_ = reinterpret_cast<void (*)(int32_t, const char*, int32_t)>(dlsym(handle_, "TEST_SetOut"));
    set_blocking_ = reinterpret_cast<void (*)(bool)>(dlsym(handle_, "TEST_SetBlockingOut"));
    calls_ = reinterpret_cast<int (*)(const char*)>(dlsym(handle_, "TEST_Calls"));
    waiting_out_ = reinterpret_cast<int (*)()>(dlsym(handle_, "TEST_WaitingOut"));
    last_text_ = reinterpret_cast<void (*)(const char*, char*, int32_t)>(dlsym(handle_, "TEST_LastText"));
    reset_();
  }
  ~EngineControls() {
    if (handle_) dlclose(handle_);
  }
  bool ok() const { return handle_ != nullptr; }
  void SetResult(const char* name, uint16_t rc) { set_result_(name, rc); }
  void SetOut(int32_t size, const std::string& data) {
    set_out_(size, data.data(), static_cast<int32_t>(data.size()));
  }
  void SetBlockingOut(bool on) { set_blocking_(on); }
  int Calls(const char* name) { return calls_(name); }
  int WaitingOut() { return waiting_out_(); }
  std::string LastText(const char* name) {
    char buf[512];
    last_text_(name, buf, sizeof buf);
    return buf;
  }

 private:
  void* handle_;
  void (*reset_)() = nullptr;
  void (*set_result_)(const char*, uint16_t) = nullptr;
  void (*set_out_)(int32_t, const char*, int32_t) = nullptr;
  void (*set_blocking_)(bool) = nullptr;
  int (*calls_)(const char*) = nullptr;
  int (*waiting_out_)() = nullptr;
  void (*last_text_)(const char*, char*, int32_t) = nullptr;
};

class BindingTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (PROCESSOR_IS_LOADED()) PROCESSOR_CloseLibrary();
  }
};

void ExpectEveryForwarderUnloaded() {
  int32_t size = 0;
  char buf[4];
  EXPECT_FALSE(PROCESSOR_IS_LOADED());
  EXPECT_EQ(PROCESSOR_Init("/tmp", "driver.ini", true), -1);
  EXPECT_EQ(PROCESSOR_SendNewEventIn("{}"), -1);
  EXPECT_EQ(PROCESSOR_GetNextEventOut(&size), -1);
  EXPECT_EQ(PROCESSOR_GetNextEventOutData(buf), -1);
  EXPECT_EQ(PROCESSOR_ConnectAndListen(), -1);
  EXPECT_EQ(PROCESSOR_SetExternalVersions("{}"), -1);
  EXPECT_EQ(PROCESSOR_CloseLibrary(), -1);
}

TEST_F(BindingTest, FilesThatCannotBeLoadedLeaveNothingLoaded) {
  testing::TempDir dir;
  std::string not_a_library = dir.Sub("qorproc.so");
  ASSERT_FALSE(fs::WriteFileAtomic(not_a_library, "not an ELF file", 0600));
  for (const std::string& path : {not_a_library, dir.Sub("missing.so")}) {
    SCOPED_TRACE(path);
    auto [api, loaded] = NewProcessorApi(path);
    ASSERT_NE(api, nullptr);
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(api->IsLoaded());
    EXPECT_NE(std::string(PROCESSOR_GetLastError()), "");
    ExpectEveryForwarderUnloaded();
    EXPECT_EQ(api->SendNewEventIn(pe::Event{pe::REQ__VERSIONS, "", nullptr}).Text(),
              "[Processor][NewEventIn][ERROR] : -1");
    auto next = api->GetNextEventOut();
    EXPECT_FALSE(next.taken);
    EXPECT_EQ(next.err.Text(), "[Processor][GetNextEventOut][ERROR] : -1");
    EXPECT_EQ(api->SetExternalVersions({{"qor-driver-ui", "v1.0.5"}}).Text(),
              "unable to set versions : return code -1");
  }
}

TEST_F(BindingTest, LoadCallsLoadOnceAndForwardsTexts) {
  auto [api, loaded] = NewProcessorApi(QOR_TEST_ENGINE_FULL);
  ASSERT_TRUE(loaded);
  EngineControls engine(QOR_TEST_ENGINE_FULL);
  ASSERT_TRUE(engine.ok());
  // TEST_Reset cleared the count; the load happened before.
  EXPECT_TRUE(api->IsLoaded());
  // A second library while one is open is refused and changes nothing.
  EXPECT_FALSE(PROCESSOR_LoadLibrary(QOR_TEST_ENGINE_BARE));
  EXPECT_TRUE(PROCESSOR_IS_LOADED());

  EXPECT_FALSE(api->InitLibrary("/base/folder", "driver.ini", true));
  EXPECT_EQ(engine.LastText("PROCESSOR_Init"), "/base/folder|driver.ini|true");
  // An engine that refuses to initialise says so only through its result.
  for (uint16_t rc : {1, 7, 65535}) {
    engine.SetResult("PROCESSOR_Init", rc);
    EXPECT_EQ(api->InitLibrary("/base/folder", "driver.ini", true).Text(),
              "[Processor][Init][ERROR] : " + std::to_string(rc));
  }
  engine.SetResult("PROCESSOR_Init", 0);

  pe::Event ev{pe::REQ__USAGE_TOKEN, "", nullptr};
  ev.SetStringArg("carrier_code", "1234");
  EXPECT_FALSE(api->SendNewEventIn(ev));
  EXPECT_EQ(engine.LastText("PROCESSOR_SendNewEventIn"),
            R"({"code":307,"msg":"","args":{"carrier_code":"1234"}})");

  api->ConnectAndListen();
  EXPECT_EQ(engine.Calls("PROCESSOR_ConnectAndListen"), 1);
}

TEST_F(BindingTest, LoadRunsProcessorLoadExactlyOnce) {
  // Open the file first so the count survives the loader's own open.
  void* keep = dlopen(QOR_TEST_ENGINE_FULL, RTLD_LAZY);
  ASSERT_NE(keep, nullptr);
  {
    EngineControls engine(QOR_TEST_ENGINE_FULL);
    ASSERT_TRUE(PROCESSOR_LoadLibrary(QOR_TEST_ENGINE_FULL));
    EXPECT_EQ(engine.Calls("PROCESSOR_Load"), 1);
    EXPECT_EQ(PROCESSOR_CloseLibrary(), 0);
    EXPECT_EQ(engine.Calls("PROCESSOR_Terminate"), 1);
  }
  dlclose(keep);
}

TEST_F(BindingTest, EngineResultsWidenWithoutSign) {
  auto [api, loaded] = NewProcessorApi(QOR_TEST_ENGINE_FULL);
  ASSERT_TRUE(loaded);
  EngineControls engine(QOR_TEST_ENGINE_FULL);
  engine.SetResult("PROCESSOR_SendNewEventIn", 65535);
  engine.SetResult("PROCESSOR_SetExternalVersions", 3);
  engine.SetResult("PROCESSOR_Init", 65535);
  EXPECT_EQ(PROCESSOR_SendNewEventIn("{}"), 65535);
  EXPECT_EQ(PROCESSOR_Init("a", "b", false), 65535);
  EXPECT_EQ(api->SendNewEventIn(pe::Event{pe::REQ__SV_STATE, "", nullptr}).Text(),
            "[Processor][NewEventIn][ERROR] : 65535");
  EXPECT_EQ(api->SetExternalVersions({{"qor-driver-ui", "v1.0.5"}}).Text(),
            "unable to set versions : return code 3");
}

TEST_F(BindingTest, SetExternalVersionsPassesTheMapAsJson) {
  auto [api, loaded] = NewProcessorApi(QOR_TEST_ENGINE_FULL);
  ASSERT_TRUE(loaded);
  EngineControls engine(QOR_TEST_ENGINE_FULL);
  EXPECT_FALSE(api->SetExternalVersions({}));
  EXPECT_EQ(engine.Calls("PROCESSOR_SetExternalVersions"), 0);
  EXPECT_FALSE(api->SetExternalVersions({{"qor-driver-ui", "v1.0.5"}}));
  EXPECT_EQ(engine.LastText("PROCESSOR_SetExternalVersions"), R"({"qor-driver-ui":"v1.0.5"})");
}

TEST_F(BindingTest, GetNextEventOutCases) {
  auto [api, loaded] = NewProcessorApi(QOR_TEST_ENGINE_FULL);
  ASSERT_TRUE(loaded);
  EngineControls engine(QOR_TEST_ENGINE_FULL);
  const std::string connected = R"({"code":201,"msg":"","args":null})";
  struct Case {
    const char* name;
    uint16_t out_rc;
    uint16_t data_rc;
    int32_t size;
    std::string data;
    bool taken;
    std::string err;
    pe::Code code;
  };
  const Case cases[] = {
      {"nothing waiting", 0, 0, 0, "", false, "", 0},
      {"negative size", 0, 0, -5, "", false, "", 0},
      {"size call fails", 9, 0, 10, "", false, "[Processor][GetNextEventOut][ERROR] : 9", 0},
      {"data call fails", 0, 65535, static_cast<int32_t>(connected.size()), connected, true,
       "[Processor][GetNextEventOut][ERROR] : 65535", 0},
      {"event", 0, 0, static_cast<int32_t>(connected.size()), connected, true, "", pe::OK__CONNECTED},
      {"terminator inside the size", 0, 0, static_cast<int32_t>(connected.size() + 1),
       connected + std::string(1, '\0'), true, "undecodable", 0},
      {"not json", 0, 0, 5, "hello", true, "undecodable", 0},
      {"boolean argument", 0, 0, 39, R"({"code":405,"args":{"cv__detected":true}})", true, "undecodable", 0},
      // Nothing is allocated for it, and nothing behind it can be taken.
      {"size over the limit", 0, 0, kMaxEventSize + 1, "", false, "exceeds the limit of 16777216 bytes", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.SetResult("PROCESSOR_GetNextEventOut", c.out_rc);
    engine.SetResult("PROCESSOR_GetNextEventOutData", c.data_rc);
    ASSERT_LE(c.data.size(), static_cast<size_t>(std::max(c.size, 0)) + 3);
    engine.SetOut(c.size, c.data.substr(0, static_cast<size_t>(std::max(c.size, 0))));
    int data_calls = engine.Calls("PROCESSOR_GetNextEventOutData");
    auto next = api->GetNextEventOut();
    EXPECT_EQ(next.taken, c.taken);
    if (c.err.empty()) {
      EXPECT_FALSE(next.err) << next.err.Text();
    } else {
      EXPECT_NE(next.err.Text().find(c.err), std::string::npos) << next.err.Text();
    }
    EXPECT_EQ(next.event.Code, c.code);
    EXPECT_EQ(next.err.Is(ErrEngineGone()), c.size > kMaxEventSize);
    EXPECT_EQ(engine.Calls("PROCESSOR_GetNextEventOutData") - data_calls,
              c.size > 0 && c.size <= kMaxEventSize && c.out_rc == 0 ? 1 : 0);
  }
}

TEST_F(BindingTest, MissingEntryPointsGiveMinusTwo) {
  auto [api, loaded] = NewProcessorApi(QOR_TEST_ENGINE_BARE);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(PROCESSOR_SendNewEventIn("{}"), -2);
  EXPECT_EQ(api->SendNewEventIn(pe::Event{pe::REQ__SV_STATE, "", nullptr}).Text(),
            "[Processor][NewEventIn][ERROR] : -2");
  // Present entry points still work.
  EXPECT_EQ(PROCESSOR_ConnectAndListen(), 0);
}

TEST_F(BindingTest, CloseWithAndWithoutTerminate) {
  for (const char* path : {QOR_TEST_ENGINE_FULL, QOR_TEST_ENGINE_BARE}) {
    SCOPED_TRACE(path);
    auto [api, loaded] = NewProcessorApi(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(PROCESSOR_CloseLibrary(), 0);
    EXPECT_FALSE(api->IsLoaded());
    ExpectEveryForwarderUnloaded();
    // Terminate of a closed binding is harmless.
    api->Terminate();
  }
}

TEST_F(BindingTest, CloseWaitsForAWaitingCallAndReleasesIt) {
  auto created = NewProcessorApi(QOR_TEST_ENGINE_FULL);
  ASSERT_TRUE(created.second);
  ProcessorApiUnix* api = created.first.get();
  EngineControls engine(QOR_TEST_ENGINE_FULL);
  engine.SetBlockingOut(true);
  auto waiting = std::async(std::launch::async, [&] { return api->GetNextEventOut(); });
  // Closing releases the call whether or not it got inside; it only shows
  // the wait when it did.
  EXPECT_TRUE(testing::PollUntil([&] { return engine.WaitingOut() == 1; }));
  auto closing = std::async(std::launch::async, [&] { api->Terminate(); });
  ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto next = waiting.get();
  EXPECT_FALSE(next.taken);
  EXPECT_FALSE(api->IsLoaded());
}

}  // namespace
}  // namespace qor::processor_api
