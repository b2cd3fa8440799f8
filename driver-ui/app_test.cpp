#include "driver-ui/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <list>

#include "driver-ui/app_settings.h"
#include "driver-ui/shell/headless_shell.h"
#include "libs/base/fs.h"
#include "libs/base/test_support.h"

namespace qor::ui {
namespace {

namespace ev = qor::events;
namespace pe = qor::processor_events;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using testing::PollUntil;

// The manager as the desktop application sees it, on a real bus, with an
// engine that answers its requests through a relay task, as the processor
// supervisor does: an answer is published on the bus like any engine event,
// and waits for room in full queues like any publication.
class FakeManager final : public ManagerLink {
 public:
  FakeManager() {
    relay_ = std::thread([this] {
      while (auto e = out_->Receive()) bus_.Publish(ev::NewManagerEvent(ev::PROCESSOR__OUT_EVENT, *e));
    });
  }
  ~FakeManager() override {
    Terminate();
    out_->Close();
    relay_.join();
  }

  void Run() override {
    qor::MutexLock lock(mu_);
    while (!runReleased_) lock.Wait(cv_);
  }
  void ReleaseRun() {
    qor::MutexLock lock(mu_);
    runReleased_ = true;
    cv_.notify_all();
  }

  void Subscribe(ev::ManagerEventSubscriber s) override {
    bus_.Subscribe(std::move(s));
    subscriptions_++;  // counted once the bus delivers to it
  }
  void Unsubscribe(const ev::ManagerEventSubscriber& s) override { bus_.Unsubscribe(s); }
  void SendManagerEvent(ev::ManagerEvent e) override { bus_.Publish(std::move(e)); }
  void SendProcessorEvent(const pe::Event& e) override { toEngine(e); }

  Result<pe::Event> SendProcessorEventAndWaitForResponse(const pe::Event& e,
                                                         const std::vector<pe::Code>& answers) override {
    ev::ManagerEventSubscriber sub{ev::NewEventQueue(5), {ev::PROCESSOR__OUT_EVENT}, answers};
    {
      qor::MutexLock lock(mu_);
      if (terminated_) return {{}, Error::New("engine is terminated")};
      pending_.push_back(sub.Events);
    }
    bus_.Subscribe(sub);
    toEngine(e);
    {
      qor::MutexLock lock(mu_);
      waiting_++;  // sent, now waiting
    }
    Result<pe::Event> r{{}, Error::New("engine is terminated")};
    if (auto got = sub.Events->Receive()) {
      if (auto [answer, ok] = got->GetPocessorEvent(); ok) r = {answer, {}};
    }
    bus_.Unsubscribe(sub);
    {
      qor::MutexLock lock(mu_);
      pending_.remove(sub.Events);
      waiting_--;
      waitsDone_++;
    }
    return r;
  }

  state::ExternalState GetExternalState() const override {
    qor::MutexLock lock(mu_);
    return external_;
  }
  void SetExternalState(state::ExternalState s) {
    qor::MutexLock lock(mu_);
    external_ = std::move(s);
  }

  // The engine: REQ__SV_STATE and REQ__VERSIONS are answered, at once or
  // when released.
  void Hold(bool on) {
    std::vector<pe::Event> release;
    {
      qor::MutexLock lock(mu_);
      hold_ = on;
      if (!on) release.swap(held_);
    }
    for (auto& e : release) out_->Send(e);
  }
  // Publishes an engine event as the relay task does.
  void FromEngine(pe::Event e) { out_->Send(std::move(e)); }
  // Ends every wait, as the engine's termination does.
  void Terminate() {
    qor::MutexLock lock(mu_);
    terminated_ = true;
    for (auto& q : pending_) q->Close();
  }

  std::vector<pe::Event> Sent() const {
    qor::MutexLock lock(mu_);
    return sent_;
  }
  bool SentCode(pe::Code c) const {
    for (const auto& e : Sent()) {
      if (e.Code == c) return true;
    }
    return false;
  }
  int Subscriptions() const { return subscriptions_.load(); }
  int WaitsDone() const {
    qor::MutexLock lock(mu_);
    return waitsDone_;
  }
  // Requests sent to the engine whose answer is awaited.
  int Waiting() const {
    qor::MutexLock lock(mu_);
    return waiting_;
  }
  ev::ManagerEventHandler& Bus() { return bus_; }

 private:
  void toEngine(const pe::Event& e) {
    pe::Event answer;
    if (e.Code == pe::REQ__SV_STATE) {
      answer = pe::Event{pe::RES__SV_STATE, "", nullptr};
    } else if (e.Code == pe::REQ__VERSIONS) {
      answer = pe::Event{pe::RES__VERSIONS, "", nullptr};
      answer.SetMapStringArg("versions", {{"qor-driver-ui", "v1.0.5"}, {"fsv", "sim-1"}});
    }
    {
      qor::MutexLock lock(mu_);
      sent_.push_back(e);
      if (answer.Code == 0) return;
      if (hold_) {
        held_.push_back(answer);
        return;
      }
    }
    out_->Send(answer);
  }

  ev::ManagerEventHandler bus_;
  std::shared_ptr<Channel<pe::Event>> out_ = std::make_shared<Channel<pe::Event>>(100);
  std::thread relay_;
  std::atomic<int> subscriptions_{0};
  mutable qor::Mutex mu_;
  std::condition_variable cv_;
  bool runReleased_ QOR_GUARDED_BY(mu_) = false;
  bool terminated_ QOR_GUARDED_BY(mu_) = false;
  bool hold_ QOR_GUARDED_BY(mu_) = false;
  std::vector<pe::Event> held_ QOR_GUARDED_BY(mu_);
  std::vector<pe::Event> sent_ QOR_GUARDED_BY(mu_);
  std::list<ev::EventQueue> pending_ QOR_GUARDED_BY(mu_);
  int waiting_ QOR_GUARDED_BY(mu_) = 0;
  int waitsDone_ QOR_GUARDED_BY(mu_) = 0;
  state::ExternalState external_ QOR_GUARDED_BY(mu_);
};

Pauses Fast() { return Pauses{1ms, 1ms, 1ms, 1ms}; }

// The headless shell as a page that can stop reading: while held, whatever
// is sent to the page waits, as a page that never drains would make it.
class PageShell final : public shell::HeadlessShell {
 public:
  void Emit(const std::string& name, const json& data) override {
    {
      qor::MutexLock lock(mu_);
      ++emitting_;
      while (held_) lock.Wait(cv_);
      --emitting_;
    }
    HeadlessShell::Emit(name, data);
  }
  void Hold(bool on) {
    qor::MutexLock lock(mu_);
    held_ = on;
    cv_.notify_all();
  }
  // Sends waiting for the page.
  int Stuck() {
    qor::MutexLock lock(mu_);
    return emitting_;
  }

 private:
  qor::Mutex mu_;
  std::condition_variable cv_;
  bool held_ QOR_GUARDED_BY(mu_) = false;
  int emitting_ QOR_GUARDED_BY(mu_) = 0;
};

class AppTest : public ::testing::Test {
 protected:
  void Start(const std::string& ini = "[interface]\nlogs=false\n", Pauses pauses = Fast()) {
    ASSERT_FALSE(fs::WriteFileAtomic(tmp.Sub("driver.ini"), ini, 0600));
    auto [cfg, err] = config::Config::NewManualConfig(tmp.path(), "app", tmp.path(), "driver.ini", "ua");
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(cfg->Load());

    auto fake = std::make_shared<std::unique_ptr<FakeManager>>(std::make_unique<FakeManager>());
    engine = fake->get();
    AppOptions o;
    o.DeviceType = "LINUX";
    o.pauses = pauses;
    o.Prepare = [this, cfg = cfg, fake](std::function<void(int)> onSignal) {
      signal = std::move(onSignal);
      return Prepared{cfg, std::move(*fake)};
    };
    app = std::make_unique<DesktopApp>(std::move(o));
    runner = std::thread([this] { runErr = app->Run(shell); });
    // The bridge has subscribed.
    ASSERT_TRUE(PollUntil([&] { return engine->Subscriptions() >= 1; }));
  }

  void TearDown() override {
    shell.Hold(false);
    if (runner.joinable()) {
      shell.Quit();
      runner.join();
    }
    if (engine) {
      engine->ReleaseRun();
      engine->Terminate();
    }
    if (app) app->Stop();
    app.reset();
    SetMinimize(false);
    log::SetOutput(nullptr);
  }

  // The "event" payloads sent so far.
  std::vector<json> Payloads() {
    std::vector<json> out;
    for (const auto& e : shell.Events()) {
      if (e.name == "event") out.push_back(e.data);
    }
    return out;
  }
  // Waits for a page state matching `pred`.
  template <class Pred>
  bool PageShows(Pred pred, std::chrono::milliseconds limit = 10s) {
    return PollUntil(
        [&] {
          for (const auto& p : Payloads()) {
            if (pred(p)) return true;
          }
          return false;
        },
        limit);
  }
  static bool EngineCode(const json& p, pe::Code c) { return p["Modules"]["Pe"]["ProcessorState"] == c; }

  Result<json> Call(const std::string& method, json args = json::array()) { return shell.Call(method, args); }

  testing::TempDir tmp;
  PageShell shell;
  FakeManager* engine = nullptr;
  std::unique_ptr<DesktopApp> app;
  std::function<void(int)> signal;
  std::thread runner;
  Error runErr;
};

TEST_F(AppTest, WindowOptions) {
  DesktopApp a(AppOptions{});
  shell::Options o = a.ShellOptions();
  EXPECT_EQ(o.Title, "Qorvane");
  EXPECT_EQ(o.Width, 475);
  EXPECT_EQ(o.Height, 230);
  EXPECT_FALSE(o.Resizable);
  EXPECT_FALSE(o.Frameless);
  EXPECT_FALSE(o.AlwaysOnTop);
  std::vector<std::string> names;
  for (const auto& [name, f] : o.Bound) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"CancelAskCarrierCode", "GetMinimizeState", "SendCarrierCode",
                                             "SendDeviceId", "SendPairingCode", "SetSettings", "SetToClipboard"}));
}

TEST_F(AppTest, MethodsThatReachTheManager) {
  Start();
  ev::ManagerEventSubscriber seen{ev::NewEventQueue(10), {ev::MTLS__REGISTER_REQ, ev::MTLS__PAIRING_REQ}, {}};
  engine->Bus().Subscribe(seen);

  ASSERT_FALSE(Call("SendCarrierCode", json::array({"1234"})).err);
  auto sent = engine->Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().Code, pe::RES__CARRIER_CODE);
  EXPECT_EQ(sent.back().Message, "");
  EXPECT_EQ(sent.back().GetStringArg("carrier_code").value, "1234");

  // Values go on unchecked: the remote client answers an empty id itself.
  ASSERT_FALSE(Call("SendDeviceId", json::array({""})).err);
  auto reg = seen.Events->ReceiveFor(5s);
  ASSERT_TRUE(reg);
  ASSERT_NE(reg->ContentAs<ev::RegisterRequest>(), nullptr);
  EXPECT_EQ(*reg->ContentAs<ev::RegisterRequest>(), (ev::RegisterRequest{"", true}));

  ASSERT_FALSE(Call("SendPairingCode", json::array({"654321"})).err);
  auto pair = seen.Events->ReceiveFor(5s);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->Type, ev::MTLS__PAIRING_REQ);
  EXPECT_EQ(*pair->ContentAs<ev::PairingRequest>(), (ev::PairingRequest{"654321"}));
  engine->Bus().Unsubscribe(seen);
}

TEST_F(AppTest, CallsThatDoNotMatchTheMethodAreRefused) {
  Start();
  struct Case {
    const char* method;
    json args;
    const char* error;
  } cases[] = {
      {"SendCarrierCode", json::array(), "argument 1 of SendCarrierCode must be a text"},
      {"SendCarrierCode", json::array({1234}), "argument 1 of SendCarrierCode must be a text"},
      {"SetSettings", json::array({"yes"}), "argument 1 of SetSettings must be a boolean"},
      {"SetToClipboard", json::object(), "argument 1 of SetToClipboard must be a text"},
      {"Nothing", json::array(), "no bound method Nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto [value, err] = Call(c.method, c.args);
    EXPECT_EQ(err.Text(), c.error);
  }
  EXPECT_TRUE(engine->Sent().empty());
  EXPECT_FALSE(GetMinimize());
}

TEST_F(AppTest, SettingsWindowAndClipboard) {
  SetMinimize(true);  // the -minimize flag
  Start();
  EXPECT_EQ(Call("GetMinimizeState").value(), true);

  ASSERT_FALSE(Call("SetSettings", json::array({false})).err);
  EXPECT_FALSE(shell.Minimized());
  EXPECT_EQ(shell.ShowCount(), 1);
  EXPECT_EQ(Call("GetMinimizeState").value(), false);

  ASSERT_FALSE(Call("SetSettings", json::array({true})).err);
  EXPECT_TRUE(shell.Minimized());
  EXPECT_EQ(Call("GetMinimizeState").value(), true);

  ASSERT_FALSE(Call("SetToClipboard", json::array({"device-42"})).err);
  EXPECT_EQ(shell.Clipboard(), "device-42");
}

TEST_F(AppTest, CancelMinimisesBeforeItWaitsForTheEngine) {
  SetMinimize(true);
  Start();
  engine->Hold(true);
  std::thread cancel([&] { EXPECT_FALSE(Call("CancelAskCarrierCode").err); });
  ASSERT_TRUE(PollUntil([&] { return engine->Waiting() == 1; }));
  EXPECT_TRUE(engine->SentCode(pe::RES__ASK_CARRIER_CODE_CANCEL));
  EXPECT_TRUE(engine->SentCode(pe::REQ__SV_STATE));
  EXPECT_TRUE(shell.Minimized());
  EXPECT_EQ(engine->WaitsDone(), 0);
  engine->Hold(false);
  cancel.join();
  EXPECT_EQ(engine->WaitsDone(), 1);
}

TEST_F(AppTest, EngineCodesActOnTheWindow) {
  Start();
  engine->Bus().Publish(ev::NewManagerEvent(ev::MANAGER__READY));
  ASSERT_TRUE(PageShows([](const json& p) { return p["Modules"]["Me"]["State"] == 1003; }));

  // A minimised window comes back for the carrier code, a wrong one, or a
  // lost connection.
  for (pe::Code c : {pe::REQ__ASK_CARRIER_CODE, pe::ERR__CARRIER_CODE_INVALID, pe::ERR__DICONNECTED}) {
    SCOPED_TRACE(c);
    ASSERT_FALSE(Call("SetSettings", json::array({true})).err);
    engine->FromEngine(pe::Event{c, "", nullptr});
    ASSERT_TRUE(PollUntil([&] { return !shell.Minimized(); }));
    ASSERT_TRUE(PageShows([&](const json& p) {
      return p["Modules"]["Pe"]["State"] == ev::PROCESSOR__OUT_EVENT && EngineCode(p, c);
    }));
  }
}

TEST_F(AppTest, ConnectedMinimisesOnlyAfterTheEngineAnswered) {
  SetMinimize(true);
  Start();
  engine->Hold(true);
  for (pe::Code c : {pe::OK__CONNECTED, pe::OK__CARRIER_CODE_ISVALID}) {
    SCOPED_TRACE(c);
    shell.Show();  // the user brings the window back; the setting stays on
    const int before = engine->WaitsDone();
    engine->FromEngine(pe::Event{c, "", nullptr});
    ASSERT_TRUE(PollUntil([&] { return engine->Waiting() == 1; }));
    EXPECT_FALSE(shell.Minimized());
    engine->Hold(false);
    ASSERT_TRUE(PollUntil([&] { return shell.Minimized(); }));
    EXPECT_EQ(engine->WaitsDone(), before + 1);
    engine->Hold(true);
  }
}

TEST_F(AppTest, ConnectedWithTheSettingOffLeavesTheWindow) {
  Start();
  engine->FromEngine(pe::Event{pe::OK__CONNECTED, "", nullptr});
  ASSERT_TRUE(PollUntil([&] { return engine->WaitsDone() == 1; }));
  ASSERT_TRUE(PageShows([](const json& p) { return EngineCode(p, pe::RES__SV_STATE); }));
  EXPECT_EQ(shell.MinimizeCount(), 0);
}

// The wait for the engine's state after a connection must not hold back its
// own answer: the bus delivers to the bridge's queue first, and here that
// queue is full when the answer comes.
TEST_F(AppTest, AnswerGetsThroughAFullBridgeQueue) {
  SetMinimize(true);
  Start("[interface]\nlogs=false\n", Pauses{1ms, 1ms, 20ms, 1ms});
  engine->Hold(true);
  engine->FromEngine(pe::Event{pe::OK__CONNECTED, "", nullptr});
  ASSERT_TRUE(PollUntil([&] { return engine->Waiting() == 1; }));

  // More than the bridge's 50 places, published while it pauses after each
  // event: the publisher waits for room, as the bus does.
  std::thread burst([&] {
    for (int i = 0; i < 60; ++i) engine->Bus().Publish(ev::NewManagerEvent(ev::UPDATER__PROGRESS, ev::UpdaterProgress{60, i, ""}));
  });
  engine->Hold(false);  // the relay publishes the answer behind the burst
  EXPECT_TRUE(PollUntil([&] { return shell.Minimized(); }, 30s)) << "the answer never reached its request";
  burst.join();
  EXPECT_TRUE(PageShows([](const json& p) { return p["Modules"]["Ue"]["Content"]["Done"] == 59; }, 30s));
}

// A page that stops reading holds up nothing but itself: every publisher
// goes on at once, the engine's answers reach their requests, the window
// still comes back for the carrier code, the log still gets every event,
// and once the page reads again it gets the latest state, not the backlog.
TEST_F(AppTest, APageThatNeverDrainsHoldsUpNothingElse) {
  // The window's own pace after each state sent.
  Start("[interface]\nlogs=true\n", Pauses{1ms, 1ms, 500ms, 1ms});
  shell.Hold(true);
  engine->Bus().Publish(ev::NewManagerEvent(ev::MANAGER__READY));
  ASSERT_TRUE(PollUntil([&] { return shell.Stuck() == 1; }));

  // Four times the bridge's queue, back to back.
  constexpr int kBurst = 200;
  std::atomic<int> published{0};
  std::thread burst([&] {
    for (int i = 0; i < kBurst; ++i) {
      engine->Bus().Publish(ev::NewManagerEvent(ev::UPDATER__PROGRESS, ev::UpdaterProgress{kBurst, i, ""}));
      published++;
    }
  });
  const bool allPublished = PollUntil([&] { return published.load() == kBurst; });
  EXPECT_TRUE(allPublished) << "publishers waited for the page: " << published.load() << " of " << kBurst;

  // An engine request answered through the bus, as the local API's are.
  std::atomic<bool> answered{false};
  std::thread request([&] {
    auto [answer, err] = engine->SendProcessorEventAndWaitForResponse(pe::Event{pe::REQ__SV_STATE, "", nullptr},
                                                                      {pe::RES__SV_STATE});
    EXPECT_FALSE(err);
    EXPECT_EQ(answer.Code, pe::RES__SV_STATE);
    answered = true;
  });
  EXPECT_TRUE(PollUntil([&] { return answered.load(); })) << "the engine's answer waited for the page";

  ASSERT_FALSE(Call("SetSettings", json::array({true})).err);
  engine->FromEngine(pe::Event{pe::REQ__ASK_CARRIER_CODE, "", nullptr});
  EXPECT_TRUE(PollUntil([&] { return !shell.Minimized(); })) << "the window action waited for the page";
  EXPECT_EQ(shell.Stuck(), 1);

  const auto logLines = [&](const std::string& what) {
    auto [text, err] = fs::ReadFile(tmp.Sub("driver.log"));
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(PollUntil([&] { return logLines("QOR Manager Event [UPDATER__PROGRESS]") == kBurst; }))
      << logLines("QOR Manager Event [UPDATER__PROGRESS]") << " log lines for " << kBurst << " events";

  shell.Hold(false);
  if (!allPublished || !answered.load()) {
    // Lets a failed run end: the bridge's queue closes with the application.
    engine->Terminate();
    engine->ReleaseRun();
    app->Stop();
  }
  burst.join();
  request.join();
  EXPECT_TRUE(PageShows([](const json& p) {
    return p["Modules"]["Ue"]["Content"]["Done"] == kBurst - 1 && EngineCode(p, pe::REQ__ASK_CARRIER_CODE);
  }));
  EXPECT_LE(Payloads().size(), 4u) << "the page was sent the states in between";
}

TEST_F(AppTest, EngineLogEventsAreNotShownAndNotPaused) {
  // With a long pause after each page event, an engine log line that paused
  // too would hold the next event back for that long.
  Start("[interface]\nlogs=false\n", Pauses{1ms, 1ms, 60s, 1ms});
  engine->FromEngine(pe::Event{pe::LOG__INFO, "engine line", nullptr});
  engine->FromEngine(pe::Event{pe::LOG__ERROR, "engine error", nullptr});
  engine->FromEngine(pe::Event{pe::REQ__ASK_CARRIER_CODE, "", nullptr});
  ASSERT_TRUE(PageShows([](const json& p) { return EngineCode(p, pe::REQ__ASK_CARRIER_CODE); }, 20s));
  for (const auto& p : Payloads()) {
    EXPECT_FALSE(EngineCode(p, pe::LOG__INFO) || EngineCode(p, pe::LOG__ERROR)) << p.dump();
  }
}

TEST_F(AppTest, InitSuccessAsksForVersionsSentBeforeTheirState) {
  Start();
  engine->Bus().Publish(ev::NewManagerEvent(ev::PROCESSOR__INIT_SUCCESS));
  ASSERT_TRUE(PageShows([](const json& p) { return EngineCode(p, pe::RES__VERSIONS); }));
  EXPECT_TRUE(engine->SentCode(pe::REQ__VERSIONS));
  auto events = shell.Events();
  auto versions = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.name == "versions"; });
  ASSERT_NE(versions, events.end());
  EXPECT_EQ(versions->data.dump(), R"({"fsv":"sim-1","qor-driver-ui":"v1.0.5"})");
  ASSERT_NE(versions + 1, events.end());
  EXPECT_EQ((versions + 1)->name, "event");
  EXPECT_TRUE(EngineCode((versions + 1)->data, pe::RES__VERSIONS));

  // The engine is asked once per start: a page loaded again afterwards (or
  // one that was not listening yet when they came) gets them with its first
  // state.
  const size_t before = shell.Events().size();
  shell.PageReady();
  events = shell.Events();
  ASSERT_EQ(events.size(), before + 2);
  EXPECT_EQ(events[before].name, "versions");
  EXPECT_EQ(events[before].data.dump(), R"({"fsv":"sim-1","qor-driver-ui":"v1.0.5"})");
  EXPECT_EQ(events[before + 1].name, "event");
}

TEST_F(AppTest, PageReadySendsTheCurrentStateAtOnce) {
  // Before the manager exists there is nothing to send, and nothing fails.
  std::thread early([&] { shell.PageReady(); });
  Start();
  early.join();
  state::ExternalState s;
  s.IsReady = true;
  s.DeviceId = "dev-9";
  engine->SetExternalState(s);
  engine->Bus().Publish(ev::NewManagerEvent(ev::MTLS__LOAD_ERROR, std::string("bad key")));
  ASSERT_TRUE(PageShows([](const json& p) { return p["Modules"]["Mtlse"]["State"] == 1106; }));

  const size_t before = Payloads().size();
  shell.PageReady();  // a reloaded page
  auto all = Payloads();
  ASSERT_EQ(all.size(), before + 1);
  EXPECT_EQ(all.back()["Modules"]["Mtlse"]["Content"], "bad key");
  EXPECT_EQ(all.back()["ExternalState"]["id"], "dev-9");
  EXPECT_EQ(all.back()["minimizeState"], false);
}

TEST_F(AppTest, SignalClosesTheWindowAndStopWaitsForTheManager) {
  Start();
  ASSERT_TRUE(signal);
  signal(15);
  runner.join();
  EXPECT_FALSE(runErr);
  EXPECT_TRUE(app->EndedBySignal());
  engine->ReleaseRun();  // the shutdown sequence is over
  app->Stop();
}

TEST_F(AppTest, EventLinesGoToTheLogFileWhenEnabled) {
  Start("[interface]\nlogs=true\n");
  EXPECT_TRUE(app->Log().Enabled());
  EXPECT_FALSE(fs::ReadFile(tmp.Sub("driver.log")).err.Ok());
  engine->Bus().Publish(ev::NewManagerEvent(ev::MANAGER__READY));
  ASSERT_TRUE(PollUntil([&] {
    auto [text, err] = fs::ReadFile(tmp.Sub("driver.log"));
    return !err && text.find("QOR Manager Event [MANAGER__READY]") != std::string::npos;
  }));
  struct stat st{};
  ASSERT_EQ(::stat(tmp.Sub("driver.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace qor::ui
