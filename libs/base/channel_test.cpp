#include "libs/base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qor {
namespace {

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

TEST(ChannelTest, SendWaitsForRoom) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  EXPECT_FALSE(ch.TrySend(2));
  std::atomic<bool> sent{false};
  std::thread t([&] {
    ch.Send(2);
    sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Receive(), 1);
  t.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(ch.Receive(), 2);
}

TEST(ChannelTest, CloseReleasesBlockedSender) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  std::atomic<int> result{-1};
  std::thread t([&] { result = ch.Send(2) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ch.Close();
  t.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(ChannelTest, ReceiveForTimesOut) {
  Channel<int> ch(1);
  EXPECT_EQ(ch.ReceiveFor(std::chrono::milliseconds(10)), std::nullopt);
  EXPECT_FALSE(ch.Closed());
}

}  // namespace
}  // namespace qor
