#include "driver-ui/page_state.h"

#include <gtest/gtest.h>

namespace qor::ui {
namespace {

namespace ev = qor::events;
namespace pe = qor::processor_events;
using json = nlohmann::ordered_json;

ev::ManagerEvent Bus(ev::ManagerEventType t, ev::EventContent c = {}) { return ev::NewManagerEvent(t, std::move(c)); }

pe::Event Engine(pe::Code code, std::string msg, std::map<std::string, std::string> args = {}) {
  pe::Event e{code, std::move(msg), nullptr};
  for (const auto& [k, v] : args) e.SetStringArg(k, v);
  return e;
}

json Fold(const std::vector<ev::ManagerEvent>& events) {
  Event record;
  for (const auto& e : events) *getEvent(record, e) = e.Type;
  return exploreStruct(record);
}

TEST(PageStateTest, StateBeforeAnyEvent) {
  // The page's contract, whole: field names as keys, in the record's order.
  EXPECT_EQ(EventPayload(Event{}, state::ExternalState{}, false).dump(),
            R"({"Modules":{"Err":0,"Me":{"State":0,"Content":""},"Mtlse":{"State":0,"Content":""},)"
            R"("Pe":{"State":0,"ProcessorState":0,"Content":{"Code":0,"Message":"","Args":null}},)"
            R"("Ue":{"State":0,"Content":{"Total":0,"Done":0,"Message":""}}},)"
            R"("ExternalState":{"ready":false,"up_to_date":false,"registered":false,"paired":false,)"
            R"("connecting":false,"connected":false,"retry":{}},"minimizeState":false})");
}

TEST(PageStateTest, EachFamilyFoldsIntoItsModule) {
  const json initial = Fold({});
  struct Case {
    const char* name;
    std::vector<ev::ManagerEvent> events;
    const char* module;
    const char* want;
  } cases[] = {
      {"manager ready", {Bus(ev::MANAGER__READY)}, "Me", R"({"State":1003,"Content":""})"},
      {"manager text kept by a later event without one",
       {Bus(ev::MANAGER__NOT_READY, std::string("not yet")), Bus(ev::MANAGER__READY)},
       "Me",
       R"({"State":1003,"Content":"not yet"})"},
      {"identity error stays until another text",
       {Bus(ev::MTLS__LOAD_ERROR, std::string("bad key")), Bus(ev::MTLS__NOT_AVAILABLE)},
       "Mtlse",
       R"({"State":1105,"Content":"bad key"})"},
      {"identity request content is not a text",
       {Bus(ev::MTLS__LOAD_ERROR, std::string("bad key")), Bus(ev::MTLS__PAIRING_REQ, ev::PairingRequest{"123456"})},
       "Mtlse",
       R"({"State":1109,"Content":"bad key"})"},
      {"engine event",
       {Bus(ev::PROCESSOR__OUT_EVENT, Engine(pe::REQ__ASK_CARRIER_CODE, "code?", {{"tries", "3"}}))},
       "Pe",
       R"({"State":1300,"ProcessorState":305,"Content":{"Code":305,"Message":"code?","Args":{"tries":"3"}}})"},
      {"supervisor event clears the engine fields",
       {Bus(ev::PROCESSOR__OUT_EVENT, Engine(pe::OK__CONNECTED, "ok")), Bus(ev::PROCESSOR__LOADING_START)},
       "Pe",
       R"({"State":1304,"ProcessorState":0,"Content":{"Code":0,"Message":"","Args":null}})"},
      {"supervisor event with a text clears them too",
       {Bus(ev::PROCESSOR__OUT_EVENT, Engine(pe::OK__CONNECTED, "ok")),
        Bus(ev::PROCESSOR__LOADING_ERROR, std::string("no library"))},
       "Pe",
       R"({"State":1306,"ProcessorState":0,"Content":{"Code":0,"Message":"","Args":null}})"},
      {"updater progress",
       {Bus(ev::UPDATER__PROGRESS, ev::UpdaterProgress{10, 4, "qorproc"})},
       "Ue",
       R"({"State":1203,"Content":{"Total":10,"Done":4,"Message":"qorproc"}})"},
      {"updater event of another kind keeps the last progress",
       {Bus(ev::UPDATER__PROGRESS, ev::UpdaterProgress{10, 4, "qorproc"}), Bus(ev::UPDATER__END_FAILED, std::string("x"))},
       "Ue",
       R"({"State":1205,"Content":{"Total":10,"Done":4,"Message":"qorproc"}})"},
      {"no family", {Bus(ev::RES__ERROR)}, "Err", "1001"},
      {"empty", {Bus(ev::DEFAULT__EMPTY)}, "Err", "1000"},
      {"number without a name", {Bus(4242)}, "Err", "4242"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json got = Fold(c.events);
    EXPECT_EQ(got[c.module].dump(), c.want);
    // Every other module is as before any event.
    for (const auto& [key, value] : initial.items()) {
      if (key != c.module) {
        EXPECT_EQ(got[key], value) << key;
      }
    }
  }
}

TEST(PageStateTest, ExternalStateAndSettingGoAlong) {
  state::ExternalState s;
  s.IsReady = true;
  s.IsRegistered = true;
  s.DeviceId = "dev-1";
  json j = EventPayload(Event{}, s, true);
  EXPECT_EQ(j["ExternalState"]["id"], "dev-1");
  EXPECT_TRUE(j["ExternalState"]["ready"].get<bool>());
  EXPECT_TRUE(j["minimizeState"].get<bool>());
  EXPECT_EQ(j.size(), 3u);
}

TEST(PageStateTest, VersionsPayload) {
  pe::Event with{pe::RES__VERSIONS, "", nullptr};
  with.SetMapStringArg("versions", {{"qor-driver-ui", "v1.0.5"}, {"fsv", "1.2"}});
  EXPECT_EQ(VersionsPayload(with).dump(), R"({"fsv":"1.2","qor-driver-ui":"v1.0.5"})");
  EXPECT_TRUE(VersionsPayload(pe::Event{pe::RES__VERSIONS, "", nullptr}).is_null());
  pe::Event other{pe::RES__VERSIONS, "", nullptr};
  other.SetStringArg("something", "else");
  EXPECT_TRUE(VersionsPayload(other).is_null());
}

}  // namespace
}  // namespace qor::ui
