#pragma once

// What the real-window tests share: a WebDriver session whose browser is the
// program, the window's state as the window manager records it, and a
// fixture with the simulated remote service, an engine release to install
// and the program's configuration pointing at them.

#include <sys/types.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/test_support.h"
#include "tools/remote-sim/remote_sim.h"
#include "tools/test-support/process.h"

namespace qor::window_test {

using json = nlohmann::json;

// Waits for a condition that costs a request or a process to check (a
// script in the page, the window manager, the local API): every 100 ms.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit) {
  return qor::testing::PollUntil(pred, limit, std::chrono::milliseconds(100));
}

// A WebDriver session with the program as its browser.
class Driver {
 public:
  explicit Driver(int port);

  bool Ready();
  bool NewSession(const std::vector<std::string>& args);

  // Runs a script in the page; its return value, or null on an error.
  json Script(const std::string& body, bool async = false);
  // Runs a promise-returning expression in the page: {ok, value} or {ok:
  // false, error}.
  json Call(const std::string& expression);
  // Whether the first element matching the CSS selector is shown.
  bool Shows(const std::string& css);
  // The text of the first element matching the CSS selector ("" if none).
  std::string Text(const std::string& css);

  // Keyboard and mouse input as a user gives it, on the first element
  // matching the CSS selector; false if there is none or the driver refused.
  bool Type(const std::string& css, const std::string& keys);
  bool Click(const std::string& css);
  // Keys pressed and released one after the other wherever the focus is,
  // as a keyboard gives them (WebDriver key codes for Enter, Tab, ...).
  bool Keys(const std::string& keys);
  // Loads the page again, as a reload by the person would.
  bool Reload();

  // The viewport as a PNG ("" on failure).
  std::string Screenshot();
  void Close();

  const std::string& Last() const { return last_; }

 private:
  json Post(const std::string& path, const json& body);
  std::string find(const std::string& css);

  httplib::Client http_;
  std::string session_;
  std::string last_;
};

// The window's state as the window manager records it ("Normal", "Iconic",
// or "" when there is no window), and the program's pid, found by the
// window's title.
struct WindowInfo {
  std::string state;
  pid_t pid = 0;
};
WindowInfo Window(const std::string& dir);

// Whether the process has ended (a zombie counts as ended).
bool Gone(pid_t pid);

class RealWindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts WebKitWebDriver and a session with the program as its browser,
  // and waits until the page has loaded with the bridge and the program's
  // local API answers (it starts a little after the window appears). `env`
  // is added to the program's environment.
  void Launch(const std::map<std::string, std::optional<std::string>>& env = {});
  // Ends the program (SIGTERM) and its driver session, so that Launch can
  // start it again on the same base folder.
  void Quit();

  void Engine(const std::vector<std::string>& command);
  httplib::Result Api(const std::string& method, const std::string& path, const std::string& body = "");
  std::string DriverLog();
  // Writes a screenshot of the page beside the test's binary, for a person
  // to look at after the run.
  void SaveScreenshot(const std::string& path);

  // Set before SetUp: the engine runs as its own process (the simulated
  // service then offers the engine program beside the library).
  bool engineProcess_ = false;

  qor::testing::TempDir dir_;
  std::string app_;
  pid_t program_ = 0;
  std::unique_ptr<qor::remote_sim::RemoteSim> sim_;
  int apiPort_ = 0;
  std::unique_ptr<qor::testing::Process> webdriver_;
  std::unique_ptr<Driver> d_;
};

}  // namespace qor::window_test
