// The real window, as a user meets it: the program with its GTK/WebKitGTK
// window on a virtual display with a window manager, the simulated remote
// service and the simulated engine, the page driven through WebDriver
// (webkit2gtk-driver) with scripts of the test's own, and the window's state
// read from the window manager.

#include <openssl/evp.h>
#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "libs/base/fs.h"
#include "libs/base/test_support.h"
#include "tools/remote-sim/remote_sim.h"
#include "tools/test-support/engine_release.h"
#include "tools/test-support/process.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using qor::testing::PollUntil;
using qor::testing::Process;
using qor::testing::TempDir;
namespace fs = qor::fs;


std::string Base64Decode(const std::string& in) {
  std::string out(in.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return {};
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as data.
  if (!in.empty() && in.back() == '=') --len;
  if (in.size() > 1 && in[in.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

// A WebDriver session with the program as its browser.
class Driver {
 public:
  explicit Driver(int port) : http_("127.0.0.1", port) {
    http_.set_connection_timeout(5s);
    http_.set_read_timeout(60s);
  }

  bool Ready() {
    auto r = http_.Get("/status");
    return r && r->status == 200;
  }

  json Post(const std::string& path, const json& body) {
    auto r = http_.Post(path, body.dump(), "application/json");
    if (!r) return json{{"error", "no answer"}};
    json j = json::parse(r->body, nullptr, false);
    return j.is_object() ? j : json{{"error", r->body}};
  }

  bool NewSession(const std::vector<std::string>& args) {
    json caps = {{"capabilities",
                  {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", QOR_DRIVER_UI_EXE}, {"args", args}}}}}}}};
    json r = Post("/session", caps);
    session_ = r["value"].value("sessionId", "");
    last_ = r.dump();
    return !session_.empty();
  }

  // Runs a script in the page; its return value, or null on an error.
  json Script(const std::string& body, bool async = false) {
    json r = Post("/session/" + session_ + (async ? "/execute/async" : "/execute/sync"),
                  {{"script", body}, {"args", json::array()}});
    last_ = r.dump();
    if (r["value"].is_object() && r["value"].contains("error")) return nullptr;
    return r["value"];
  }

  // The viewport as a PNG.
  std::string Screenshot() {
    auto r = http_.Get("/session/" + session_ + "/screenshot");
    if (!r || r->status != 200) return {};
    json j = json::parse(r->body, nullptr, false);
    if (!j.is_object() || !j["value"].is_string()) return {};
    return Base64Decode(j["value"].get<std::string>());
  }

  void Close() {
    if (!session_.empty()) (void)http_.Delete("/session/" + session_);
    session_.clear();
  }

  const std::string& Last() const { return last_; }

 private:
  httplib::Client http_;
  std::string session_;
  std::string last_;
};

// The window's state as the window manager records it ("Normal", "Iconic"),
// and the program's pid, found by the window's title.
struct WindowInfo {
  std::string state;
  pid_t pid = 0;
};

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

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run it through tests/window/with_display.sh";
    app_ = dir_.Sub("app");
    ASSERT_FALSE(fs::MkdirAll(app_, 0700));
    ASSERT_FALSE(qor::testing::WriteEngineRelease(dir_.Sub("sim/releases"), QOR_ENGINE_LIB));

    qor::remote_sim::Options o;
    o.StateDir = dir_.Sub("sim");
    o.ReleasesDir = dir_.Sub("sim/releases");
    auto [sim, err] = qor::remote_sim::RemoteSim::Start(o);
    ASSERT_FALSE(err) << err.Text();
    sim_ = std::move(sim);

    apiPort_ = qor::testing::FreeLoopbackPort();
    ASSERT_GT(apiPort_, 0);
    ASSERT_FALSE(fs::WriteFileAtomic(fs::Join({app_, "driver.ini"}),
                                     "[remote]\napi_uri=" + sim_->ApiUri() + "\ndevice_api_uri=" +
                                         sim_->DeviceApiUri() + "\nca_file=" + dir_.Sub("sim/ca.pem") +
                                         "\n[api]\nlisten=127.0.0.1:" + std::to_string(apiPort_) +
                                         "\n[interface]\nlogs=true\n[qorproc]\nsend_logs_to_events=true\n"
                                         "[qorproc-sim]\ncarrier_code=1234\n",
                                     0600));
  }

  void Engine(const std::vector<std::string>& command) {
    std::vector<std::string> args = {"--base", app_};
    args.insert(args.end(), command.begin(), command.end());
    auto r = qor::testing::RunProgram(QOR_ENGINE_CTL, args, app_, dir_.Sub("ctl.log"), 10s);
    ASSERT_TRUE(r.exit.exited && r.exit.status == 0) << r.output;
  }

  httplib::Result Api(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client c("127.0.0.1", apiPort_);
    c.set_connection_timeout(5s);
    c.set_read_timeout(30s);
    if (method == "POST") return c.Post(path, body, "application/json");
    return c.Get(path);
  }

  std::string DriverLog() {
    auto [text, err] = fs::ReadFile(fs::Join({app_, "driver.log"}), 64 << 20);
    return err ? std::string() : text;
  }

  void TearDown() override {
    // A failed test must not leave the program behind.
    if (program_ > 0 && !Gone(program_)) ::kill(program_, SIGKILL);
  }

  TempDir dir_;
  std::string app_;
  pid_t program_ = 0;
  std::unique_ptr<qor::remote_sim::RemoteSim> sim_;
  int apiPort_ = 0;
};

TEST_F(WindowTest, PageGetsTheRealStateCallsReachTheEngineAndTheWindowFollowsTheSetting) {
  const int port = qor::testing::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  // The program inherits the driver's environment and working folder.
  Process driver("/usr/bin/WebKitWebDriver", {"--port=" + std::to_string(port)}, app_, dir_.Sub("driver.out"),
                 {{"QOR_AUTOMATION", "1"}, {"ASAN_OPTIONS", "detect_leaks=0"}});
  ASSERT_TRUE(driver.Started());
  Driver d(port);
  ASSERT_TRUE(PollUntil([&] { return d.Ready(); }, 20s)) << driver.Output();
  ASSERT_TRUE(d.NewSession({"-fucp"})) << d.Last() << "\n" << driver.Output();

  // A listener of the test's own, whatever the page does with the events.
  ASSERT_TRUE(PollUntil([&] { return d.Script("return document.readyState === 'complete' && !!window.qor;") == true; },
                        30s))
      << d.Last();
  ASSERT_EQ(d.Script("window.__seen = []; window.qor.on('event', (p) => window.__seen.push(p)); return true;"), true)
      << d.Last();
  auto latest = [&]() -> json {
    json p = d.Script("return window.__seen.length ? window.__seen[window.__seen.length - 1] : null;");
    return p.is_object() ? p : json::object();
  };
  auto pageCall = [&](const std::string& call) {
    return d.Script("const done = arguments[arguments.length - 1]; " + call +
                        ".then((v) => done({ok: true, value: v === undefined ? null : v}), (e) => done({ok: false, "
                        "error: String(e)}));",
                    true);
  };
  program_ = Window(dir_.path()).pid;
  ASSERT_GT(program_, 0);
  EXPECT_EQ(Window(dir_.path()).state, "Normal");

  // The window can show before the local API listens: wait for its first
  // answer rather than take a refused connection for a failure.
  ASSERT_TRUE(PollUntil([&] { return static_cast<bool>(Api("GET", "/me")); }, 60s)) << DriverLog();

  // Registered and paired through the local API; the page follows.
  auto reg = Api("POST", "/me/register", R"({"device_id":"window-device-1","pairing_code":"123456"})");
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->status, 204) << reg->body;
  auto pageShows = [&](const char* flag) {
    json ext = latest()["ExternalState"];
    return ext.value(flag, false) && ext.value("id", "") == "window-device-1";
  };
  ASSERT_TRUE(PollUntil([&] { return pageShows("paired") && pageShows("up_to_date"); }, 90s))
      << latest().dump() << "\n"
      << DriverLog();
  // The start-up order connects by itself when pairing came first; ask
  // otherwise.
  if (!PollUntil([&] { return pageShows("connected"); }, 5s)) {
    auto r = Api("POST", "/me/connect");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->status == 204 || r->status == 422) << r->status << " " << r->body;
  }
  ASSERT_TRUE(PollUntil([&] { return pageShows("connected"); }, 60s)) << latest().dump() << "\n" << DriverLog();

  // The setting minimises the window at once, as the window manager sees it.
  json set = pageCall("window.qor.call('SetSettings', true)");
  ASSERT_TRUE(set.value("ok", false)) << set.dump();
  EXPECT_EQ(pageCall("window.qor.call('GetMinimizeState')").value("value", json()), true);
  ASSERT_TRUE(PollUntil([&] { return Window(dir_.path()).state == "Iconic"; }, 10s));

  // The engine asks for the carrier code: the window comes back.
  Engine({"insert", "cpx"});
  ASSERT_TRUE(PollUntil([&] { return latest()["Modules"]["Pe"].value("ProcessorState", 0) == 305; }, 20s))
      << latest().dump();
  ASSERT_TRUE(PollUntil([&] { return Window(dir_.path()).state == "Normal"; }, 10s));

  std::string png = d.Screenshot();
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  ASSERT_FALSE(fs::WriteFileAtomic(QOR_SCREENSHOT, png, 0644));

  // The carrier code typed in the page reaches the engine, which accepts
  // it; once connected again, the setting minimises the window.
  json sent = pageCall("window.qor.call('SendCarrierCode', '1234')");
  ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
  ASSERT_TRUE(PollUntil(
      [&] {
        return DriverLog().find("QOR Proc Event [OK__CARRIER_CODE_ISVALID]") != std::string::npos;
      },
      20s))
      << DriverLog();
  ASSERT_TRUE(PollUntil([&] { return Window(dir_.path()).state == "Iconic"; }, 10s));
  // The secret never reaches the log in clear.
  EXPECT_EQ(DriverLog().find("\"carrier_code\":\"1234\""), std::string::npos);

  // A terminate signal closes the window and ends the program cleanly.
  ASSERT_EQ(::kill(program_, SIGTERM), 0);
  EXPECT_TRUE(PollUntil([&] { return Gone(program_); }, 60s));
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
