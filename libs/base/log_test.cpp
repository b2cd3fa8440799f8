#include "libs/base/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace qor::log {
namespace {

struct Capture : Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  void Write(std::string_view line) override {
    std::lock_guard l(mu);
    lines.emplace_back(line);
  }
};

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
  std::shared_ptr<Capture> cap = std::make_shared<Capture>();
};

TEST_F(LogTest, LineFormJoinsOperandsWithBlanks) {
  QLOG("[Manager] Signal", "terminated", "received, exiting...");
  ASSERT_EQ(cap->lines.size(), 1u);
  EXPECT_TRUE(LooksLikeStamp(cap->lines[0])) << cap->lines[0];
  EXPECT_EQ(cap->lines[0].substr(20), "[Manager] Signal terminated received, exiting...\n");
}

TEST_F(LogTest, OperandsOfManyKinds) {
  QLOG("a", 1, true, Error::New("e"), std::string("s"));
  EXPECT_NE(cap->lines.at(0).find(" a 1 true e s\n"), std::string::npos) << cap->lines[0];
  EXPECT_EQ(Concat("x : ", 3, Error::New("y")), "x : 3y");
}

TEST_F(LogTest, ShortFileAddsSourcePosition) {
  SetShortFile(true);
  QLOG("hello");
  const std::string& l = cap->lines.at(0);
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
  ASSERT_EQ(cap->lines.size(), 800u);
  for (auto& l : cap->lines) EXPECT_EQ(l.find('\n'), l.size() - 1);
}

TEST(LogDeathTest, FatalWritesThenExitsWithOne) {
  EXPECT_EXIT(QFATAL("[UI][Manager][Config] Unable to create BasePath : ", "/x"), ::testing::ExitedWithCode(1),
              R"(\[UI\]\[Manager\]\[Config\] Unable to create BasePath : /x)");
}

}  // namespace
}  // namespace qor::log
