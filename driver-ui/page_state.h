#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "driver-manager/pkg/events/events.h"
#include "driver-manager/pkg/state/state.h"
#include "driver-processor-events/processor_events.h"

// The page state: the last event of each module, as the page receives it.
// These records are the desktop application's own; their names echo, but
// are not, the bus's ManagerEvent and the engine's Event.
namespace qor::ui {

struct ManagerEvent {
  std::int64_t State = 0;
  std::string Content;
};

struct MTLSEvent {
  std::int64_t State = 0;
  std::string Content;
};

struct ProcessorEvent {
  std::int64_t State = 0;
  processor_events::Code ProcessorState = 0;
  processor_events::Event Content;
};

struct UpdaterEvent {
  std::int64_t State = 0;
  events::UpdaterProgress Content;
};

struct Event {
  std::int64_t Err = 0;
  ManagerEvent Me;
  MTLSEvent Mtlse;
  ProcessorEvent Pe;
  UpdaterEvent Ue;
};

// The page is written against the records' field names. C++ has no
// reflection, so each record lists its public fields here, in order, and
// exploreStruct walks them: a field that is a record becomes a nested
// object, any other keeps its value.
template <class F>
void VisitFields(const Event& r, F&& f) {
  f("Err", r.Err);
  f("Me", r.Me);
  f("Mtlse", r.Mtlse);
  f("Pe", r.Pe);
  f("Ue", r.Ue);
}
template <class F>
void VisitFields(const ManagerEvent& r, F&& f) {
  f("State", r.State);
  f("Content", r.Content);
}
template <class F>
void VisitFields(const MTLSEvent& r, F&& f) {
  f("State", r.State);
  f("Content", r.Content);
}
template <class F>
void VisitFields(const ProcessorEvent& r, F&& f) {
  f("State", r.State);
  f("ProcessorState", r.ProcessorState);
  f("Content", r.Content);
}
template <class F>
void VisitFields(const UpdaterEvent& r, F&& f) {
  f("State", r.State);
  f("Content", r.Content);
}
template <class F>
void VisitFields(const processor_events::Event& r, F&& f) {
  f("Code", r.Code);
  f("Message", r.Message);
  f("Args", r.Args);
}
template <class F>
void VisitFields(const events::UpdaterProgress& r, F&& f) {
  f("Total", r.Total);
  f("Done", r.Done);
  f("Message", r.Message);
}

namespace detail {
struct FieldProbe {
  template <class T>
  void operator()(const char*, const T&) const {}
};
template <class T>
concept Record = requires(const T& r) { VisitFields(r, FieldProbe{}); };

inline nlohmann::ordered_json FieldValue(std::int64_t v) { return v; }
inline nlohmann::ordered_json FieldValue(const std::string& v) { return v; }
// An engine event's argument map: an object of texts, null when absent.
inline nlohmann::ordered_json FieldValue(const std::shared_ptr<const processor_events::ArgMap>& m) {
  if (!m) return nullptr;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : *m) j[k] = v;
  return j;
}
}  // namespace detail

template <detail::Record T>
nlohmann::ordered_json exploreStruct(const T& r);

namespace detail {
template <class T>
nlohmann::ordered_json FieldValue(const T& v)
  requires Record<T>
{
  return exploreStruct(v);
}
}  // namespace detail

template <detail::Record T>
nlohmann::ordered_json exploreStruct(const T& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  VisitFields(r, [&out](const char* name, const auto& value) { out[name] = detail::FieldValue(value); });
  return out;
}

// Folds a bus event into the record: updates the content fields of the
// module the event's family names and returns that module's State (or Err
// for an event of no family). The caller stores the type there.
std::int64_t* getEvent(Event& record, const events::ManagerEvent& e);

// The page event "event": {"Modules", "ExternalState", "minimizeState"}.
nlohmann::ordered_json EventPayload(const Event& record, const state::ExternalState& external, bool minimize);

// The page event "versions": the map of the argument "versions" of a
// RES__VERSIONS engine event, null when it has none.
nlohmann::ordered_json VersionsPayload(const processor_events::Event& e);

}  // namespace qor::ui
