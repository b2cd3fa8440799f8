#include "libs/base/log.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "libs/base/test_support.h"

namespace qor::log {
namespace {

// "2026/12/16 06:01:01 " is twenty characters of digits and separators.
bool LooksLikeStamp(const std::string& l) {
  const std::string form = "dddd/dd/dd dd:dd:dd ";
  if (l.size() < form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(l[i])) : l[i] != form[i]) return false;
  }
  return true;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetOutput(cap); }
  void TearDown() override {
    SetOutput(nullptr);
    SetShortFile(false);
  }
  std::shared_ptr<qor::testing::LogCapture> cap = std::make_shared<qor::testing::LogCapture>();
};

TEST_F(LogTest, LineFormJoinsOperandsWithBlanks) {
  QLOG("[Manager] Signal", "terminated", "received, exiting...");
  auto lines = cap->Writes();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(LooksLikeStamp(lines[0])) << lines[0];
  EXPECT_EQ(lines[0].substr(20), "[Manager] Signal terminated received, exiting...\n");
}

TEST_F(LogTest, OperandsOfManyKinds) {
  QLOG("a", 1, true, Error::New("e"), std::string("s"));
  const std::string line = cap->Writes().at(0);
  EXPECT_NE(line.find(" a 1 true e s\n"), std::string::npos) << line;
  EXPECT_EQ(Concat("x : ", 3, Error::New("y")), "x : 3y");
}

TEST_F(LogTest, ShortFileAddsSourcePosition) {
  SetShortFile(true);
  QLOG("hello");
  const std::string l = cap->Writes().at(0);
  EXPECT_TRUE(LooksLikeStamp(l));
  EXPECT_EQ(l.substr(20, 13), "log_test.cpp:") << l;
  EXPECT_EQ(l.substr(l.size() - 8), ": hello\n") << l;
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([] {
      for (int i = 0; i < 200; ++i) QLOG("line", i);
    });
  for (auto& t : ts) t.join();
  auto lines = cap->Writes();
  ASSERT_EQ(lines.size(), 800u);
  for (auto& l : lines) EXPECT_EQ(l.find('\n'), l.size() - 1);
}

TEST(LogDeathTest, FatalWritesThenExitsWithOne) {
  EXPECT_EXIT(QFATAL("[UI][Manager][Config] Unable to create BasePath : ", "/x"), ::testing::ExitedWithCode(1),
              R"(\[UI\]\[Manager\]\[Config\] Unable to create BasePath : /x)");
}

}  // namespace
}  // namespace qor::log
