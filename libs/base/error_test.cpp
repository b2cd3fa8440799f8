#include "libs/base/error.h"

#include <gtest/gtest.h>

namespace qor {
namespace {

TEST(ErrorTest, EmptyMeansSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.Ok());
  EXPECT_EQ(e.Text(), "");
  EXPECT_FALSE(e.Cause());
}

TEST(ErrorTest, WrapKeepsCauseAndConcatenatesText) {
  const Error sentinel = Error::New("config configFilename must not have any path attached");
  Error mid = Error::Wrap("[UI][Manager][Config] init error : ", sentinel);
  Error top = Error::Wrap("[UI][Init] Impossible d'initialiser le Manager :", mid);
  EXPECT_EQ(top.Text(),
            "[UI][Init] Impossible d'initialiser le Manager :[UI][Manager][Config] init error : config "
            "configFilename must not have any path attached");
  EXPECT_TRUE(top.Is(sentinel));
  EXPECT_TRUE(top.Is(mid));
  EXPECT_EQ(top.Cause(), mid);
  EXPECT_EQ(mid.Cause(), sentinel);
  // Same text is not the same error.
  EXPECT_FALSE(top.Is(Error::New(sentinel.Text())));
}

TEST(ErrorTest, WrapTextKeepsCauseWithGivenText) {
  const Error cause = Error::New("boom");
  Error e = Error::WrapText("outer (boom) done", cause);
  EXPECT_EQ(e.Text(), "outer (boom) done");
  EXPECT_TRUE(e.Is(cause));
}

TEST(ErrorTest, ResultReadsWithStructuredBindings) {
  auto f = [](bool fail) -> Result<int> {
    if (fail) return {0, Error::New("no")};
    return {42, {}};
  };
  auto [v, err] = f(false);
  EXPECT_EQ(v, 42);
  EXPECT_FALSE(err);
  auto [v2, err2] = f(true);
  EXPECT_EQ(err2.Text(), "no");
  (void)v2;
}

}  // namespace
}  // namespace qor
