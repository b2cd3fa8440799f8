// The page as a user meets it in the real window, from an empty base folder
// to a connected workstation: every input typed or clicked through WebDriver
// as a person would, the views checked in the page the window shows, the
// window's state read from the window manager. Screenshots of the main
// views are written beside the test's binary at each run.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>

#include "libs/base/fs.h"
#include "tests/window/window_support.h"

namespace {

using namespace std::chrono_literals;
using qor::window_test::Eventually;
using qor::window_test::Gone;
using qor::window_test::json;
using qor::window_test::Window;
namespace fs = qor::fs;

// The WebDriver key code of Enter.
const std::string kEnter = "\xEE\x80\x87";

std::string Shot(const char* name) { return fs::Join({QOR_SCREENSHOT_DIR, name}); }

class PageTest : public qor::window_test::RealWindowTest {
 protected:
  void SetUp() override {
    RealWindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The engine takes its time to initialise, as a real one does: the
    // start-up screen stays up long enough to be seen and photographed.
    const std::string ini = fs::Join({app_, "driver.ini"});
    auto [text, err] = fs::ReadFile(ini);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(fs::WriteFileAtomic(ini, text + "init_delay_ms=3000\n", 0600));
  }

  bool Focused(const std::string& id) {
    return d_->Script("return document.activeElement ? document.activeElement.id : '';") == id;
  }
};

TEST_F(PageTest, NewWorkstationRegistersPairsStartsAndTakesTheCarrierCodeAndTheSetting) {
  Launch();
  if (HasFatalFailure()) return;
  qor::window_test::Driver& d = *d_;
  EXPECT_EQ(Window(dir_.path()).state, "Normal");
  // Every value the progress bar takes, as the page draws it.
  ASSERT_EQ(d.Script(R"(
    window.__progress = [];
    const seen = () => {
      const bar = document.querySelector('[role=progressbar]');
      if (bar) window.__progress.push(Number(bar.getAttribute('aria-valuenow')));
    };
    seen();
    new MutationObserver(seen).observe(document.body,
        {subtree: true, childList: true, attributes: true, attributeFilter: ['aria-valuenow']});
    return true;)"),
            true)
      << d.Last();

  // No identity yet: the device-id form, ready for typing.
  ASSERT_TRUE(Eventually([&] { return d.Shows("#device-id-field"); }, 60s)) << d.Last() << "\n" << DriverLog();
  EXPECT_TRUE(Focused("device-id-field"));
  // Alone on the screen: the start-up screen under it would push the form
  // out of the window.
  EXPECT_FALSE(d.Shows(".startup"));
  ASSERT_TRUE(d.Type("#device-id-field", "page-device-1" + kEnter)) << d.Last();

  // Registered, not paired: the pairing form replaces it.
  ASSERT_TRUE(Eventually([&] { return d.Shows("#pairing-code-field"); }, 60s)) << d.Last() << "\n" << DriverLog();
  EXPECT_FALSE(d.Shows("#device-id-field"));
  EXPECT_TRUE(Focused("pairing-code-field"));
  ASSERT_TRUE(d.Type("#pairing-code-field", "123456")) << d.Last();
  ASSERT_TRUE(d.Click(".mtls-form button")) << d.Last();

  // Paired: the start-up screen comes back while the engine is installed,
  // loaded and connected, then gives way to the home view at 100 %.
  ASSERT_TRUE(Eventually([&] { return d.Shows(".startup") && !d.Shows("#pairing-code-field"); }, 60s))
      << d.Last() << "\n"
      << DriverLog();
  SaveScreenshot(Shot("startup.png"));
  ASSERT_TRUE(Eventually([&] { return d.Shows(".homepage"); }, 120s)) << d.Last() << "\n" << DriverLog();
  EXPECT_FALSE(d.Shows(".startup"));
  json progress = d.Script("return window.__progress;");
  ASSERT_TRUE(progress.is_array() && !progress.empty()) << "no progress bar drawn";
  std::cout << "progress drawn: " << progress.dump() << "\n";
  // The home view shows the identity the user typed.
  ASSERT_TRUE(Eventually([&] { return d.Text(".device-id").find("page-device-1") != std::string::npos; }, 20s))
      << d.Text(".homepage");
  auto me = Api("GET", "/me");
  ASSERT_TRUE(me);
  json meBody = json::parse(me->body, nullptr, false);
  EXPECT_EQ(meBody.value("id", ""), "page-device-1") << me->body;
  EXPECT_TRUE(meBody.value("paired", false)) << me->body;
  SaveScreenshot(Shot("home.png"));

  // The professional card asks for its code: the form opens with the focus
  // in its field.
  Engine({"insert", "cpx"});
  ASSERT_TRUE(Eventually([&] { return d.Shows("#carrier-code-field"); }, 30s)) << d.Last() << "\n" << DriverLog();
  EXPECT_TRUE(Eventually([&] { return Focused("carrier-code-field"); }, 5s));
  SaveScreenshot(Shot("carrier-code.png"));

  // Each wrong code is refused by the engine: the message shows, the field
  // is emptied and takes the next try, however many wrong codes in a row.
  for (const char* wrong : {"0000", "9876"}) {
    SCOPED_TRACE(wrong);
    ASSERT_TRUE(d.Type("#carrier-code-field", wrong + kEnter)) << d.Last();
    ASSERT_TRUE(Eventually(
        [&] {
          return d.Text("#carrier-code-error") == "Code porteur incorrect." &&
                 d.Script("return document.getElementById('carrier-code-field').value;") == "";
        },
        30s))
        << d.Text(".carrier-code") << "\n"
        << DriverLog();
  }
  ASSERT_TRUE(d.Type("#carrier-code-field", "1234" + kEnter)) << d.Last();
  ASSERT_TRUE(Eventually(
      [&] { return DriverLog().find("QOR Proc Event [OK__CARRIER_CODE_ISVALID]") != std::string::npos; }, 30s))
      << DriverLog();
  ASSERT_TRUE(Eventually([&] { return d.Shows(".homepage") && !d.Shows(".carrier-code"); }, 30s))
      << d.Text("main");

  // The settings: the switch, confirmed with "Valider", minimises the window
  // at once, as the window manager sees it. Every event from the program
  // closes the settings and drops an unconfirmed switch, and a few still
  // follow the card's acceptance on a slow machine: the user's gesture is
  // repeated until it gets through.
  EXPECT_EQ(Window(dir_.path()).state, "Normal");
  bool focused = false;
  bool photographed = false;
  auto switchOn = [&] { return d.Script("return document.getElementById('minimize-switch').checked;") == true; };
  ASSERT_TRUE(Eventually(
      [&] {
        if (!d.Shows("#minimize-switch")) {
          if (!d.Click("button.gear") || !Eventually([&] { return d.Shows("#minimize-switch"); }, 5s)) return false;
          focused = Focused("minimize-switch");
        }
        if (!switchOn() && (!d.Click("#minimize-switch") || !Eventually(switchOn, 2s))) return false;
        if (!photographed) {
          SaveScreenshot(Shot("settings.png"));
          photographed = true;
        }
        // Clicked from inside the page, in one go with the check that the
        // view is still open: a driver's click waits for the window to draw
        // again, which a minimised window does not do.
        return d.Script("const s = document.getElementById('minimize-switch'); "
                        "const ok = document.querySelector('.settings button'); "
                        "if (!s || !s.checked || !ok) return false; ok.click(); return true;") == true;
      },
      60s))
      << d.Text("main") << "\n"
      << d.Last();
  EXPECT_TRUE(focused);
  ASSERT_TRUE(Eventually([&] { return Window(dir_.path()).state == "Iconic"; }, 20s));
  EXPECT_TRUE(d.Shows(".homepage"));

  // A terminate signal closes the window and ends the program cleanly.
  ASSERT_EQ(::kill(program_, SIGTERM), 0);
  EXPECT_TRUE(Eventually([&] { return Gone(program_); }, 60s));
  EXPECT_NE(DriverLog().find("[Manager] State WG finished"), std::string::npos) << DriverLog();
}

}  // namespace
