#include "libs/base/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace qor {
namespace {

using std::chrono::milliseconds;

TEST(BackoffTest, DoublesUpToTheCapAndStartsOverAfterReset) {
  Backoff b({milliseconds(5000), milliseconds(300000), 0.0});
  std::vector<milliseconds::rep> got;
  for (int i = 0; i < 9; ++i) got.push_back(b.Next().count());
  EXPECT_EQ(got, (std::vector<milliseconds::rep>{5000, 10000, 20000, 40000, 80000, 160000, 300000, 300000, 300000}));
  EXPECT_EQ(b.Failures(), 9);
  b.Reset();
  EXPECT_EQ(b.Next().count(), 5000);
}

TEST(BackoffTest, JitterStaysWithinItsShareAndNeverOverflows) {
  Backoff b({milliseconds(1000), milliseconds(60000), 0.2});
  for (int i = 0; i < 200; ++i) {
    const auto base = std::min<long long>(1000LL << std::min(i, 30), 60000);
    const auto d = b.Next().count();
    EXPECT_GE(d, base * 8 / 10) << i;
    EXPECT_LE(d, base * 12 / 10) << i;
  }
}

TEST(BackoffTest, NonsensePoliciesAreMadeSafe) {
  Backoff b({milliseconds(0), milliseconds(-5), 5.0});
  for (int i = 0; i < 5; ++i) EXPECT_GE(b.Next().count(), 1);
}

}  // namespace
}  // namespace qor
