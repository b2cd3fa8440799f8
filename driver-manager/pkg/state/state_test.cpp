#include "driver-manager/pkg/state/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/base/log.h"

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
  const std::vector<Case> cases = {
      {"fresh", ExternalState{},
       R"({"ready":false,"up_to_date":false,"registered":false,"paired":false,"connecting":false,"connected":false})"},
      {"everything", full,
       R"({"ready":true,"up_to_date":true,"id":"dev-1","registered":true,"paired":true,"paired_app_id":"app-9",)"
       R"("paired_app_name":"Cabinet \"Nord\"","connecting":false,"connected":true})"},
      // An empty text is still a text: only "none" is left out.
      {"empty id", empty_texts,
       R"({"ready":false,"up_to_date":false,"id":"","registered":false,"paired":false,"connecting":false,)"
       R"("connected":false})"},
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
  ExternalState want{true, true, "dev-1", true, true, "app-9", "Cabinet", true, true};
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
}

TEST(StateTest, WaitGroupWaitReturnsAtOnceAtZero) {
  State s;
  s.WaitGroupWait();
  s.WaitGroupAdd(2);
  s.WaitGroupDone();
  s.WaitGroupDone();
  s.WaitGroupWait();
}

TEST(StateTest, WaitGroupWaitWaitsForTheLastDone) {
  State s;
  s.WaitGroupAddOne();
  s.WaitGroupAdd(2);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    s.WaitGroupWait();
    returned = true;
  });
  s.WaitGroupDone();
  s.WaitGroupDone();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  s.WaitGroupDone();
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!returned && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(returned.load());
  if (!returned) s.WaitGroupAdd(0);  // wakes the waiter again so that the join cannot hang
  waiter.join();
}

class LineSink : public log::Sink {
 public:
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(StateTest, MoreDoneThanAddedStaysAtZeroAndSaysSo) {
  auto sink = std::make_shared<LineSink>();
  log::SetOutput(sink);
  State s;
  s.WaitGroupDone();
  log::SetOutput(nullptr);
  s.WaitGroupWait();  // still returns
  s.WaitGroupAddOne();
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    s.WaitGroupWait();
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());  // the earlier excess did not cancel this one
  s.WaitGroupDone();
  waiter.join();
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find("[State] work counter went below zero"), std::string::npos);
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
      s.WaitGroupAddOne();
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
