#include "driver-manager/pkg/state/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/log.h"
#include "libs/base/test_support.h"

namespace qor::state {
namespace {

using namespace std::chrono_literals;

TEST(ExternalStateTest, JsonLeavesOutAbsentTexts) {
  struct Case {
    const char* name;
    ExternalState state;
    const char* want;
  };
  ExternalState full;
  full.IsReady = true;
  full.IsUpToDate = true;
  full.DeviceId = "dev-1";
  full.IsRegistered = true;
  full.IsPaired = true;
  full.PairedAppId = "app-9";
  full.PairedAppName = "Cabinet \"Nord\"";
  full.Connecting = false;
  full.Connected = true;
  ExternalState empty_texts;
  empty_texts.DeviceId = "";
  ExternalState retrying;
  // 2026-12-17T10:00:05.123Z
  retrying.RemoteRetry = Retry{"boom", std::chrono::system_clock::time_point(std::chrono::milliseconds(1797501605123)), 2};
  retrying.UpdateRetry = Retry{"", {}, 1};
  const std::vector<Case> cases = {
      {"fresh", ExternalState{},
       R"({"ready":false,"up_to_date":false,"registered":false,"paired":false,"connecting":false,"connected":false,"retry":{}})"},
      {"everything", full,
       R"({"ready":true,"up_to_date":true,"id":"dev-1","registered":true,"paired":true,"paired_app_id":"app-9",)"
       R"("paired_app_name":"Cabinet \"Nord\"","connecting":false,"connected":true,"retry":{}})"},
      // An empty text is still a text: only "none" is left out.
      {"empty id", empty_texts,
       R"({"ready":false,"up_to_date":false,"id":"","registered":false,"paired":false,"connecting":false,)"
       R"("connected":false,"retry":{}})"},
      {"retries", retrying,
       R"({"ready":false,"up_to_date":false,"registered":false,"paired":false,"connecting":false,)"
       R"("connected":false,"retry":{"remote":{"error":"boom","next_try":"2026-12-17T10:00:05.123Z","attempt":2},)"
       R"("update":{"error":"","next_try":"1970-01-01T00:00:00.000Z","attempt":1}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.state.ToJson().dump(), c.want) << c.name;
}

TEST(StateTest, ToExternalCopiesFlagsAndTexts) {
  State s;
  EXPECT_EQ(s.ToExternal(), ExternalState{});
  EXPECT_FALSE(s.GetDeviceId().has_value());

  s.IsReady = true;
  s.IsUpToDate = true;
  s.IsRegistered = true;
  s.SetDeviceId("dev-1");
  s.IsPaired = true;
  s.SetPairedAppId("app-9");
  s.SetPairedAppName("Cabinet");
  s.Connecting = true;
  s.Connected = true;
  ExternalState want{true, true, "dev-1", true, true, "app-9", "Cabinet", true, true, {}, {}, {}};
  EXPECT_EQ(s.ToExternal(), want);
  EXPECT_EQ(s.GetDeviceId(), "dev-1");
  EXPECT_EQ(s.GetPairedAppId(), "app-9");
  EXPECT_EQ(s.GetPairedAppName(), "Cabinet");

  // A disconnect touches the connection flags only.
  s.Connecting = false;
  s.Connected = false;
  want.Connecting = false;
  want.Connected = false;
  EXPECT_EQ(s.ToExternal(), want);

  // A retry shows until its owner clears it, each kind on its own.
  const Retry r{"service unreachable", std::chrono::system_clock::time_point(std::chrono::seconds(42)), 3};
  s.SetRetry(RetryOf::Engine, r);
  want.EngineRetry = r;
  EXPECT_EQ(s.ToExternal(), want);
  EXPECT_EQ(s.GetRetry(RetryOf::Engine), r);
  EXPECT_FALSE(s.GetRetry(RetryOf::Remote).has_value());
  s.SetRetry(RetryOf::Engine, std::nullopt);
  want.EngineRetry.reset();
  EXPECT_EQ(s.ToExternal(), want);
}

// A wrong early return of WaitGroupWait shows within this window; a correct
// wait can never fail the check for it, however slow the machine.
constexpr auto kStillWaiting = 50ms;
// A wait that should have returned and did not is reported after this.
constexpr auto kDeadline = 10s;

std::future<void> StartWait(State& s) {
  return std::async(std::launch::async, [&s] { s.WaitGroupWait(); });
}

TEST(StateTest, WaitGroupWaitReturnsAtOnceAtZero) {
  State s;
  ASSERT_EQ(StartWait(s).wait_for(kDeadline), std::future_status::ready) << "fresh counter";
  ASSERT_TRUE(s.WaitGroupAdd(2));
  s.WaitGroupDone();
  s.WaitGroupDone();
  ASSERT_EQ(StartWait(s).wait_for(kDeadline), std::future_status::ready) << "counter back at zero";
}

TEST(StateTest, WaitGroupWaitWaitsForTheLastDone) {
  State s;
  ASSERT_TRUE(s.WaitGroupAddOne());
  ASSERT_TRUE(s.WaitGroupAdd(2));
  auto waiting = StartWait(s);
  s.WaitGroupDone();
  s.WaitGroupDone();
  EXPECT_EQ(waiting.wait_for(kStillWaiting), std::future_status::timeout) << "returned with one piece left";
  s.WaitGroupDone();
  ASSERT_EQ(waiting.wait_for(kDeadline), std::future_status::ready) << "the last Done did not wake the waiter";
}

// Shutdown closes the counter before it waits: work that would start
// afterwards is refused, so that nothing can keep the wait from ending, while
// work already counted still ends normally.
TEST(StateTest, AClosedCounterRefusesNewWorkAndLetsRunningWorkEnd) {
  State s;
  ASSERT_TRUE(s.WaitGroupAdd(2));
  EXPECT_FALSE(s.WaitGroupClosed());
  s.WaitGroupClose();
  EXPECT_TRUE(s.WaitGroupClosed());
  EXPECT_FALSE(s.WaitGroupAddOne());
  EXPECT_FALSE(s.WaitGroupAdd(3));
  auto waiting = StartWait(s);
  s.WaitGroupDone();
  EXPECT_EQ(waiting.wait_for(kStillWaiting), std::future_status::timeout) << "returned with one piece left";
  s.WaitGroupDone();
  ASSERT_EQ(waiting.wait_for(kDeadline), std::future_status::ready) << "refused work was counted";
}

TEST(StateTest, AnAbandonedWaitReturnsWithWorkStillCounted) {
  State s;
  ASSERT_TRUE(s.WaitGroupAddOne());
  auto waiting = StartWait(s);
  EXPECT_EQ(waiting.wait_for(kStillWaiting), std::future_status::timeout);
  s.WaitGroupAbandon();
  ASSERT_EQ(waiting.wait_for(kDeadline), std::future_status::ready) << "the waiter was not released";
  ASSERT_EQ(StartWait(s).wait_for(kDeadline), std::future_status::ready) << "a later wait still waits";
  EXPECT_FALSE(s.WaitGroupAddOne());
}

TEST(StateTest, WaitGroupWaitUntilGivesUpAtItsDeadline) {
  State s;
  EXPECT_TRUE(s.WaitGroupWaitUntil(std::chrono::steady_clock::now()));
  ASSERT_TRUE(s.WaitGroupAddOne());
  EXPECT_FALSE(s.WaitGroupWaitUntil(std::chrono::steady_clock::now() + 20ms));
  auto waiting = std::async(std::launch::async, [&s] { return s.WaitGroupWaitUntil(std::chrono::steady_clock::now() + kDeadline); });
  s.WaitGroupDone();
  ASSERT_EQ(waiting.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

TEST(StateTest, MoreDoneThanAddedStaysAtZeroAndSaysSo) {
  auto capture = std::make_shared<qor::testing::LogCapture>();
  log::SetOutput(capture);
  State s;
  s.WaitGroupDone();
  log::SetOutput(nullptr);
  ASSERT_EQ(StartWait(s).wait_for(kDeadline), std::future_status::ready);

  // The earlier excess does not cancel later work.
  ASSERT_TRUE(s.WaitGroupAddOne());
  auto waiting = StartWait(s);
  EXPECT_EQ(waiting.wait_for(kStillWaiting), std::future_status::timeout);
  s.WaitGroupDone();
  ASSERT_EQ(waiting.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(capture->Lines(), std::vector<std::string>{"[State] work counter went below zero, reset to zero"});
}

TEST(StateTest, ConcurrentReadersAndWriters) {
  State s;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      s.Connected = (i % 2) == 0;
      s.SetDeviceId("dev-" + std::to_string(i));
      s.SetPairedAppName(std::string(i % 50, 'n'));
    }
    stop = true;
  });
  std::thread reader([&] {
    while (!stop) {
      auto x = s.ToExternal();
      if (x.DeviceId) {
        EXPECT_EQ(x.DeviceId->rfind("dev-", 0), 0u);
      }
      (void)s.GetPairedAppName();
    }
  });
  std::thread counter([&] {
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(s.WaitGroupAddOne());
      s.WaitGroupDone();
    }
  });
  writer.join();
  reader.join();
  counter.join();
  s.WaitGroupWait();
  EXPECT_EQ(s.GetDeviceId(), "dev-1999");
}

}  // namespace
}  // namespace qor::state
