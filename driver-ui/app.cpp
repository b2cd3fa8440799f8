#include "driver-ui/app.h"

#include "driver-ui/app_settings.h"

namespace qor::ui {

namespace pe = qor::processor_events;
using json = nlohmann::ordered_json;

namespace {

// A bound method without a result.
template <class F>
shell::BoundMethod NoResult(F f) {
  return [f](const json& args) -> Result<json> {
    if (Error err = f(args)) return {nullptr, err};
    return {nullptr, {}};
  };
}

}  // namespace

DesktopApp::DesktopApp(AppOptions o) : o_(std::move(o)) {}

DesktopApp::~DesktopApp() {
  Stop();
  link_ = nullptr;
  m_.reset();
}

shell::Options DesktopApp::ShellOptions() {
  shell::Options o;
  o.Title = "Qorvane";
  o.Width = 475;
  o.Height = 230;
  o.Resizable = false;
  o.Frameless = false;
  o.AlwaysOnTop = false;
  o.OnStartup = [this](shell::Shell& s) { startup(s); };
  o.OnDomReady = [this](shell::Shell& s) { domready(s); };
  o.OnShutdown = [this](shell::Shell& s) { shutdown(s); };

  auto text = [this](void (DesktopApp::*method)(const std::string&), const char* name) {
    return NoResult([this, method, name](const json& args) -> Error {
      auto [v, err] = shell::TextArg(args, 0, name);
      if (err) return err;
      (this->*method)(v);
      return {};
    });
  };
  // The methods that reach the manager need it; the page offers them only
  // once the bridge has sent a state, but a page is free to call early.
  auto needsManager = [this](shell::BoundMethod f) -> shell::BoundMethod {
    return [this, f](const json& args) -> Result<json> {
      if (!link()) return {nullptr, Error::New("the application is still starting")};
      return f(args);
    };
  };
  o.Bound["SendCarrierCode"] = needsManager(text(&DesktopApp::SendCarrierCode, "SendCarrierCode"));
  o.Bound["CancelAskCarrierCode"] = needsManager(NoResult([this](const json&) -> Error {
    CancelAskCarrierCode();
    return {};
  }));
  o.Bound["SendDeviceId"] = needsManager(text(&DesktopApp::SendDeviceId, "SendDeviceId"));
  o.Bound["SendPairingCode"] = needsManager(text(&DesktopApp::SendPairingCode, "SendPairingCode"));
  o.Bound["SetSettings"] = NoResult([this](const json& args) -> Error {
    auto [v, err] = shell::BoolArg(args, 0, "SetSettings");
    if (err) return err;
    SetSettings(v);
    return {};
  });
  o.Bound["GetMinimizeState"] = [this](const json&) -> Result<json> { return {GetMinimizeState(), {}}; };
  o.Bound["SetToClipboard"] = text(&DesktopApp::SetToClipboard, "SetToClipboard");
  return o;
}

Error DesktopApp::Run(shell::Shell& s) {
  shell::Options options = ShellOptions();
  return s.Run(options);
}

void DesktopApp::startup(shell::Shell& ctx) {
  ctx_ = &ctx;
  Prepared p = o_.Prepare([this](int signo) { onSignal(signo); });
  c_ = std::move(p.c);
  m_ = std::move(p.m);
  link_ = m_.get();

  if (c_) {
    log_.Configure(c_->GetSectionKey("interface", "logs").MustBool(false),
                   c_->GetSectionKey("interface", "debug").MustBool(false), c_);
  }

  pause(o_.pauses.BeforeBridge);
  {
    qor::MutexLock lock(mu_);
    if (stopping_) return;
  }
  bridgeSub_ = events::ManagerEventSubscriber{events::NewEventQueue(50), {}, {}};
  m_->Subscribe(bridgeSub_);
  bridge_ = std::thread([this, q = bridgeSub_.Events] { listen(q); });
  page_ = std::thread([this] { feedPage(); });
  waiter_ = std::thread([this] { waitConnected(); });

  pause(o_.pauses.BeforeRun);
  {
    qor::MutexLock lock(mu_);
    if (stopping_) return;
  }
  runner_ = std::thread([this] { m_->Run(); });
}

void DesktopApp::domready(shell::Shell& ctx) {
  ctx_ = &ctx;
  // Before the start-up hook has built the manager there is no state to
  // send; the bridge sends the whole state with its first event.
  sendEvent();
}

void DesktopApp::shutdown(shell::Shell& ctx) { ctx_ = &ctx; }

void DesktopApp::onSignal(int) {
  signalled_ = true;
  if (auto* s = ctx_.load()) s->Quit();
}

void DesktopApp::Stop() {
  {
    qor::MutexLock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (bridge_.joinable()) {
    m_->Unsubscribe(bridgeSub_);  // closes the queue: the bridge's loop ends
    bridge_.join();
  }
  if (page_.joinable()) page_.join();
  // The waiter may be inside an engine request; the engine's termination
  // (the shutdown sequence) answers it.
  if (waiter_.joinable()) waiter_.join();
  if (runner_.joinable()) runner_.join();
}

void DesktopApp::pause(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  qor::MutexLock lock(mu_);
  while (!stopping_) {
    if (!lock.WaitUntil(cv_, until)) return;
  }
}

void DesktopApp::minimizeWindow() {
  if (auto* s = ctx_.load()) s->Minimize();
}

void DesktopApp::showWindow() {
  if (auto* s = ctx_.load()) s->Show();
}

void DesktopApp::SendCarrierCode(const std::string& code) {
  pe::Event e{pe::RES__CARRIER_CODE, "", nullptr};
  e.SetStringArg("carrier_code", code);
  if (auto* m = link()) m->SendProcessorEvent(e);
}

void DesktopApp::CancelAskCarrierCode() {
  auto* m = link();
  if (!m) return;
  m->SendProcessorEvent(pe::Event{pe::RES__ASK_CARRIER_CODE_CANCEL, "", nullptr});
  if (GetMinimize()) minimizeWindow();
  // Only the wait matters: the answer reaches the page through the bridge,
  // and a failure (no engine) is the engine's own events' to report.
  (void)m->SendProcessorEventAndWaitForResponse(pe::Event{pe::REQ__SV_STATE, "", nullptr},
                                                {pe::RES__SV_STATE, pe::ERR__SV_STATE_DATA});
}

void DesktopApp::SendDeviceId(const std::string& id) {
  if (auto* m = link()) {
    m->SendManagerEvent(events::NewManagerEvent(events::MTLS__REGISTER_REQ, events::RegisterRequest{id, true}));
  }
}

void DesktopApp::SendPairingCode(const std::string& code) {
  if (auto* m = link()) {
    m->SendManagerEvent(events::NewManagerEvent(events::MTLS__PAIRING_REQ, events::PairingRequest{code}));
  }
}

void DesktopApp::SetSettings(bool minimize) {
  SetMinimize(minimize);
  if (minimize) {
    minimizeWindow();
  } else {
    showWindow();
  }
}

bool DesktopApp::GetMinimizeState() const { return GetMinimize(); }

void DesktopApp::SetToClipboard(const std::string& text) {
  if (auto* s = ctx_.load()) s->SetClipboard(text);
}

}  // namespace qor::ui
