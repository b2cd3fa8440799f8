#include "driver-ui/event_log.h"

#include <thread>

#include "libs/base/log.h"

namespace qor::ui {

namespace pe = qor::processor_events;

namespace {

constexpr const char* kMasked = "********";

// Usage tokens and pairing codes never reach a log line in clear.
void MaskEngineArgs(nlohmann::ordered_json& j) {
  if (!j.is_object()) return;
  auto args = j.find("args");
  if (args == j.end() || !args->is_object()) return;
  for (const char* key : {"usage_token", "carrier_code"}) {
    auto it = args->find(key);
    if (it != args->end()) *it = kMasked;
  }
}

std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string EngineEventLine(const pe::Event& e) {
  auto j = pe::ToJson(e);
  MaskEngineArgs(j);
  return "QOR Proc Event [" + pe::CodeString(e.Code) + "]: " + Dump(j);
}

std::string ManagerEventLine(const events::ManagerEvent& e) {
  auto j = e.ToJson();
  if (auto c = j.find("content"); c != j.end()) {
    if (c->is_object() && c->contains("pc")) (*c)["pc"] = kMasked;
    MaskEngineArgs(*c);
  }
  return "QOR Manager Event [" + events::ManagerEventTypeString(e.Type) + "]: " + Dump(j);
}

struct EventLog::Impl {
  manager::Manager& m;
  events::ManagerEventSubscriber sub{events::NewEventQueue(50), {}, {}};
  std::thread task;
  explicit Impl(manager::Manager& mm) : m(mm) {}
};

EventLog::EventLog(manager::Manager& m) : impl_(std::make_unique<Impl>(m)) {
  impl_->m.Subscribe(impl_->sub);
  impl_->task = std::thread([q = impl_->sub.Events] {
    while (auto e = q->Receive()) {
      if (e->Type == events::PROCESSOR__OUT_EVENT) {
        if (auto [ev, ok] = e->GetPocessorEvent(); ok) QLOG(EngineEventLine(ev));
        continue;
      }
      QLOG(ManagerEventLine(*e));
    }
  });
}

EventLog::~EventLog() { Stop(); }

void EventLog::Stop() {
  if (!impl_->task.joinable()) return;
  impl_->m.Unsubscribe(impl_->sub);
  impl_->task.join();
}

}  // namespace qor::ui
