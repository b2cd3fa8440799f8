#include "driver-manager/internal/api/api/test_support.h"

#include <algorithm>
#include <utility>

namespace qor::api::testing {

ScopedLogCapture::ScopedLogCapture() : capture_(std::make_shared<qor::testing::LogCapture>()) { log::SetOutput(capture_); }
ScopedLogCapture::~ScopedLogCapture() { log::SetOutput(nullptr); }

events::ManagerEvent Answer(events::ManagerEventType type, std::optional<std::string> text) {
  if (text) return events::NewManagerEvent(type, *text);
  return events::NewManagerEvent(type);
}

BusResponder::BusResponder(events::ManagerEventHandlerInterface& bus, Script script)
    : bus_(bus), script_(std::move(script)) {
  sub_.Events = events::NewEventQueue(5);
  for (const auto& [type, answers] : script_) sub_.Subscriptions.push_back(type);
  bus_.Subscribe(sub_);
  thread_ = std::thread([this] {
    while (auto e = sub_.Events->Receive()) {
      {
        std::lock_guard lock(mu_);
        received_.push_back(*e);
      }
      for (const events::ManagerEvent& answer : script_[e->Type]) bus_.Publish(answer);
    }
  });
}

BusResponder::~BusResponder() {
  bus_.Unsubscribe(sub_);
  thread_.join();
}

std::vector<events::ManagerEvent> BusResponder::Received() {
  std::lock_guard lock(mu_);
  return received_;
}

ScriptedEngine::ScriptedEngine(Script script) : script_(std::move(script)) {}

ScriptedEngine::~ScriptedEngine() { Release(); }

EngineRequest ScriptedEngine::Function() {
  return [this](const processor_events::Event& request, const std::vector<processor_events::Code>& expected) {
    std::unique_lock lock(mu_);
    requests_.push_back(request);
    expected_.push_back(expected);
    ++in_progress_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !blocked_; });
    --in_progress_;
    Script script = script_;
    lock.unlock();
    if (!script) return Result<processor_events::Event>{{}, Error::New("no engine")};
    return script(request);
  };
}

void ScriptedEngine::SetScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

std::vector<processor_events::Event> ScriptedEngine::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::vector<processor_events::Code>> ScriptedEngine::Expected() {
  std::lock_guard lock(mu_);
  return expected_;
}

void ScriptedEngine::Block() {
  std::lock_guard lock(mu_);
  blocked_ = true;
}

void ScriptedEngine::Release() {
  std::lock_guard lock(mu_);
  blocked_ = false;
  cv_.notify_all();
}

bool ScriptedEngine::WaitForRequest(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return in_progress_ > 0; });
}

Config::Config(const std::string& ini_text) {
  auto [f, err] = ini::LoadSources({}, std::vector<uint8_t>(ini_text.begin(), ini_text.end()));
  file = err ? ini::Empty() : f;
}

ApiOptions ApiHarness::FastOptions() {
  ApiOptions o;
  o.Controller.UsageTokenPause = std::chrono::milliseconds(0);
  o.Controller.RegisterPairingPause = std::chrono::milliseconds(0);
  return o;
}

ApiHarness::ApiHarness(std::string ini_extra, ApiOptions options)
    : config("[api]\nlisten = 127.0.0.1:0\nwait_until_unlocked_duration = 10ms\n" + ini_extra) {
  api = NewApi(config.Api(), state, bus, engine.Function(), options);
  api->Start();
  port = api->BoundPort();
}

ApiHarness::~ApiHarness() {
  engine.Release();
  api->Terminate();
}

std::unique_ptr<httplib::Client> ApiHarness::Client(const std::string& host) {
  auto c = std::make_unique<httplib::Client>(host, port);
  c->set_connection_timeout(std::chrono::seconds(2));
  c->set_read_timeout(std::chrono::seconds(10));
  c->set_write_timeout(std::chrono::seconds(2));
  return c;
}

Reply ToReply(const httplib::Result& r) {
  Reply out;
  if (!r) return out;
  out.status = r->status;
  out.body = r->body;
  out.location = r->get_header_value("Location");
  return out;
}

}  // namespace qor::api::testing
