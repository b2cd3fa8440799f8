// The real window, as a user meets it: the program with its GTK/WebKitGTK
// window on a virtual display with a window manager, the simulated remote
// service and the simulated engine, the page driven through WebDriver
// (webkit2gtk-driver) with scripts of the test's own, and the window's state
// read from the window manager.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "libs/base/fs.h"
#include "tests/window/window_support.h"

namespace {

using namespace std::chrono_literals;
using qor::testing::Process;
using qor::testing::TempDir;
using qor::window_test::Eventually;
using qor::window_test::Gone;
using qor::window_test::json;
using qor::window_test::Window;
namespace fs = qor::fs;

using WindowTest = qor::window_test::RealWindowTest;

TEST_F(WindowTest, PageGetsTheRealStateCallsReachTheEngineAndTheWindowFollowsTheSetting) {
  Launch();
  if (HasFatalFailure()) return;
  qor::window_test::Driver& d = *d_;

  // A listener of the test's own, whatever the page does with the events.
  ASSERT_EQ(d.Script("window.__seen = []; window.qor.on('event', (p) => window.__seen.push(p)); return true;"), true)
      << d.Last();
  auto latest = [&]() -> json {
    json p = d.Script("return window.__seen.length ? window.__seen[window.__seen.length - 1] : null;");
    return p.is_object() ? p : json::object();
  };
  EXPECT_EQ(Window(dir_.path()).state, "Normal");

  // Registered and paired through the local API; the page follows.
  auto reg = Api("POST", "/me/register", R"({"device_id":"window-device-1","pairing_code":"123456"})");
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->status, 204) << reg->body;
  auto pageShows = [&](const char* flag) {
    json ext = latest()["ExternalState"];
    return ext.value(flag, false) && ext.value("id", "") == "window-device-1";
  };
  ASSERT_TRUE(Eventually([&] { return pageShows("paired") && pageShows("up_to_date"); }, 90s))
      << latest().dump() << "\n"
      << DriverLog();
  // The start-up order connects by itself when pairing came first; ask
  // otherwise.
  if (!Eventually([&] { return pageShows("connected"); }, 5s)) {
    auto r = Api("POST", "/me/connect");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->status == 204 || r->status == 422) << r->status << " " << r->body;
  }
  ASSERT_TRUE(Eventually([&] { return pageShows("connected"); }, 60s)) << latest().dump() << "\n" << DriverLog();

  // The setting minimises the window at once, as the window manager sees it.
  json set = d.Call("window.qor.call('SetSettings', true)");
  ASSERT_TRUE(set.value("ok", false)) << set.dump();
  EXPECT_EQ(d.Call("window.qor.call('GetMinimizeState')").value("value", json()), true);
  ASSERT_TRUE(Eventually([&] { return Window(dir_.path()).state == "Iconic"; }, 10s));

  // The engine asks for the carrier code: the window comes back.
  Engine({"insert", "cpx"});
  ASSERT_TRUE(Eventually([&] { return latest()["Modules"]["Pe"].value("ProcessorState", 0) == 305; }, 20s))
      << latest().dump();
  ASSERT_TRUE(Eventually([&] { return Window(dir_.path()).state == "Normal"; }, 10s));

  SaveScreenshot(QOR_SCREENSHOT);

  // The carrier code typed in the page reaches the engine, which accepts
  // it; once connected again, the setting minimises the window.
  json sent = d.Call("window.qor.call('SendCarrierCode', '1234')");
  ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
  ASSERT_TRUE(Eventually(
      [&] {
        return DriverLog().find("QOR Proc Event [OK__CARRIER_CODE_ISVALID]") != std::string::npos;
      },
      20s))
      << DriverLog();
  ASSERT_TRUE(Eventually([&] { return Window(dir_.path()).state == "Iconic"; }, 10s));
  // The secret never reaches the log in clear.
  EXPECT_EQ(DriverLog().find("\"carrier_code\":\"1234\""), std::string::npos);

  // Nor does a usage token, which the page's state carries into its own
  // log line with the next event.
  std::string token;
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = Api("POST", "/usage-token", R"({"pin_code":"1234","consent":true})");
        if (!r || r->status != 200) return false;
        token = json::parse(r->body, nullptr, false)["data"].value("usage_token", "");
        return !token.empty();
      },
      30s))
      << DriverLog();
  Engine({"insert", "cv"});
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string log = DriverLog();
        return log.find("[UI][Page] New Event received triggered") != std::string::npos &&
               log.find("\"ProcessorState\":406") != std::string::npos;
      },
      20s))
      << DriverLog();
  EXPECT_EQ(DriverLog().find(token), std::string::npos) << "the usage token in clear";
  EXPECT_EQ(webdriver_->Output().find(token), std::string::npos) << "the usage token in clear";
  EXPECT_NE(DriverLog().find("\"usage_token\":\"********\""), std::string::npos) << DriverLog();

  // A terminate signal closes the window and ends the program cleanly.
  ASSERT_EQ(::kill(program_, SIGTERM), 0);
  EXPECT_TRUE(Eventually([&] { return Gone(program_); }, 60s));
  EXPECT_NE(DriverLog().find("[Manager] State WG finished"), std::string::npos) << DriverLog();
  d.Close();
}

TEST(WindowlessTest, WithoutADisplayTheProgramSaysHowToRunAnyway) {
  TempDir dir;
  Process p(QOR_DRIVER_UI_EXE, {"-fucp"}, dir.path(), dir.Sub("out"),
            {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  ASSERT_TRUE(p.Started());
  auto exit = p.Wait(30s);
  ASSERT_TRUE(exit.exited) << p.Output();
  EXPECT_EQ(exit.status, 0) << p.Output();
  EXPECT_EQ(p.Output().rfind("Error: cannot open a display (", 0), 0u) << p.Output();
  EXPECT_NE(p.Output().find("-headless"), std::string::npos) << p.Output();
  // Nothing started: no configuration file written.
  EXPECT_FALSE(fs::ReadFile(dir.Sub("driver.ini")).err.Ok());
}

}  // namespace
