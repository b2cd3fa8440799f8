#include "driver-manager/manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "libs/base/fs.h"
#include "libs/base/log.h"
#include "libs/base/test_support.h"

namespace qor::manager {
namespace {

using namespace std::chrono_literals;
namespace pe = qor::processor_events;

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the program does in main: the manager takes these signals itself.
    BlockTerminationSignals();
    log::SetOutput(capture_);
    // Nothing to register against and no engine: the manager must still
    // come up, serve its API on a free loopback port and shut down cleanly.
    ASSERT_FALSE(fs::WriteFileAtomic(dir_.Sub("driver.ini"),
                                     "[api]\nlisten=127.0.0.1:0\n[updater]\nenabled=false\n[qorproc]\nauto=false\n",
                                     0600));
    auto [cfg, err] = config::Config::NewManualConfig(dir_.path(), "app", dir_.path(), "driver.ini", "ua/test");
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(cfg->Load());
    config_ = cfg;
  }
  void TearDown() override { log::SetOutput(nullptr); }

  // The engine loaded at start: automatic loading on, and a library file
  // in its place (the tests load it through their own factory).
  void InstallEngineToLoadAtStart() {
    ASSERT_FALSE(fs::WriteFileAtomic(dir_.Sub("driver.ini"),
                                     "[api]\nlisten=127.0.0.1:0\n[updater]\nenabled=false\n[qorproc]\nauto=true\n",
                                     0600));
    ASSERT_FALSE(config_->Load());
    ASSERT_FALSE(fs::MkdirAll(config_->GetLibPath("qorproc"), 0700));
    ASSERT_FALSE(fs::WriteFileAtomic(fs::Join({config_->GetLibPath("qorproc"), "qorproc.so"}), "", 0600));
  }

  qor::testing::TempDir dir_;
  std::shared_ptr<qor::testing::LogCapture> capture_ = std::make_shared<qor::testing::LogCapture>();
  std::shared_ptr<config::Config> config_;
};

std::vector<events::ManagerEventType> Drain(const events::EventQueue& q, events::ManagerEventType until) {
  std::vector<events::ManagerEventType> seen;
  while (auto e = q->ReceiveFor(10s)) {
    seen.push_back(e->Type);
    if (e->Type == until) break;
  }
  return seen;
}

TEST_F(ManagerTest, RunsUntilSignalThenShutsDownInOrder) {
  auto [created, err] = NewManager(config_, "LINUX", {{"qor-driver-ui", "v1.0.5"}});
  ASSERT_FALSE(err);
  Manager* m = created.get();
  auto q = events::NewEventQueue(50);
  m->Subscribe({q, {}, {}});

  auto run = std::async(std::launch::async, [m] { m->Run(); });
  auto seen = Drain(q, events::MANAGER__READY);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), events::MANAGER__READY);
  EXPECT_TRUE(m->GetExternalState().IsReady);
  EXPECT_GT(m->ApiPort(), 0);

  ::kill(::getpid(), SIGTERM);
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready) << "Run did not return after the signal";
  auto closing = Drain(q, events::MANAGER__CLOSE);
  ASSERT_FALSE(closing.empty());
  EXPECT_EQ(closing.back(), events::MANAGER__CLOSE);

  EXPECT_EQ(capture_->CountLine("[Manager] Signal terminated received, exiting..."), 1u);
  EXPECT_EQ(capture_->CountLine("[Manager] Waiting the end ..."), 1u);
  EXPECT_EQ(capture_->CountLine("[Manager] State WG finished"), 1u);
}

// The codes of the events handed to an engine binding.
struct SentCodes {
  std::mutex mu;
  std::vector<pe::Code> codes;
  std::vector<pe::Code> Get() {
    std::lock_guard lock(mu);
    return codes;
  }
};

// An engine binding that only remembers whether it was terminated, and what
// it was sent.
class StoppableEngine final : public processor::ProcessorApi {
 public:
  explicit StoppableEngine(std::shared_ptr<std::atomic<int>> terminated, std::shared_ptr<SentCodes> sent = nullptr)
      : terminated_(std::move(terminated)), sent_(std::move(sent)) {}
  void ConnectAndListen() override {}
  processor::NextEvent GetNextEventOut() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_; });
    return {};
  }
  Error InitLibrary(const std::string&, const std::string&, bool) override { return {}; }
  Error SendNewEventIn(const pe::Event& e) override {
    if (sent_) {
      std::lock_guard lock(sent_->mu);
      sent_->codes.push_back(e.Code);
    }
    return {};
  }
  Error SetExternalVersions(const processor::Versions&) override { return {}; }
  void Terminate() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    ++*terminated_;
  }

 private:
  std::shared_ptr<std::atomic<int>> terminated_;
  std::shared_ptr<SentCodes> sent_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// A signal that meets the engine being loaded: shutdown must neither wait
// for the load nor let the engine it makes live on (holding the work
// counter that the shutdown waits on), and no engine may be loaded after it.
TEST_F(ManagerTest, ShutdownStopsAnEngineBeingLoadedAndLoadsNoOther) {
  ASSERT_NO_FATAL_FAILURE(InstallEngineToLoadAtStart());

  // The engine library takes its time to load, until the test lets it go.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  int loads = 0;
  bool released = false;
  auto terminated = std::make_shared<std::atomic<int>>(0);
  ManagerOptions o;
  o.Processor.library_factory = [&](const std::string&) -> std::pair<std::unique_ptr<processor::ProcessorApi>, bool> {
    std::unique_lock lock(gate_mu);
    ++loads;
    gate_cv.notify_all();
    gate_cv.wait(lock, [&] { return released; });
    return {std::make_unique<StoppableEngine>(terminated), true};
  };
  auto [created, err] = NewManager(config_, "LINUX", {}, std::move(o));
  ASSERT_FALSE(err);
  Manager* m = created.get();
  auto q = events::NewEventQueue(50);
  m->Subscribe({q, {}, {}});
  auto run = std::async(std::launch::async, [m] { m->Run(); });
  ASSERT_FALSE(Drain(q, events::MANAGER__READY).empty());

  // An update pass ends: the engine starts loading.
  m->SendManagerEvent(events::NewManagerEvent(events::UPDATER__END));
  {
    std::unique_lock lock(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(lock, 10s, [&] { return loads == 1; }));
  }
  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(run.wait_for(20s), std::future_status::ready) << "the shutdown waits for the engine's load";
  EXPECT_EQ(capture_->CountLine("[Manager] State WG finished"), 1u) << capture_->Text();

  // The load completes after the signal: its engine is stopped at once.
  {
    std::lock_guard lock(gate_mu);
    released = true;
  }
  gate_cv.notify_all();
  EXPECT_TRUE(qor::testing::PollUntil([&] { return terminated->load() == 1; }))
      << "an engine loaded after the signal lives on";
  EXPECT_FALSE(m->GetExternalState().Connecting);

  // An update pass that ends after the signal loads nothing.
  m->SendManagerEvent(events::NewManagerEvent(events::UPDATER__END));
  m->SendManagerEvent(events::NewManagerEvent(events::PROCESSOR__CONNECT_REQ));
  created.reset();
  std::lock_guard lock(gate_mu);
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(terminated->load(), 1);
}

TEST_F(ManagerTest, EngineEventsNeedACodeAndABinding) {
  auto [m, err] = NewManager(config_, "LINUX", {});
  ASSERT_FALSE(err);
  auto [ev, werr] = m->SendProcessorEventAndWaitForResponse(pe::Event{}, {pe::RES__SV_STATE});
  EXPECT_EQ(werr.Text(), "input event code must not equal 0");

  // No engine is loaded: the request fails instead of waiting for good.
  pe::Event req;
  req.Code = pe::REQ__SV_STATE;
  auto [ev2, err2] = m->SendProcessorEventAndWaitForResponse(req, {pe::RES__SV_STATE, pe::ERR__SV_STATE_DATA});
  EXPECT_TRUE(err2);
}

// The fire-and-forget path: before an engine is loaded an event is dropped
// at once (nothing waits for an engine); once one is, the event reaches it,
// and an event without a code never does.
TEST_F(ManagerTest, EventsSentWithoutAnAnswerReachOnlyALoadedEngine) {
  ASSERT_NO_FATAL_FAILURE(InstallEngineToLoadAtStart());
  auto terminated = std::make_shared<std::atomic<int>>(0);
  auto sent = std::make_shared<SentCodes>();
  ManagerOptions o;
  o.Processor.library_factory = [terminated, sent](
                                    const std::string&) -> std::pair<std::unique_ptr<processor::ProcessorApi>, bool> {
    return {std::make_unique<StoppableEngine>(terminated, sent), true};
  };
  auto [created, err] = NewManager(config_, "LINUX", {}, std::move(o));
  ASSERT_FALSE(err);
  Manager* m = created.get();
  auto q = events::NewEventQueue(50);
  m->Subscribe({q, {}, {}});

  pe::Event carrier;
  carrier.Code = pe::RES__CARRIER_CODE;
  auto early = std::async(std::launch::async, [&] { m->SendProcessorEvent(carrier); });
  ASSERT_EQ(early.wait_for(10s), std::future_status::ready) << "an event waits for an engine that is not loaded";

  m->SendManagerEvent(events::NewManagerEvent(events::UPDATER__END));
  auto loading = Drain(q, events::PROCESSOR__LOADING_SUCCESS);
  ASSERT_FALSE(loading.empty());
  ASSERT_EQ(loading.back(), events::PROCESSOR__LOADING_SUCCESS);
  m->SendProcessorEvent(pe::Event{});
  m->SendProcessorEvent(carrier);
  const auto codes = sent->Get();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), pe::RES__CARRIER_CODE), 1)
      << "the event sent before the load was kept, or the one after it lost";
  EXPECT_EQ(std::count(codes.begin(), codes.end(), pe::Code{0}), 0) << "an event without a code reached the engine";
}

TEST_F(ManagerTest, DefaultEmptyIsNeverPublished) {
  auto [m, err] = NewManager(config_, "LINUX", {});
  ASSERT_FALSE(err);
  auto q = events::NewEventQueue(5);
  m->Subscribe({q, {}, {}});
  m->SendManagerEvent(events::NewManagerEvent(events::DEFAULT__EMPTY));
  m->SendManagerEvent(events::NewManagerEvent(events::MTLS__REGISTERING));
  auto e = q->ReceiveFor(5s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, events::MTLS__REGISTERING);
}

}  // namespace
}  // namespace qor::manager
