#include "driver-manager/pkg/events/events.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

namespace qor::events {

std::string ManagerEventTypeString(ManagerEventType t) {
  switch (t) {
    case DEFAULT__EMPTY: return "DEFAULT__EMPTY";
    case RES__ERROR: return "RES__ERROR";
    case MANAGER__CLOSE: return "MANAGER__CLOSE";
    case MANAGER__READY: return "MANAGER__READY";
    case MANAGER__NOT_READY: return "MANAGER__NOT_READY";
    case MTLS__REGISTER_REQ: return "MTLS__REGISTER_REQ";
    case MTLS__REGISTER_RES_ERR: return "MTLS__REGISTER_RES_ERR";
    case MTLS__REGISTERING: return "MTLS__REGISTERING";
    case MTLS__REGISTERED: return "MTLS__REGISTERED";
    case MTLS__NOT_AVAILABLE: return "MTLS__NOT_AVAILABLE";
    case MTLS__LOAD_ERROR: return "MTLS__LOAD_ERROR";
    case MTLS__LOADED: return "MTLS__LOADED";
    case MTLS__PAIRED: return "MTLS__PAIRED";
    case MTLS__PAIRING_REQ: return "MTLS__PAIRING_REQ";
    case MTLS__PAIRING_RES_ERR: return "MTLS__PAIRING_RES_ERR";
    case MTLS__NOT_PAIRED: return "MTLS__NOT_PAIRED";
    case MTLS__RENEWING: return "MTLS__RENEWING";
    case MTLS__RENEW_NOT_REQUIRED: return "MTLS__RENEW_NOT_REQUIRED";
    case MTLS__RENEW_REQ: return "MTLS__RENEW_REQ";
    case MTLS__RENEW_REQ_ERR: return "MTLS__RENEW_REQ_ERR";
    case MTLS__AUTO_RENEW_DISABLED: return "MTLS__AUTO_RENEW_DISABLED";
    case MTLS__RENEWED: return "MTLS__RENEWED";
    case MTLS__RENEWING_CHECK_ERR: return "MTLS__RENEWING_CHECK_ERR";
    case MTLS__RENEWING_ERR: return "MTLS__RENEWING_ERR";
    case MTLS__RENEWING_RES_ERR: return "MTLS__RENEWING_RES_ERR";
    case MTLS__APP_DETAILS_RES_ERR: return "MTLS__APP_DETAILS_RES_ERR";
    case UPDATER__START: return "UPDATER__START";
    case UPDATER__PROGRESS: return "UPDATER__PROGRESS";
    case UPDATER__END: return "UPDATER__END";
    case UPDATER__END_FAILED: return "UPDATER__END_FAILED";
    case PROCESSOR__OUT_EVENT: return "PROCESSOR__OUT_EVENT";
    case PROCESSOR__AUTO_LOAD_OFF: return "PROCESSOR__AUTO_LOAD_OFF";
    case PROCESSOR__NOT_LOADED: return "PROCESSOR__NOT_LOADED";
    case PROCESSOR__ALREADY_LOADED: return "PROCESSOR__ALREADY_LOADED";
    case PROCESSOR__LOADING_START: return "PROCESSOR__LOADING_START";
    case PROCESSOR__LOADING_SUCCESS: return "PROCESSOR__LOADING_SUCCESS";
    case PROCESSOR__LOADING_ERROR: return "PROCESSOR__LOADING_ERROR";
    case PROCESSOR__ALREADY_INITIALIZED: return "PROCESSOR__ALREADY_INITIALIZED";
    case PROCESSOR__INIT_START: return "PROCESSOR__INIT_START";
    case PROCESSOR__INIT_SUCCESS: return "PROCESSOR__INIT_SUCCESS";
    case PROCESSOR__INIT_ERROR: return "PROCESSOR__INIT_ERROR";
    case PROCESSOR__NOT_READY: return "PROCESSOR__NOT_READY";
    case PROCESSOR__CONNECT_REQ: return "PROCESSOR__CONNECT_REQ";
    case PROCESSOR__CONNECT_RES_ERR: return "PROCESSOR__CONNECT_RES_ERR";
    case PROCESSOR__CONNECTION_STARTED: return "PROCESSOR__CONNECTION_STARTED";
    case PROCESSOR__ALREADY_CONNECTED: return "PROCESSOR__ALREADY_CONNECTED";
    case PROCESSOR__DISCONNECT_REQ: return "PROCESSOR__DISCONNECT_REQ";
    case PROCESSOR__DISCONNECT_RES_ERR: return "PROCESSOR__DISCONNECT_RES_ERR";
    case PROCESSOR__DISCONNECTED: return "PROCESSOR__DISCONNECTED";
    case PROCESSOR__NOT_CONNECTING: return "PROCESSOR__NOT_CONNECTING";
    case PROCESSOR__NOT_CONNECTED: return "PROCESSOR__NOT_CONNECTED";
    default: return "ManagerEventType(" + std::to_string(t) + ")";
  }
}

nlohmann::ordered_json RegisterRequest::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["i"] = DeviceId;
  j["a"] = AutoLoad;
  return j;
}

nlohmann::ordered_json PairingRequest::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["pc"] = PairingCode;
  return j;
}

nlohmann::ordered_json RenewRequest::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["f"] = Force;
  return j;
}

nlohmann::ordered_json UpdaterProgress::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["t"] = Total;
  j["d"] = Done;
  if (!Message.empty()) j["m"] = Message;
  return j;
}

bool ManagerEvent::IsPocessorEvent() const {
  return std::holds_alternative<processor_events::Event>(Content);
}

std::pair<processor_events::Event, bool> ManagerEvent::GetPocessorEvent() const {
  if (const auto* e = std::get_if<processor_events::Event>(&Content)) return {*e, true};
  return {processor_events::Event{}, false};
}

std::optional<std::string> ManagerEvent::Text() const {
  if (const auto* s = std::get_if<std::string>(&Content)) return *s;
  return std::nullopt;
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  if (nanos < 0) {  // before the epoch: borrow a second
    nanos += 1'000'000'000;
    secs -= seconds(1);
  }
  time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  localtime_r(&tt, &tm);

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

nlohmann::ordered_json ManagerEvent::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["fired_at"] = FormatRFC3339Nano(FiredAt);
  j["type"] = Type;
  std::visit(
      [&j](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, std::monostate>) {
          // left out
        } else if constexpr (std::is_same_v<C, std::string>) {
          j["content"] = c;
        } else if constexpr (std::is_same_v<C, processor_events::Event>) {
          j["content"] = processor_events::ToJson(c);
        } else {
          j["content"] = c.ToJson();
        }
      },
      Content);
  return j;
}

std::string ManagerEvent::ToJsonString() const {
  return ToJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

EventQueue NewEventQueue(std::size_t capacity) { return std::make_shared<qor::Channel<ManagerEvent>>(capacity); }

bool Wants(const ManagerEventSubscriber& s, const ManagerEvent& e) {
  if (s.Subscriptions.empty()) return true;
  if (std::find(s.Subscriptions.begin(), s.Subscriptions.end(), e.Type) == s.Subscriptions.end()) return false;
  if (e.Type != PROCESSOR__OUT_EVENT) return true;
  const auto* pe = std::get_if<processor_events::Event>(&e.Content);
  if (pe == nullptr || s.ProcessorSubscriptions.empty()) return true;
  return std::find(s.ProcessorSubscriptions.begin(), s.ProcessorSubscriptions.end(), pe->Code) !=
         s.ProcessorSubscriptions.end();
}

void ManagerEventHandler::Publish(ManagerEvent e) {
  qor::ReaderLock lock(mtx);
  e.FiredAt = std::chrono::system_clock::now();
  for (const auto& s : subscribers) {
    if (!s.Events || !Wants(s, e)) continue;
    // Waits for room without a time limit. A subscription being removed has
    // its queue closed first, which makes this give up instead of holding
    // the lock that the removal waits for; nothing else refuses an event.
    (void)s.Events->Send(e);
  }
}

qor::Result<ManagerEvent> ManagerEventHandler::PublishAndWaitForResponse(ManagerEvent e,
                                                                         std::vector<ManagerEventType> answers) {
  if (answers.empty()) {
    // An empty list would subscribe to every type and no event would ever
    // count as the answer: the caller would wait for good.
    return {ManagerEvent{}, qor::Error::New("answer types must not be empty")};
  }
  ManagerEventSubscriber sub{NewEventQueue(5), answers, {}};
  Subscribe(sub);
  Publish(std::move(e));

  ManagerEvent answer;
  bool unsubscribed = false;
  while (auto got = sub.Events->Receive()) {
    answer = std::move(*got);
    if (!unsubscribed && std::find(answers.begin(), answers.end(), answer.Type) != answers.end()) {
      // Closes the queue; what is already queued behind is still taken and
      // replaces the answer.
      Unsubscribe(sub);
      unsubscribed = true;
    }
  }
  return {std::move(answer), {}};
}

void ManagerEventHandler::Subscribe(ManagerEventSubscriber s) {
  qor::WriterLock lock(mtx);
  qor::MutexLock list_lock(list_mu_);
  subscribers.push_back(std::move(s));
}

void ManagerEventHandler::Unsubscribe(const ManagerEventSubscriber& s) {
  auto sameQueue = [&](const ManagerEventSubscriber& x) { return x.Events == s.Events; };
  // Close the queue before waiting for the write lock: a publisher blocked
  // on this very (full) queue holds the read lock, and would otherwise never
  // let the removal in.
  {
    qor::MutexLock list_lock(list_mu_);
    const auto& listed = listedSubscribers();
    auto it = std::find_if(listed.begin(), listed.end(), sameQueue);
    if (it == listed.end()) return;
    if (it->Events) it->Events->Close();
  }

  qor::WriterLock lock(mtx);
  qor::MutexLock list_lock(list_mu_);
  // Look again: a concurrent Unsubscribe of the same queue may have removed
  // it meanwhile.
  auto it = std::find_if(subscribers.begin(), subscribers.end(), sameQueue);
  if (it == subscribers.end()) return;
  if (it != subscribers.end() - 1) *it = std::move(subscribers.back());
  subscribers.pop_back();
}

std::vector<EventQueue> ManagerEventHandler::SubscribedQueues() const {
  qor::MutexLock list_lock(list_mu_);
  std::vector<EventQueue> out;
  for (const auto& s : listedSubscribers()) out.push_back(s.Events);
  return out;
}

// Every change of the list holds list_mu_ besides `mtx`, so reading it under
// list_mu_ alone is sound; the analysis knows only one guard per member.
const std::vector<ManagerEventSubscriber>& ManagerEventHandler::listedSubscribers() const {
  return subscribers;
}

std::shared_ptr<ManagerEventHandlerInterface> NewManagerEventHandler() {
  return std::make_shared<ManagerEventHandler>();
}

}  // namespace qor::events
