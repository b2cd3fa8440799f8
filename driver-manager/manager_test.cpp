#include "driver-manager/manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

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
  m->SendProcessorEvent(req);  // silently dropped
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
