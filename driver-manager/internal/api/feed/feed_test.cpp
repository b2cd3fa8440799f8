#include "driver-manager/internal/api/feed/feed.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qor::api {
namespace {

namespace ev = qor::events;
namespace pe = qor::processor_events;

ev::ManagerEvent Engine(pe::Code code, std::vector<std::pair<std::string, std::string>> args = {}) {
  pe::Event e{code, "", nullptr};
  for (const auto& [k, v] : args) e.SetStringArg(k, v);
  return ev::NewManagerEvent(ev::PROCESSOR__OUT_EVENT, e);
}

ev::ManagerEvent Cards(const char* cpx, const char* pin, const char* cv) {
  return Engine(pe::RES__SV_STATE, {{"cpx__detected", cpx},
                                    {"cpx__pin_logged", pin},
                                    {"cpx__serial_number", std::string(cpx) == "true" ? "2500000001" : ""},
                                    {"cv__detected", cv},
                                    {"cv__serial_number", std::string(cv) == "true" ? "1800000001" : ""}});
}

std::string CardsText(const BusView& v) { return v.Cards ? CardsJson(*v.Cards).dump() : "null"; }

// The cards as the stream tells them, event after event: what the engine
// reports unasked or in answer to anyone, the unlock that comes without a
// state event, and nothing once the engine is gone.
TEST(BusView, CardsFollowTheEngine) {
  struct Step {
    const char* what;
    ev::ManagerEvent event;
    std::string cards;
  };
  const std::string none = "null";
  const std::string cpx_in =
      R"({"cpx":{"detected":true,"pin_logged":false,"serial_number":"2500000001"},"cv":{"detected":false,"serial_number":""}})";
  const std::string cpx_unlocked =
      R"({"cpx":{"detected":true,"pin_logged":true,"serial_number":"2500000001"},"cv":{"detected":false,"serial_number":""}})";
  const std::string both =
      R"({"cpx":{"detected":true,"pin_logged":true,"serial_number":"2500000001"},"cv":{"detected":true,"serial_number":"1800000001"}})";
  const std::string empty =
      R"({"cpx":{"detected":false,"pin_logged":false,"serial_number":""},"cv":{"detected":false,"serial_number":""}})";
  const Step steps[] = {
      {"an unlock before any card report says nothing", Engine(pe::OK__CARRIER_CODE_ISVALID), none},
      {"the professional card comes", Cards("true", "false", "false"), cpx_in},
      {"a refused carrier code changes nothing", Engine(pe::ERR__CARRIER_CODE_INVALID), cpx_in},
      {"the carrier code is accepted", Engine(pe::OK__CARRIER_CODE_ISVALID), cpx_unlocked},
      {"an answer without all five fields says nothing",
       Engine(pe::RES__SV_STATE, {{"cpx__detected", "false"}, {"cv__detected", "false"}}), cpx_unlocked},
      {"the patient card comes", Cards("true", "true", "true"), both},
      {"log lines change nothing", Engine(pe::LOG__INFO), both},
      {"an unreadable boolean reads false, as GET /state reads it", Cards("maybe", "false", "false"), empty},
      {"the professional card comes again", Cards("true", "false", "false"), cpx_in},
      {"and a usage token unlocks it", Engine(pe::RES__USAGE_TOKEN, {{"usage_token", "secret"}}), cpx_unlocked},
      {"the engine announces its end", Engine(pe::REQ__TERMINATING), none},
      {"a new engine reports again", Cards("true", "false", "false"), cpx_in},
      {"the engine is gone", ev::NewManagerEvent(ev::PROCESSOR__NOT_LOADED), none},
      {"an engine event of another kind of content", ev::NewManagerEvent(ev::PROCESSOR__OUT_EVENT, std::string("x")),
       none},
  };
  BusView v;
  for (const Step& s : steps) {
    v.Fold(s.event);
    EXPECT_EQ(CardsText(v), s.cards) << s.what;
  }
}

TEST(BusView, UpdateProgress) {
  struct Step {
    ev::ManagerEventType type;
    ev::UpdaterProgress progress;
    UpdateView want;
  };
  const Step steps[] = {
      {ev::UPDATER__START, {0, 0, ""}, {true, false, 0, 0, ""}},
      {ev::UPDATER__PROGRESS, {2, 1, "[OK] Component Update [qorproc]"}, {true, false, 2, 1, "[OK] Component Update [qorproc]"}},
      {ev::UPDATER__END_FAILED, {2, 2, ""}, {false, true, 2, 2, ""}},
      {ev::UPDATER__START, {0, 0, ""}, {true, false, 0, 0, ""}},
      {ev::UPDATER__END, {0, 0, "Updater disabled"}, {false, false, 0, 0, "Updater disabled"}},
  };
  BusView v;
  for (const Step& s : steps) {
    v.Fold(ev::NewManagerEvent(s.type, s.progress));
    EXPECT_EQ(v.Update, s.want) << ev::ManagerEventTypeString(s.type);
  }
}

TEST(FeedView, TopicsAreTheirOwnParts) {
  state::ExternalState x;
  x.IsReady = true;
  x.Connected = true;
  x.DeviceId = "dev-1";
  x.RemoteRetry = state::Retry{"service unreachable", std::chrono::system_clock::time_point{}, 2};
  BusView bus;
  FeedView v = FeedView::Of(x, bus);
  auto me = nlohmann::json::parse(v.Me);
  EXPECT_TRUE(me["ready"].get<bool>());
  EXPECT_TRUE(me["connected"].get<bool>());
  EXPECT_EQ(me["id"], "dev-1");
  EXPECT_FALSE(me.contains("retry"));
  EXPECT_EQ(v.Cards, "null");
  EXPECT_EQ(v.Update, R"({"running":false,"total":0,"done":0,"message":"","failed":false})");
  EXPECT_EQ(nlohmann::json::parse(v.Retry)["remote"]["attempt"], 2);
}

TEST(StreamBook, NumbersEveryChangeAndStartsWithTheWholeState) {
  FeedView v;
  v.Me = R"({"ready":false})";
  v.Cards = "null";
  v.Update = R"({"running":false})";
  v.Retry = "{}";
  StreamBook book(v);
  EXPECT_EQ(book.Snapshot(), "retry: 2000\nid: 0\nevent: state\ndata: "
                             R"({"me":{"ready":false},"cards":null,"update":{"running":false},"retry":{}})"
                             "\n\n");
  EXPECT_EQ(book.Apply({{Topic::kMe, R"({"ready":true})"}, {Topic::kCards, R"({"cpx":{}})"}}),
            "id: 1\nevent: me\ndata: {\"ready\":true}\n\nid: 2\nevent: cards\ndata: {\"cpx\":{}}\n\n");
  EXPECT_EQ(book.LastId(), 2u);
  EXPECT_EQ(book.Snapshot(), "retry: 2000\nid: 2\nevent: state\ndata: "
                             R"({"me":{"ready":true},"cards":{"cpx":{}},"update":{"running":false},"retry":{}})"
                             "\n\n");
}

}  // namespace
}  // namespace qor::api
