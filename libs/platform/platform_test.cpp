/*
 * Tests the platform functions: the ones that take an Os are called for both systems, with
 * environments built by FakeEnv, so every case runs on any machine. ExecutablePath and
 * ProcessArguments are checked against the running test binary, whose name contains platform_test.
 */
#include "libs/platform/platform.h"

#include <gtest/gtest.h>

#include <map>

namespace qor::platform {
namespace {

// The map is captured by value, so the lambda stays valid after the caller's map is gone. A name
// that is absent gives nullopt, while a name mapped to "" gives an empty string, as the HOME ""
// case uses.
GetEnv FakeEnv(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(PlatformTest, Values) {
  EXPECT_EQ(DeviceType(Os::MacOS), "MACOSX");
  EXPECT_EQ(DeviceType(Os::Linux), "LINUX");
  EXPECT_EQ(OsValue(Os::MacOS), "DARWIN");
  EXPECT_EQ(OsValue(Os::Linux), "LINUX");
  EXPECT_EQ(EngineLibraryName(Os::MacOS), "qorproc.dylib");
  EXPECT_EQ(EngineLibraryName(Os::Linux), "qorproc.so");
#if defined(__linux__)
  // Current is only checked on Linux builds; on other systems the test asserts nothing about it.
  EXPECT_EQ(Current(), Os::Linux);
#endif
}

TEST(PlatformTest, DefaultBasePath) {
  const std::string id = "com.lumetra.QOR Driver";
  struct Case {
    Os os;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {Os::MacOS, {{"HOME", "/Users/ana"}}, "/Users/ana/Library/Application Support/com.lumetra.QOR Driver"},
      {Os::MacOS, {{"HOME", ""}}, "Library/Application Support/com.lumetra.QOR Driver"},
      {Os::MacOS, {{"HOME", "/Users/ana"}, {"XDG_DATA_HOME", "/x"}},
       "/Users/ana/Library/Application Support/com.lumetra.QOR Driver"},
      {Os::Linux, {{"HOME", "/home/ana"}}, "/home/ana/.local/share/com.lumetra.QOR Driver"},
      {Os::Linux, {{"HOME", "/home/ana"}, {"XDG_DATA_HOME", "/data"}}, "/data/com.lumetra.QOR Driver"},
      {Os::Linux, {{"HOME", "/home/ana"}, {"XDG_DATA_HOME", "rel"}}, "/home/ana/.local/share/com.lumetra.QOR Driver"},
      {Os::Linux, {}, ".local/share/com.lumetra.QOR Driver"},
  };
  // The cases expect XDG_DATA_HOME to be ignored on macOS, a relative XDG_DATA_HOME such as "rel"
  // to fall back to $HOME/.local/share, and no HOME at all to give a path relative to the working
  // folder.
  for (const auto& c : cases) EXPECT_EQ(DefaultBasePath(c.os, id, FakeEnv(c.env)), c.want);
}

TEST(PlatformTest, ExecutablePathIsAbsolute) {
  auto [p, err] = ExecutablePath();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(p.front(), '/');
  // The binary's own name must appear in the path, so a path to some other file fails the test.
  EXPECT_NE(p.find("platform_test"), std::string::npos);
}

TEST(PlatformTest, ProcessArgumentsStartWithTheProgram) {
  auto args = ProcessArguments();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("platform_test"), std::string::npos);
}

}  // namespace
}  // namespace qor::platform
