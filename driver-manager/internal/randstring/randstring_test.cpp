#include "driver-manager/internal/randstring/randstring.h"

#include <gtest/gtest.h>

#include <map>

namespace qor::randstring {
namespace {

TEST(RandomN, LengthAlphabetAndSpread) {
  EXPECT_EQ(RandomN(0).value(), "");
  auto [a, err] = RandomN(32);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(a.size(), 32u);
  EXPECT_NE(a, RandomN(32).value());

  // Every character of the alphabet comes up, and only those: a mapping
  // that skipped part of the alphabet or reached outside it shows here.
  auto [many, err2] = RandomN(62 * 200);
  ASSERT_FALSE(err2);
  std::map<char, int> seen;
  for (char c : many) seen[c]++;
  EXPECT_EQ(seen.size(), kAlphabet.size());
  for (auto [c, count] : seen) {
    EXPECT_NE(kAlphabet.find(c), std::string_view::npos) << c;
    // 200 expected; a character drawn twice as often (or half) is a fault.
    EXPECT_GT(count, 100) << c;
    EXPECT_LT(count, 300) << c;
  }
}

}  // namespace
}  // namespace qor::randstring
