#include "driver-manager/internal/api/feed/feed.h"

#include <utility>

namespace qor::api {

namespace ev = qor::events;
namespace pe = qor::processor_events;

namespace {

// The pause that an EventSource takes before it reconnects, in ms.
constexpr int kReconnectMillis = 2000;

std::string Compact(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json UpdateJson(const UpdateView& u) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["running"] = u.Running;
  j["total"] = u.Total;
  j["done"] = u.Done;
  j["message"] = u.Message;
  j["failed"] = u.Failed;
  return j;
}

}  // namespace

std::optional<CardsView> ReadCards(const pe::Event& e) {
  auto cpxDetected = e.GetBoolArg("cpx__detected");
  auto cpxPinLogged = e.GetBoolArg("cpx__pin_logged");
  auto cpxSerial = e.GetStringArg("cpx__serial_number");
  auto cvDetected = e.GetBoolArg("cv__detected");
  auto cvSerial = e.GetStringArg("cv__serial_number");
  if (!cpxDetected.present || !cpxPinLogged.present || !cpxSerial.present || !cvDetected.present ||
      !cvSerial.present) {
    return std::nullopt;
  }
  return CardsView{cpxDetected.value, cpxPinLogged.value, cpxSerial.value, cvDetected.value, cvSerial.value};
}

nlohmann::ordered_json CardsJson(const CardsView& cards) {
  nlohmann::ordered_json cpx = nlohmann::ordered_json::object();
  cpx["detected"] = cards.CpxDetected;
  cpx["pin_logged"] = cards.CpxPinLogged;
  cpx["serial_number"] = cards.CpxSerialNumber;
  nlohmann::ordered_json cv = nlohmann::ordered_json::object();
  cv["detected"] = cards.CvDetected;
  cv["serial_number"] = cards.CvSerialNumber;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["cpx"] = std::move(cpx);
  j["cv"] = std::move(cv);
  return j;
}

void BusView::Fold(const ev::ManagerEvent& e) {
  if (const auto* p = e.ContentAs<ev::UpdaterProgress>()) {
    switch (e.Type) {
      case ev::UPDATER__START:
      case ev::UPDATER__PROGRESS:
        Update = UpdateView{true, false, p->Total, p->Done, p->Message};
        return;
      case ev::UPDATER__END:
      case ev::UPDATER__END_FAILED:
        Update = UpdateView{false, e.Type == ev::UPDATER__END_FAILED, p->Total, p->Done, p->Message};
        return;
      default:
        return;
    }
  }
  // An engine that is gone (or was never there) reports no card.
  if (e.Type == ev::PROCESSOR__NOT_LOADED) {
    Cards.reset();
    return;
  }
  if (e.Type != ev::PROCESSOR__OUT_EVENT) return;
  const auto* engine = e.ContentAs<pe::Event>();
  if (engine == nullptr) return;
  switch (engine->Code) {
    case pe::RES__SV_STATE:
      // Sent as the answer to any caller, and unasked when a card comes or
      // goes; an answer without the five fields says nothing.
      if (auto cards = ReadCards(*engine)) Cards = std::move(cards);
      return;
    case pe::OK__CARRIER_CODE_ISVALID:
    case pe::RES__USAGE_TOKEN:
      // The card holder's carrier code was accepted (a usage token is only
      // issued with it): the engine reports the card unlocked from then on,
      // without a state event of its own.
      if (Cards && Cards->CpxDetected) Cards->CpxPinLogged = true;
      return;
    case pe::REQ__TERMINATING:
      Cards.reset();
      return;
    default:
      return;
  }
}

const char* TopicName(Topic t) {
  switch (t) {
    case Topic::kMe:
      return "me";
    case Topic::kCards:
      return "cards";
    case Topic::kUpdate:
      return "update";
    case Topic::kRetry:
      return "retry";
  }
  return "";
}

FeedView FeedView::Of(const state::ExternalState& x, const BusView& bus) {
  nlohmann::ordered_json me = x.ToJson();
  nlohmann::ordered_json retry = me["retry"];
  me.erase("retry");
  FeedView v;
  v.Me = Compact(me);
  v.Cards = bus.Cards ? Compact(CardsJson(*bus.Cards)) : std::string("null");
  v.Update = Compact(UpdateJson(bus.Update));
  v.Retry = Compact(retry);
  return v;
}

const std::string& FeedView::Get(Topic t) const {
  switch (t) {
    case Topic::kMe:
      return Me;
    case Topic::kCards:
      return Cards;
    case Topic::kUpdate:
      return Update;
    case Topic::kRetry:
      return Retry;
  }
  return Me;
}

std::string& FeedView::Get(Topic t) { return const_cast<std::string&>(std::as_const(*this).Get(t)); }

std::string SseEvent(std::uint64_t id, const char* name, const std::string& json) {
  // The JSON is compact: it holds no line break, so one data line carries it.
  std::string out;
  out.reserve(json.size() + 40);
  out += "id: ";
  out += std::to_string(id);
  out += "\nevent: ";
  out += name;
  out += "\ndata: ";
  out += json;
  out += "\n\n";
  return out;
}

std::string StreamBook::Apply(const std::vector<Change>& changes) {
  std::string out;
  for (const Change& c : changes) {
    view_.Get(c.What) = c.Json;
    out += SseEvent(++seq_, TopicName(c.What), c.Json);
  }
  return out;
}

std::string StreamBook::Snapshot() const {
  std::string data;
  data.reserve(view_.Me.size() + view_.Cards.size() + view_.Update.size() + view_.Retry.size() + 48);
  data += "{\"me\":";
  data += view_.Me;
  data += ",\"cards\":";
  data += view_.Cards;
  data += ",\"update\":";
  data += view_.Update;
  data += ",\"retry\":";
  data += view_.Retry;
  data += "}";
  return "retry: " + std::to_string(kReconnectMillis) + "\n" + SseEvent(seq_, "state", data);
}

EventFeed::EventFeed(const state::State& state, ev::ManagerEventHandlerInterface& bus, FeedOptions options)
    : state_(state), bus_(bus), options_(options) {}

EventFeed::~EventFeed() { Stop(); }

FeedView EventFeed::Start(Deliver deliver) {
  if (started_) return last_;
  started_ = true;
  deliver_ = std::move(deliver);
  sub_.Events = ev::NewEventQueue(options_.QueueCapacity);
  // Every type: the flags change with events of every component, and the
  // state is read again on each.
  bus_.Subscribe(sub_);
  // Read after subscribing: a change from here on comes with an event.
  last_ = read();
  task_ = std::thread([this] { run(); });
  return last_;
}

void EventFeed::Stop() {
  if (!started_) return;
  started_ = false;
  // Closes the queue: the task drains it and ends.
  bus_.Unsubscribe(sub_);
  if (task_.joinable()) task_.join();
}

FeedView EventFeed::read() { return FeedView::Of(state_.ToExternal(), bus_view_); }

void EventFeed::run() {
  bool settling = false;
  for (;;) {
    std::optional<ev::ManagerEvent> e =
        settling ? sub_.Events->ReceiveFor(options_.Settle) : sub_.Events->Receive();
    if (!e) {
      if (sub_.Events->Closed() && sub_.Events->Size() == 0) return;
      settling = false;  // the burst is over: one more look
    } else {
      bus_view_.Fold(*e);
      settling = true;
    }
    FeedView now = read();
    std::vector<Change> changes;
    for (Topic t : kTopics) {
      if (now.Get(t) != last_.Get(t)) changes.push_back({t, now.Get(t)});
    }
    if (changes.empty()) continue;
    last_ = std::move(now);
    deliver_(std::move(changes));
  }
}

}  // namespace qor::api
