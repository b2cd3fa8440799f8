#include "driver-ui/page_state.h"

#include <algorithm>
#include <cctype>

namespace qor::ui {

namespace pe = qor::processor_events;

std::int64_t* getEvent(Event& record, const events::ManagerEvent& e) {
  std::string family = events::ManagerEventTypeString(e.Type);
  std::transform(family.begin(), family.end(), family.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });

  if (family.starts_with("MTLS__")) {
    // An identity error stays on the page until another text replaces it.
    if (auto text = e.Text()) record.Mtlse.Content = *text;
    return &record.Mtlse.State;
  }
  if (family.starts_with("UPDATER__")) {
    // Every updater event carries its progress; anything else keeps the
    // last progress shown rather than resetting the bar.
    if (const auto* p = e.ContentAs<events::UpdaterProgress>()) record.Ue.Content = *p;
    return &record.Ue.State;
  }
  if (family.starts_with("MANAGER__")) {
    if (auto text = e.Text()) record.Me.Content = *text;
    return &record.Me.State;
  }
  if (family.starts_with("PROCESSOR__")) {
    if (const auto* ev = e.ContentAs<pe::Event>()) {
      record.Pe.ProcessorState = ev->Code;
      record.Pe.Content = *ev;
    } else {
      record.Pe.ProcessorState = 0;
      record.Pe.Content = pe::Event{};
    }
    return &record.Pe.State;
  }
  return &record.Err;
}

nlohmann::ordered_json EventPayload(const Event& record, const state::ExternalState& external, bool minimize) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["Modules"] = exploreStruct(record);
  j["ExternalState"] = external.ToJson();
  j["minimizeState"] = minimize;
  return j;
}

nlohmann::ordered_json VersionsPayload(const pe::Event& e) {
  pe::MapArg versions = e.GetMapStringArg("versions");
  if (!versions.present) return nullptr;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : versions.value) j[k] = v;
  return j;
}

}  // namespace qor::ui
