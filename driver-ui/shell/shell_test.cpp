#include "driver-ui/shell/shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "driver-ui/shell/headless_shell.h"
#include "driver-ui/shell/window_module.h"
#include "libs/base/fs.h"
#include "libs/base/test_support.h"

namespace qor::shell {
namespace {

TEST(PageFilesTest, TypesByName) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      // A script served as anything else is refused by the page, silently.
      {"assets/index-4f2a9c.js", "text/javascript; charset=utf-8"},
      {"assets/chunk.MJS", "text/javascript; charset=utf-8"},
      {"assets/index-77ab.css", "text/css; charset=utf-8"},
      {"assets/nunito-latin-400-normal.woff2", "font/woff2"},
      {"assets/bootstrap-icons.woff", "font/woff"},
      {"favicon.ico", "image/x-icon"},
      {"assets/logo.svg", "image/svg+xml"},
      {"assets/data.json", "application/json"},
      {"assets.js/README", "application/octet-stream"},
      {"noextension", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MimeType(c.path), c.type) << c.path;
  }
  auto headers = PageHeaders("assets/app.js");
  ASSERT_FALSE(headers.empty());
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/javascript; charset=utf-8"}));
}

TEST(WindowModuleTest, LookedForBesideTheProgramThenInTheInstalledTree) {
  auto c = WindowModuleCandidates("/opt/q/bin/qor-driver-ui");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], "/opt/q/bin/qor-driver-ui-window.so");
  EXPECT_EQ(c[1], std::string("/opt/q/bin/") + QOR_WINDOW_MODULE_DIR + "/qor-driver-ui-window.so");
}

// What cannot be a window module is refused with an error naming it; a
// missing candidate gives way to the next one.
TEST(WindowModuleTest, WhatIsNoModuleIsRefused) {
  testing::TempDir tmp;
  const std::string folder = tmp.Sub("folder"), text = tmp.Sub("text.so"), missing = tmp.Sub("missing.so");
  ASSERT_FALSE(fs::MkdirAll(folder, 0700));
  ASSERT_FALSE(fs::WriteFileAtomic(text, "not a library", 0600));
  struct Case {
    std::vector<std::string> candidates;
    std::string error;
  } cases[] = {
      {{missing}, "no window module (looked for " + missing + ")"},
      {{missing, folder}, "the window module " + folder + " is not a regular file"},
      {{missing, text, folder}, "cannot load the window module " + text + ": "},
  };
  for (const auto& c : cases) {
    auto [shell, err] = LoadWindowShellFrom(c.candidates);
    EXPECT_EQ(shell, nullptr);
    EXPECT_TRUE(err.Text().starts_with(c.error)) << err.Text();
  }
}

TEST(PageFilesTest, RequestPaths) {
  struct Case {
    const char* request;
    const char* file;  // "" refused
  } cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html", "index.html"},
      {"/assets/app.js", "assets/app.js"},
      {"//assets///app.js", "assets/app.js"},
      {"/./assets/./app.js", "assets/app.js"},
      {"/assets/", "assets/index.html"},
      {"/../secret", ""},
      {"/assets/../../x", ""},
      {"/assets/..", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PageFilePath(c.request), c.file) << c.request;
  }
}

TEST(PageLogTest, OneBoundedLine) {
  EXPECT_EQ(PageLogLine("clicked"), "[UI][Page] clicked");
  EXPECT_EQ(PageLogLine("a\nfake 2026/01/01 line\r"), "[UI][Page] a fake 2026/01/01 line ");
  std::string big = PageLogLine(std::string(100000, 'x'));
  EXPECT_LT(big.size(), 5000u);
  EXPECT_TRUE(big.ends_with(" ..."));
}

TEST(HeadlessShellTest, RunsTheHooksInOrderAndEndsOnQuit) {
  HeadlessShell s;
  std::atomic<int> step{0};
  std::atomic<bool> startupDone{false}, shutdownSeen{false};
  Options o;
  o.OnStartup = [&](Shell& ctx) {
    EXPECT_EQ(&ctx, &s);
    // Run does not return before the start-up hook has.
    ctx.Quit();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    startupDone = true;
  };
  o.OnShutdown = [&](Shell&) { shutdownSeen = startupDone.load(); };
  o.Bound["Echo"] = [&](const nlohmann::ordered_json& args) -> Result<nlohmann::ordered_json> {
    ++step;
    return {args, {}};
  };
  EXPECT_FALSE(s.Run(o));
  EXPECT_TRUE(startupDone);
  EXPECT_TRUE(shutdownSeen);
  // Once over, a call is refused instead of using options that are gone.
  auto [value, err] = s.Call("Echo", nlohmann::ordered_json::array());
  EXPECT_TRUE(err);
  EXPECT_EQ(step, 0);
}

TEST(HeadlessShellTest, KeepsABoundedRecordOfEvents) {
  HeadlessShell s;
  for (size_t i = 0; i < HeadlessShell::kKeptEvents + 10; ++i) s.Emit("event", i);
  auto events = s.Events();
  ASSERT_EQ(events.size(), HeadlessShell::kKeptEvents);
  EXPECT_EQ(events.front().data, 10);
}

}  // namespace
}  // namespace qor::shell
