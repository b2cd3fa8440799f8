#include "libs/base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/test_support.h"

namespace qor {
namespace {

using namespace std::chrono_literals;
using qor::testing::PollUntil;

TEST(ChannelTest, FifoAndDrainAfterClose) {
  Channel<int> ch(3);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  ch.Close();
  EXPECT_FALSE(ch.Send(3));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

// Values keep their order while the ring grows with values wrapped around
// its end, and once it has reached the capacity; the values own memory, so
// that a slot copied or freed twice shows under the sanitizers.
TEST(ChannelTest, OrderKeptWhileTheRingGrowsAndWraps) {
  struct Case {
    std::size_t capacity;
    std::vector<int> steps;  // > 0: send that many, < 0: receive that many
  };
  const Case cases[] = {
      {1, {1, -1, 1, -1}},
      {5, {3, -2, 4, -3, 3, -5}},
      {10, {3, -2, 4, -1, 6, -4, 3, -9}},
      {50, {4, -3, 8, -6, 20, -10, 30, -43}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    Channel<std::unique_ptr<std::string>> ch(c.capacity);
    std::deque<int> model;
    int next = 0;
    for (int step : c.steps) {
      for (int i = 0; i < step; ++i) {
        ASSERT_TRUE(ch.TrySend(std::make_unique<std::string>(std::to_string(next))));
        model.push_back(next++);
      }
      for (int i = 0; i < -step; ++i) {
        auto v = ch.TryReceive();
        ASSERT_TRUE(v && *v);
        EXPECT_EQ(**v, std::to_string(model.front()));
        model.pop_front();
      }
      ASSERT_EQ(ch.Size(), model.size());
    }
    // Full at the capacity: nothing more fits.
    while (ch.Size() < c.capacity) ASSERT_TRUE(ch.TrySend(std::make_unique<std::string>("x")));
    EXPECT_FALSE(ch.TrySend(std::make_unique<std::string>("y")));
  }
}

TEST(ChannelTest, SendWaitsForRoom) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  EXPECT_FALSE(ch.TrySend(2));
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send(2));
    sent = true;
  });
  ASSERT_TRUE(PollUntil([&] { return ch.SendersWaiting() == 1; }));
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Receive(), 1);
  t.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(ch.SendersWaiting(), 0u);
  EXPECT_EQ(ch.Receive(), 2);
}

TEST(ChannelTest, CloseReleasesBlockedSenderAndReceiver) {
  Channel<int> full(1);
  ASSERT_TRUE(full.Send(1));
  std::atomic<int> result{-1};
  std::thread sender([&] { result = full.Send(2) ? 1 : 0; });
  Channel<int> empty(1);
  std::thread receiver([&] { EXPECT_EQ(empty.Receive(), std::nullopt); });
  ASSERT_TRUE(PollUntil([&] { return full.SendersWaiting() == 1 && empty.ReceiversWaiting() == 1; }));
  full.Close();
  empty.Close();
  sender.join();
  receiver.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(full.Receive(), 1);
  EXPECT_EQ(full.Receive(), std::nullopt);
}

TEST(ChannelTest, ReceiveForTimesOutOrTakesWhatArrives) {
  Channel<int> ch(1);
  EXPECT_EQ(ch.ReceiveFor(10ms), std::nullopt);
  EXPECT_FALSE(ch.Closed());
  EXPECT_EQ(ch.ReceiversWaiting(), 0u);
  std::thread t([&] {
    ASSERT_TRUE(PollUntil([&] { return ch.ReceiversWaiting() == 1; }));
    EXPECT_TRUE(ch.Send(7));
  });
  EXPECT_EQ(ch.ReceiveFor(30s), 7);
  t.join();
}

// Waking only when someone waits must lose no wake-up: with a queue of one,
// every send and receive below goes through a wait, on both sides, and every
// value arrives exactly once. A lost wake-up hangs, hence the deadline.
TEST(ChannelTest, ManySendersAndReceiversThroughAQueueOfOne) {
  constexpr int kSenders = 4;
  constexpr int kReceivers = 3;
  constexpr int kPerSender = 5000;
  Channel<int> ch(1);
  std::vector<std::atomic<int>> seen(kSenders * kPerSender);
  std::atomic<int> received{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) EXPECT_TRUE(ch.Send(s * kPerSender + i));
    });
  }
  for (int r = 0; r < kReceivers; ++r) {
    threads.emplace_back([&] {
      while (auto v = ch.Receive()) {
        seen[static_cast<std::size_t>(*v)]++;
        received++;
      }
    });
  }
  EXPECT_TRUE(PollUntil([&] { return received.load() == kSenders * kPerSender; }, 60s));
  ch.Close();
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
}

}  // namespace
}  // namespace qor
