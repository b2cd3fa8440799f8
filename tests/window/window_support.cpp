#include "tests/window/window_support.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "libs/base/encoding.h"
#include "libs/base/fs.h"
#include "tools/test-support/simulated_deployment.h"

namespace qor::window_test {

using namespace std::chrono_literals;
namespace fs = qor::fs;

namespace {
// The W3C name of the key under which a driver returns an element.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
}  // namespace

Driver::Driver(int port) : http_("127.0.0.1", port) {
  http_.set_connection_timeout(5s);
  http_.set_read_timeout(60s);
}

bool Driver::Ready() {
  auto r = http_.Get("/status");
  return r && r->status == 200;
}

json Driver::Post(const std::string& path, const json& body) {
  auto r = http_.Post(path, body.dump(), "application/json");
  if (!r) return json{{"error", "no answer"}};
  json j = json::parse(r->body, nullptr, false);
  return j.is_object() ? j : json{{"error", r->body}};
}

bool Driver::NewSession(const std::vector<std::string>& args) {
  json caps = {{"capabilities",
                {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", QOR_DRIVER_UI_EXE}, {"args", args}}}}}}}};
  json r = Post("/session", caps);
  session_ = r["value"].value("sessionId", "");
  last_ = r.dump();
  return !session_.empty();
}

json Driver::Script(const std::string& body, bool async) {
  json r = Post("/session/" + session_ + (async ? "/execute/async" : "/execute/sync"),
                {{"script", body}, {"args", json::array()}});
  last_ = r.dump();
  if (r["value"].is_object() && r["value"].contains("error")) return nullptr;
  return r["value"];
}

json Driver::Call(const std::string& expression) {
  json r = Script("const done = arguments[arguments.length - 1]; " + expression +
                      ".then((v) => done({ok: true, value: v === undefined ? null : v}), (e) => done({ok: false, "
                      "error: String(e)}));",
                  true);
  return r.is_object() ? r : json{{"ok", false}, {"error", last_}};
}

bool Driver::Shows(const std::string& css) {
  // An element hidden by its own or an ancestor's display:none has no
  // layout box.
  return Script("const e = document.querySelector(" + json(css).dump() +
                "); return !!e && e.getClientRects().length > 0;") == true;
}

std::string Driver::Text(const std::string& css) {
  json t = Script("const e = document.querySelector(" + json(css).dump() + "); return e ? e.textContent.trim() : '';");
  return t.is_string() ? t.get<std::string>() : std::string();
}

std::string Driver::find(const std::string& css) {
  json r = Post("/session/" + session_ + "/element", {{"using", "css selector"}, {"value", css}});
  last_ = r.dump();
  if (!r["value"].is_object() || !r["value"].contains(kElementKey)) return {};
  return r["value"][kElementKey].get<std::string>();
}

bool Driver::Type(const std::string& css, const std::string& keys) {
  std::string el = find(css);
  if (el.empty()) return false;
  json r = Post("/session/" + session_ + "/element/" + el + "/value", {{"text", keys}});
  last_ = r.dump();
  return r.contains("value") && r["value"].is_null();
}

bool Driver::Click(const std::string& css) {
  std::string el = find(css);
  if (el.empty()) return false;
  json r = Post("/session/" + session_ + "/element/" + el + "/click", json::object());
  last_ = r.dump();
  return r.contains("value") && r["value"].is_null();
}

bool Driver::Keys(const std::string& keys) {
  // Sent to the element that has the focus, as a keyboard does. (The
  // actions endpoint would do too, but its JavaScript context in the
  // program is released later through a path the sanitizer build cannot
  // follow.)
  auto active = http_.Get("/session/" + session_ + "/element/active");
  if (!active) return false;
  json a = json::parse(active->body, nullptr, false);
  last_ = active->body;
  if (!a.is_object() || !a["value"].is_object() || !a["value"].contains(kElementKey)) return false;
  const std::string el = a["value"][kElementKey].get<std::string>();
  json r = Post("/session/" + session_ + "/element/" + el + "/value", {{"text", keys}});
  last_ = r.dump();
  return r.contains("value") && r["value"].is_null();
}

bool Driver::Reload() {
  json r = Post("/session/" + session_ + "/refresh", json::object());
  last_ = r.dump();
  return r.contains("value") && r["value"].is_null();
}

std::string Driver::Screenshot() {
  auto r = http_.Get("/session/" + session_ + "/screenshot");
  if (!r || r->status != 200) {
    last_ = r ? std::to_string(r->status) + " " + r->body.substr(0, 500) : "no answer";
    return {};
  }
  json j = json::parse(r->body, nullptr, false);
  if (!j.is_object() || !j["value"].is_string()) return {};
  auto [png, err] = qor::encoding::Base64Decode(j["value"].get<std::string>());
  return err ? std::string() : png;
}

void Driver::Close() {
  // Ending the session closes the program if it is still there; a driver
  // that no longer answers has nothing left to close.
  if (!session_.empty()) (void)http_.Delete("/session/" + session_);
  session_.clear();
}

WindowInfo Window(const std::string& dir) {
  WindowInfo w;
  auto r = qor::testing::RunProgram("/usr/bin/xprop", {"-name", "Qorvane", "WM_STATE", "_NET_WM_PID"}, dir,
                                    fs::Join({dir, "xprop.out"}), 10s);
  if (!r.exit.exited || r.exit.status != 0) return w;
  if (r.output.find("window state: Iconic") != std::string::npos) w.state = "Iconic";
  if (r.output.find("window state: Normal") != std::string::npos) w.state = "Normal";
  auto at = r.output.find("_NET_WM_PID(CARDINAL) = ");
  if (at != std::string::npos) w.pid = std::atoi(r.output.c_str() + at + 24);
  return w;
}

bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  auto [stat, err] = fs::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (err) return true;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

void RealWindowTest::SetUp() {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run it through tests/window/with_display.sh";
  app_ = dir_.Sub("app");
  apiPort_ = qor::testing::FreeLoopbackPort();
  ASSERT_GT(apiPort_, 0);
  auto [sim, err] = qor::testing::StartSimulatedDeployment(
      dir_.path(), apiPort_, QOR_ENGINE_LIB,
      std::string("[interface]\nlogs=true\n[qorproc]\nsend_logs_to_events=true\n") +
          (engineProcess_ ? "mode=ipc\n" : ""),
      engineProcess_ ? QOR_ENGINE_EXE : "");
  ASSERT_FALSE(err) << err.Text();
  sim_ = std::move(sim);
}

void RealWindowTest::Launch(const std::map<std::string, std::optional<std::string>>& env) {
  const int port = qor::testing::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  // The program inherits the driver's environment and working folder. Leak
  // reports are off: GTK and WebKitGTK keep allocations until exit by
  // design.
  std::map<std::string, std::optional<std::string>> programEnv = {{"QOR_AUTOMATION", "1"},
                                                                  {"ASAN_OPTIONS", "detect_leaks=0"},
                                                                  {"UBSAN_OPTIONS", "print_stacktrace=1:suppressions=" QOR_UBSAN_SUPPRESSIONS}};
  for (const auto& [k, v] : env) programEnv[k] = v;
  webdriver_ = std::make_unique<qor::testing::Process>("/usr/bin/WebKitWebDriver",
                                                       std::vector<std::string>{"--port=" + std::to_string(port)},
                                                       app_, dir_.Sub("driver.out"), programEnv);
  ASSERT_TRUE(webdriver_->Started());
  d_ = std::make_unique<Driver>(port);
  ASSERT_TRUE(Eventually([&] { return d_->Ready(); }, 20s)) << webdriver_->Output();
  ASSERT_TRUE(d_->NewSession({"-fucp"})) << d_->Last() << "\n" << webdriver_->Output();
  ASSERT_TRUE(
      Eventually([&] { return d_->Script("return document.readyState === 'complete' && !!window.qor;") == true; }, 30s))
      << d_->Last();
  ASSERT_TRUE(Eventually(
      [&] {
        program_ = Window(dir_.path()).pid;
        return program_ > 0;
      },
      10s));
  // The window can show before the local API listens: wait for its first
  // answer rather than take a refused connection for a failure.
  ASSERT_TRUE(Eventually([&] { return static_cast<bool>(Api("GET", "/me")); }, 60s)) << DriverLog();
}

void RealWindowTest::Quit() {
  if (program_ > 0 && !Gone(program_)) {
    ::kill(program_, SIGTERM);
    if (!Eventually([&] { return Gone(program_); }, 60s)) ::kill(program_, SIGKILL);
  }
  program_ = 0;
  if (d_) d_->Close();
  d_.reset();
  webdriver_.reset();
}

void RealWindowTest::Engine(const std::vector<std::string>& command) {
  std::vector<std::string> args = {"--base", app_};
  args.insert(args.end(), command.begin(), command.end());
  auto r = qor::testing::RunProgram(QOR_ENGINE_CTL, args, app_, dir_.Sub("ctl.log"), 10s);
  ASSERT_TRUE(r.exit.exited && r.exit.status == 0) << r.output;
}

httplib::Result RealWindowTest::Api(const std::string& method, const std::string& path, const std::string& body) {
  auto c = qor::testing::LocalApiClient(apiPort_);
  if (method == "POST") return c.Post(path, body, "application/json");
  return c.Get(path);
}

std::string RealWindowTest::DriverLog() {
  auto [text, err] = fs::ReadFile(fs::Join({app_, "driver.log"}), 64 << 20);
  return err ? std::string() : text;
}

void RealWindowTest::SaveScreenshot(const std::string& path) {
  // The pictures are for people reading the README; the verdict rests on
  // what the test checks. WebKit can take a minute to answer a snapshot on a
  // loaded machine under the sanitizers, or not answer at all: say so and go on.
  std::string png = d_->Screenshot();
  if (png.size() <= 8 || png.substr(1, 3) != "PNG") {
    std::cerr << "screenshot " << path << " not taken: " << d_->Last() << std::endl;
    return;
  }
  ASSERT_FALSE(fs::MkdirAll(fs::Dir(path), 0755));
  ASSERT_FALSE(fs::WriteFileAtomic(path, png, 0644));
}

void RealWindowTest::TearDown() {
  // What the driver and the program wrote is gone with the folder: show its
  // end when the test failed.
  if (HasFailure() && webdriver_) {
    std::string out = webdriver_->Output();
    if (out.size() > 6000) out = out.substr(out.size() - 6000);
    std::cerr << "--- driver and program output (end) ---\n" << out << "\n";
  }
  // A failed test must not leave the program behind.
  if (program_ > 0 && !Gone(program_)) ::kill(program_, SIGKILL);
  if (d_) d_->Close();
}

}  // namespace qor::window_test
