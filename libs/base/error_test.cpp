#include "libs/base/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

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

Result<int> Answer(bool fail) {
  if (fail) return Error::New("no answer");
  return 42;
}

TEST(ResultTest, BindingGivesValueAndErrorSideBySide) {
  auto [v, err] = Answer(false);
  EXPECT_EQ(v, 42);
  EXPECT_FALSE(err);

  // On a failure the binding reads without a check: a default value.
  auto [v2, err2] = Answer(true);
  EXPECT_EQ(err2.Text(), "no answer");
  EXPECT_EQ(v2, 0);

  // The pair form keeps its meaning: an empty error is a success.
  auto both = [](Error e) -> Result<std::string> { return {"kept", e}; };
  EXPECT_TRUE(both({}).ok());
  EXPECT_EQ(both({}).value(), "kept");
  EXPECT_FALSE(both(Error::New("x")).ok());

  // Binding through references reaches the result itself.
  Result<std::string> r{"a"};
  auto& [s, e] = r;
  s += "b";
  EXPECT_EQ(r.value(), "ab");
  (void)e;
}

TEST(ResultTest, ValueOnSuccessAndValueOr) {
  Result<int> ok = Answer(false);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), 42);
  const Result<int>& cref = ok;
  EXPECT_EQ(cref.value(), 42);
  EXPECT_EQ(Answer(false).value(), 42);
  EXPECT_EQ(ok.value_or(7), 42);
  EXPECT_EQ(Answer(true).value_or(7), 7);
  // The callee's leftover value beside an error is not handed out.
  EXPECT_EQ((Result<int>{5, Error::New("late")}.value_or(7)), 7);
}

TEST(ResultDeathTest, ValueOnFailureDiesWithTheErrorsText) {
  const Error cause = Error::New("disk full");
  const Result<int> failed{Error::Wrap("saving: ", cause)};
  EXPECT_DEATH((void)failed.value(), "Result::value\\(\\) read on a failure: saving: disk full");  // the read itself dies
  // Also when the callee left a value beside its error, and on a temporary.
  EXPECT_DEATH((void)(Result<int>{3, cause}.value()), "read on a failure: disk full");  // the read itself dies
  Result<std::string> moved{Error::New("gone")};
  EXPECT_DEATH((void)std::move(moved).value(), "read on a failure: gone");  // the read itself dies
}

TEST(ResultDeathTest, AFailureBuiltFromAnEmptyErrorIsCaught) {
#ifdef NDEBUG
  Result<int> r{Error()};
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.err.Text(), "Result built from an empty Error: a success passed as a failure");
#else
  EXPECT_DEATH((void)Result<int>{Error()}, "Result built from an empty Error");  // building it dies
#endif
}

TEST(ResultTest, MoveOnlyValue) {
  auto make = [](bool fail) -> Result<std::unique_ptr<int>> {
    if (fail) return Error::New("none");
    return std::make_unique<int>(9);
  };
  auto [p, err] = make(false);
  ASSERT_FALSE(err);
  std::unique_ptr<int> owned = std::move(p);
  EXPECT_EQ(*owned, 9);

  std::unique_ptr<int> taken = make(false).value();
  EXPECT_EQ(*taken, 9);
  Result<std::unique_ptr<int>> r = make(false);
  EXPECT_EQ(*r.value(), 9);
  std::unique_ptr<int> out = std::move(r).value();
  EXPECT_EQ(*out, 9);
  EXPECT_EQ(make(true).value_or(nullptr), nullptr);
}

}  // namespace
}  // namespace qor
