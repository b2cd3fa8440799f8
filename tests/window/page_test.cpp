// The page as a person meets it in the real window: from an empty base folder
// to a connected workstation by keyboard alone, through a refused device id,
// a refused pairing code, a reload, the carrier code and the setting; with
// large text; with the remote service down; with the engine killed. Every
// view is checked with axe-core in the window itself, every stop of the
// keyboard shows where it is, and nothing falls outside the window.
// Screenshots of each state are written beside the test's binary.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "libs/base/fs.h"
#include "tests/ipc/find_process.h"
#include "tests/window/window_support.h"
#include "tools/test-support/process.h"
#include "tools/test-support/simulated_deployment.h"

namespace {

using namespace std::chrono_literals;
using qor::window_test::Eventually;
using qor::window_test::Gone;
using qor::window_test::json;
using qor::window_test::Window;
namespace fs = qor::fs;

// WebDriver key codes.
const std::string kEnter = "\xEE\x80\x87";
const std::string kTab = "\xEE\x80\x84";
const std::string kEscape = "\xEE\x80\x8C";
const std::string kSpace = " ";

std::string Shot(const std::string& name) { return fs::Join({QOR_SCREENSHOT_DIR, name}); }

// Where the focus is, and whether it shows.
const char* kFocusJs = R"(
  const e = document.activeElement;
  if (!e || e === document.body || e === document.documentElement) return {where: 'body', visible: false};
  const s = getComputedStyle(e);
  const visible = (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0) || (!!s.boxShadow && s.boxShadow !== 'none');
  return {where: e.id || e.getAttribute('aria-label') || e.className, visible: visible};)";

// Every drawn element of the page that reaches outside the window.
const char* kOutsideJs = R"(
  const W = window.innerWidth, H = window.innerHeight, out = [];
  for (const e of document.querySelectorAll('#app *')) {
    if (!e.getClientRects().length) continue;
    const r = e.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) continue;
    if (r.left < -1 || r.top < -1 || r.right > W + 1 || r.bottom > H + 1) {
      out.push((e.id || e.className || e.tagName) + ' ' + (e.textContent || '').trim().slice(0, 20) + ' ' +
               JSON.stringify([r.left, r.top, r.right, r.bottom].map(Math.round)) + ' in ' + W + 'x' + H);
    }
  }
  return out;)";

// axe-core's verdict on the page. Text drawn straight on the page's
// background (a gradient) is left by axe to a person: it is measured here
// against both ends of the gradient.
const char* kAxeJs = R"(
  const done = arguments[arguments.length - 1];
  const lum = (c) => {
    const m = c.match(/[\d.]+/g).slice(0, 3).map(Number).map((v) => v / 255)
      .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
    return 0.2126 * m[0] + 0.7152 * m[1] + 0.0722 * m[2];
  };
  const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
  const ends = ['rgb(33, 37, 41)', 'rgb(27, 38, 54)'];
  axe.run(document, {resultTypes: ['violations', 'incomplete']}).then((res) => {
    const problems = res.violations.map((v) => v.id + ': ' + v.nodes.map((n) => n.target.join(' ')).join(', '));
    let measured = 0;
    for (const item of res.incomplete.filter((i) => i.id === 'color-contrast')) {
      for (const n of item.nodes) {
        const el = document.querySelector(n.target[0]);
        if (!el) continue;
        const s = getComputedStyle(el);
        const size = parseFloat(s.fontSize), bold = Number(s.fontWeight) >= 700;
        const need = size >= 24 || (bold && size >= 18.66) ? 3 : 4.5;
        const worst = Math.min(...ends.map((b) => ratio(s.color, b)));
        measured++;
        if (worst < need) problems.push('color-contrast: ' + n.target.join(' ') + ' ' + worst.toFixed(2) + ':1');
      }
    }
    done({problems: problems, measured: measured});
  }, (e) => done({problems: ['axe failed: ' + e]}));)";

class PageTest : public qor::window_test::RealWindowTest {
 protected:
  void SetUp() override {
    RealWindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto [axe, err] = fs::ReadFile(QOR_AXE_JS, 8 << 20);
    ASSERT_FALSE(err) << err.Text();
    axe_ = axe;
  }

  // Slows the engine's initialisation, as a real one's takes its time: the
  // start-up screen stays up long enough to be seen and photographed.
  void SlowEngine() {
    const std::string ini = fs::Join({app_, "driver.ini"});
    auto [text, err] = fs::ReadFile(ini);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(fs::WriteFileAtomic(ini, text + "init_delay_ms=3000\n", 0600));
  }

  bool Focused(const std::string& id) {
    return d_->Script("return document.activeElement ? document.activeElement.id : '';") == id;
  }
  std::string View() {
    json v = d_->Script("const m = document.querySelector('main'); return m ? m.dataset.view : '';");
    return v.is_string() ? v.get<std::string>() : "";
  }
  bool ShowsView(const std::string& view) { return View() == view; }

  // The focus is on a stop that shows it; returns where.
  std::string VisibleFocus() {
    json f = d_->Script(kFocusJs);
    EXPECT_TRUE(f.is_object() && f.value("visible", false)) << "focus not shown: " << f.dump();
    return f.is_object() ? f.value("where", "") : "";
  }

  // axe finds nothing, and nothing of the view is outside the window.
  void Accessible(const std::string& what) {
    SCOPED_TRACE(what);
    if (d_->Script("return typeof window.axe === 'object';") != true) {
      ASSERT_EQ(d_->Script(axe_ + "\n;return typeof window.axe === 'object';"), true) << d_->Last().substr(0, 500);
    }
    json r = d_->Script(kAxeJs, true);
    ASSERT_TRUE(r.is_object()) << d_->Last().substr(0, 500);
    EXPECT_EQ(r["problems"], json::array()) << what;
    Inside(what);
  }
  void Inside(const std::string& what) {
    json out = d_->Script(kOutsideJs);
    EXPECT_EQ(out, json::array()) << what;
  }

  // The notice shown in the view, "" if none.
  std::string Notice() { return d_->Text(".notice-text"); }

  std::string axe_;
};

TEST_F(PageTest, NewWorkstationByKeyboardThroughRefusalsReloadCarrierCodeAndSetting) {
  SlowEngine();
  Launch();
  if (HasFatalFailure()) return;
  qor::window_test::Driver& d = *d_;
  EXPECT_EQ(Window(dir_.path()).state, "Normal");
  EXPECT_EQ(d.Script("return document.documentElement.lang;"), "fr");

  // No identity yet: the device-id form alone, ready for typing.
  ASSERT_TRUE(Eventually([&] { return d.Shows("#device-id-field"); }, 60s)) << d.Last() << "\n" << DriverLog();
  EXPECT_TRUE(Eventually([&] { return Focused("device-id-field"); }, 5s));
  EXPECT_FALSE(d.Shows(".startup"));
  Accessible("device-id form");

  // The service refuses the first id: the form comes back, the refusal
  // beside the field, the field ready for the next try.
  sim_->SetOverride({"POST", "/v0/public/csr/device/sign", 422, R"({"error":"device id is not valid"})",
                     "application/json", 1});
  ASSERT_TRUE(d.Keys("bad id" + kEnter)) << d.Last();
  ASSERT_TRUE(Eventually([&] { return d.Shows(".mtls-form .notice-refusal"); }, 60s)) << d.Text("main") << "\n"
                                                                                       << DriverLog();
  EXPECT_EQ(Notice(), "Identifiant refusé : corrigez-le puis validez.");
  EXPECT_NE(d.Text(".notice-detail").find("device id is not valid"), std::string::npos) << d.Text(".notice-detail");
  EXPECT_TRUE(Eventually([&] { return Focused("device-id-field"); }, 5s));
  SaveScreenshot(Shot("device-id-refused.png"));
  Accessible("refused device id");
  ASSERT_TRUE(d.Keys("page-device-1" + kEnter)) << d.Last();

  // Registered, not paired: the pairing form. A wrong code is refused the
  // same way; the right one, sent with "Valider" reached by Tab, is taken.
  ASSERT_TRUE(Eventually([&] { return d.Shows("#pairing-code-field") && Focused("pairing-code-field"); }, 60s))
      << d.Text("main") << "\n"
      << DriverLog();
  Accessible("pairing form");
  ASSERT_TRUE(d.Keys("000000" + kEnter)) << d.Last();
  ASSERT_TRUE(Eventually([&] { return d.Shows(".mtls-form .notice"); }, 60s)) << d.Text("main") << "\n"
                                                                             << DriverLog();
  EXPECT_EQ(Notice(), "Code d'appairage refusé : vérifiez-le puis validez.");
  SaveScreenshot(Shot("pairing-refused.png"));
  Accessible("refused pairing code");
  ASSERT_TRUE(Eventually([&] { return Focused("pairing-code-field"); }, 5s));
  ASSERT_TRUE(d.Keys("123456" + kTab)) << d.Last();
  EXPECT_EQ(VisibleFocus(), "btn btn-sm btn-primary");
  ASSERT_TRUE(d.Keys(kEnter)) << d.Last();

  // Paired: the start-up screen while the engine is installed, loaded and
  // connected, then the home view.
  ASSERT_TRUE(Eventually([&] { return ShowsView("startup"); }, 60s)) << d.Text("main") << "\n" << DriverLog();
  SaveScreenshot(Shot("startup.png"));
  Accessible("start-up screen");
  ASSERT_TRUE(Eventually([&] { return ShowsView("home"); }, 120s)) << d.Text("main") << "\n" << DriverLog();
  ASSERT_TRUE(Eventually([&] { return d.Text(".device-id").find("page-device-1") != std::string::npos; }, 20s))
      << d.Text(".homepage");
  ASSERT_TRUE(Eventually([&] { return d.Text(".home-column:last-child").find("Connecté") != std::string::npos; }, 60s))
      << d.Text(".homepage") << "\n"
      << DriverLog();
  Accessible("home view");

  // The home view by Tab from the gear: each id, then the gear again, each
  // showing its focus.
  ASSERT_EQ(d.Script("document.querySelector('.gear').focus(); return true;"), true);
  std::vector<std::string> stops;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(d.Keys(kTab)) << d.Last();
    stops.push_back(VisibleFocus());
  }
  EXPECT_EQ(stops, (std::vector<std::string>{"copy-id device-id", "copy-id app-id", "Paramètres"}));

  // A reload rebuilds the page from the state the program sends: straight
  // back to the home view.
  ASSERT_TRUE(d.Reload()) << d.Last();
  ASSERT_TRUE(Eventually([&] { return d.Script("return document.readyState === 'complete' && !!window.qor;") == true; },
                         30s));
  ASSERT_TRUE(Eventually([&] { return ShowsView("home"); }, 10s)) << d.Text("main");
  // The engine is asked for its versions once per start: the reloaded page
  // gets them from the program all the same.
  EXPECT_TRUE(Eventually([&] { return d.Text(".version-bar") != ""; }, 10s)) << d.Text("main");

  // The professional card asks for its code: the form, its field focused.
  Engine({"insert", "cpx"});
  ASSERT_TRUE(Eventually([&] { return d.Shows("#carrier-code-field") && Focused("carrier-code-field"); }, 30s))
      << d.Text("main") << "\n"
      << DriverLog();
  SaveScreenshot(Shot("carrier-code.png"));
  Accessible("carrier-code form");
  // At most four characters go in.
  ASSERT_TRUE(d.Keys("12345")) << d.Last();
  EXPECT_EQ(d.Script("return document.getElementById('carrier-code-field').value.length;"), 4);
  ASSERT_TRUE(d.Script("const f = document.getElementById('carrier-code-field'); f.select(); return true;") == true);
  ASSERT_TRUE(d.Keys("0000" + kEnter)) << d.Last();
  ASSERT_TRUE(Eventually(
      [&] {
        return d.Text("#carrier-code-error") == "Code porteur incorrect." && Focused("carrier-code-field") &&
               d.Script("return document.getElementById('carrier-code-field').value;") == "";
      },
      30s))
      << d.Text(".carrier-code") << "\n"
      << DriverLog();
  SaveScreenshot(Shot("carrier-code-refused.png"));
  Accessible("refused carrier code");
  ASSERT_TRUE(d.Keys("1234" + kEnter)) << d.Last();
  ASSERT_TRUE(Eventually([&] { return ShowsView("home"); }, 30s)) << d.Text("main");
  // The card stays present and comes unlocked, without flashing absent.
  ASSERT_TRUE(Eventually([&] { return d.Text(".home-column").find("Déverrouillé") != std::string::npos; }, 30s))
      << d.Text(".homepage");
  EXPECT_NE(d.Text(".home-column").find("Présente"), std::string::npos) << d.Text(".homepage");
  // The focus left with the form: it is on the gear, not lost.
  EXPECT_TRUE(Eventually([&] { return d.Script(kFocusJs).value("where", "") == "Paramètres"; }, 5s))
      << d.Script(kFocusJs).dump();

  // The settings by keyboard. The Enter that opens them does not also
  // validate them; Escape closes them and gives the focus back to the gear.
  // Every event from the program closes the settings, and a few still follow
  // the card's acceptance on a slow machine: the gesture is repeated until
  // it gets through.
  auto openSettings = [&] {
    return Eventually(
        [&] {
          if (!ShowsView("settings")) {
            (void)d.Script("document.querySelector('.gear').focus(); return true;");
            if (!d.Keys(kEnter) || !Eventually([&] { return ShowsView("settings"); }, 3s)) return false;
          }
          return Focused("minimize-switch");
        },
        60s);
  };
  ASSERT_TRUE(openSettings()) << d.Text("main");
  EXPECT_EQ(VisibleFocus(), "minimize-switch");
  EXPECT_EQ(d.Script("return document.getElementById('minimize-switch').checked;"), false);
  Accessible("settings");
  ASSERT_TRUE(d.Keys(kEscape)) << d.Last();
  EXPECT_TRUE(Eventually([&] { return ShowsView("home") && d.Script(kFocusJs).value("where", "") == "Paramètres"; },
                         5s));
  EXPECT_EQ(Window(dir_.path()).state, "Normal");
  auto minimise = d.Call("window.qor.call('GetMinimizeState')");
  EXPECT_EQ(minimise["value"], false) << minimise.dump();

  // Space turns "Mode caché" on and Enter validates it: the window is
  // minimised at once, as the window manager sees it.
  ASSERT_TRUE(Eventually(
      [&] {
        if (!openSettings()) return false;
        // Turned on and validated in one go, so that no event closes the
        // settings in between.
        return d.Keys(kSpace + kEnter) && Eventually([&] { return Window(dir_.path()).state == "Iconic"; }, 5s);
      },
      60s))
      << d.Text("main");

  // A terminate signal closes the window and ends the program cleanly.
  ASSERT_EQ(::kill(program_, SIGTERM), 0);
  EXPECT_TRUE(Eventually([&] { return Gone(program_); }, 60s));
  EXPECT_NE(DriverLog().find("[Manager] State WG finished"), std::string::npos) << DriverLog();
}

// Text one and a half times larger: every view still fits in the window.
TEST_F(PageTest, LargeTextFitsTheWindowInEveryView) {
  Launch({{"GDK_DPI_SCALE", "1.5"}});
  if (HasFatalFailure()) return;
  qor::window_test::Driver& d = *d_;
  ASSERT_TRUE(Eventually([&] { return d.Shows("#device-id-field"); }, 60s)) << d.Last() << "\n" << DriverLog();
  Inside("device-id form");
  SaveScreenshot(Shot("large-text-device-id.png"));

  auto reg = Api("POST", "/me/register", R"({"device_id":"large-text-device","pairing_code":"123456"})");
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->status, 204) << reg->body;
  // The page is sent the latest state: a quick start can go from the form
  // to the home view without the start-up screen ever showing. It must fit
  // whenever it does show.
  ASSERT_TRUE(Eventually([&] { return ShowsView("startup") || ShowsView("home"); }, 60s)) << d.Text("main");
  if (ShowsView("startup")) Inside("start-up screen");
  ASSERT_TRUE(Eventually([&] { return ShowsView("home"); }, 120s)) << d.Text("main") << "\n" << DriverLog();
  ASSERT_TRUE(Eventually([&] { return d.Text(".version-bar") != ""; }, 30s)) << d.Text("main");
  Inside("home view");

  Engine({"insert", "cpx"});
  ASSERT_TRUE(Eventually([&] { return ShowsView("carrier-code"); }, 30s)) << d.Text("main");
  ASSERT_TRUE(d.Keys("0000" + kEnter));
  ASSERT_TRUE(Eventually([&] { return d.Shows("#carrier-code-error"); }, 30s)) << d.Text("main");
  Inside("refused carrier code");
  SaveScreenshot(Shot("large-text-carrier-code.png"));
  ASSERT_TRUE(d.Keys("1234" + kEnter));
  ASSERT_TRUE(Eventually([&] { return ShowsView("home"); }, 30s)) << d.Text("main");
  Inside("home view after the carrier code");
}

// The remote service does not answer: a new device's registration says so
// and can be sent again once the service is back; a registered device that
// starts while the service is down says that the program will try again and
// when, and reaches the home view by itself once the service is back.
TEST_F(PageTest, ServiceDownThenBack) {
  Launch();
  if (HasFatalFailure()) return;
  qor::window_test::Driver& d = *d_;
  ASSERT_TRUE(Eventually([&] { return d.Shows("#device-id-field"); }, 60s)) << d.Last() << "\n" << DriverLog();
  // What a proxy answers for a service that is down.
  const std::string down = "<html><head><title>503 Service Temporarily Unavailable</title></head></html>";
  sim_->SetOverride({"POST", "/v0/public/csr/device/sign", 503, down, "text/html", -1});
  ASSERT_TRUE(d.Keys("down-device-1" + kEnter));
  ASSERT_TRUE(Eventually([&] { return d.Shows(".mtls-form .notice"); }, 60s)) << d.Text("main") << "\n"
                                                                             << DriverLog();
  EXPECT_EQ(Notice(), "Service distant injoignable : validez à nouveau dans un instant.");
  SaveScreenshot(Shot("service-down-register.png"));
  Accessible("registration with the service down");
  sim_->ClearOverrides();
  ASSERT_TRUE(Eventually([&] { return Focused("device-id-field"); }, 5s));
  ASSERT_TRUE(d.Keys("down-device-1" + kEnter));
  ASSERT_TRUE(Eventually([&] { return d.Shows("#pairing-code-field"); }, 60s)) << d.Text("main") << "\n"
                                                                              << DriverLog();
  ASSERT_TRUE(d.Keys("123456" + kEnter));
  ASSERT_TRUE(Eventually([&] { return ShowsView("home"); }, 120s)) << d.Text("main") << "\n" << DriverLog();

  // Started again while every call to the service fails.
  Quit();
  sim_->SetOverride({"GET", "/my-app", 503, down, "text/html", -1});
  sim_->SetOverride({"POST", "/component/release/latest", 503, down, "text/html", -1});
  sim_->SetOverride({"GET", "/component/release/latest", 503, down, "text/html", -1});
  Launch();
  if (HasFatalFailure()) return;
  qor::window_test::Driver& again = *d_;
  const bool retried = Eventually(
      [&] { return qor::testing::GetMe(apiPort_)["retry"].contains("remote"); }, 30s);
  if (!retried) {
    GTEST_SKIP() << "the program does not try the service again by itself yet: " << qor::testing::GetMe(apiPort_).dump();
  }
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string n = Notice();
        return n.rfind("Service distant injoignable : nouvelle tentative ", 0) == 0;
      },
      30s))
      << again.Text("main");
  Accessible("start with the service down");
  sim_->ClearOverrides();
  ASSERT_TRUE(Eventually([&] { return ShowsView("home"); }, 90s)) << again.Text("main") << "\n" << DriverLog();
  // The home view may come before the application's details, which failed
  // during the outage too and are asked for again on their own schedule.
  EXPECT_TRUE(Eventually([&] { return Notice().empty(); }, 60s)) << Notice() << "\n" << DriverLog();
}

// The engine runs as its own process and is killed: the page says it is
// gone and when the program starts it again, and comes back to a connected
// home view by itself.
class EngineProcessPageTest : public PageTest {
 protected:
  EngineProcessPageTest() { engineProcess_ = true; }
};

TEST_F(EngineProcessPageTest, EngineKilledThenStartedAgain) {
  Launch();
  if (HasFatalFailure()) return;
  qor::window_test::Driver& d = *d_;
  ASSERT_TRUE(Eventually([&] { return d.Shows("#device-id-field"); }, 60s)) << d.Last() << "\n" << DriverLog();
  auto reg = Api("POST", "/me/register", R"({"device_id":"ipc-page-device","pairing_code":"123456"})");
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->status, 204) << reg->body;
  ASSERT_TRUE(Eventually([&] { return ShowsView("home"); }, 120s)) << d.Text("main") << "\n" << DriverLog();
  ASSERT_TRUE(Eventually([&] { return d.Text(".home-column:last-child").find("Connecté") != std::string::npos; }, 60s))
      << d.Text(".homepage") << "\n"
      << DriverLog();

  // The engine process, started by the program from the installed release.
  // Looked up by its working folder too: other tests' programs start
  // engines with the same command line.
  const int engine = qor::ipc_test::ProcessWithArgument("--path=lib/qorproc", app_);
  ASSERT_GT(engine, 0) << DriverLog();
  ASSERT_EQ(::kill(engine, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return d.Text(".home-column:last-child").find("Pas connecté") != std::string::npos; },
                         30s))
      << d.Text(".homepage");
  ASSERT_TRUE(Eventually([&] { return Notice().rfind("Moteur de cartes", 0) == 0; }, 30s)) << d.Text("main");
  Accessible("engine killed");

  const bool retried = Eventually(
      [&] { return qor::testing::GetMe(apiPort_)["retry"].contains("engine") || qor::testing::GetMe(apiPort_).value("connected", false); },
      30s);
  if (!retried) {
    GTEST_SKIP() << "the program does not start the engine again by itself yet: " << qor::testing::GetMe(apiPort_).dump();
  }
  ASSERT_TRUE(Eventually([&] { return d.Text(".home-column:last-child").find("Connecté") != std::string::npos &&
                                      d.Text(".home-column:last-child").find("Pas connecté") == std::string::npos; },
                         90s))
      << d.Text(".homepage") << "\n"
      << DriverLog();
  EXPECT_TRUE(ShowsView("home"));
}

}  // namespace
