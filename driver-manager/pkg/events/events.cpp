#include "driver-manager/pkg/events/events.h"

#include <time.h>

#include <algorithm>
#include <thread>
#include <cstdio>
#include <utility>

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

namespace {

std::atomic<std::uint64_t> g_listVersions{0};

}  // namespace

ManagerEventHandler::ManagerEventHandler() : version(++g_listVersions) {}

std::shared_ptr<const ManagerEventHandler::List> ManagerEventHandler::snapshot() const {
  qor::MutexLock lock(mtx);
  return subscribers;
}

void ManagerEventHandler::changed() { version.store(++g_listVersions, std::memory_order_release); }

const ManagerEventHandler::List& ManagerEventHandler::current() {
  // One list per thread, the one it last published to: taking the list
  // under the lock with its shared count costs a publication to a quiet
  // queue more than the delivery itself. The copy keeps that list, and the
  // queues in it, alive until the thread publishes again or ends.
  struct Copy {
    const ManagerEventHandler* owner = nullptr;
    std::uint64_t version = 0;
    std::shared_ptr<const List> list;
  };
  thread_local Copy copy;
  if (copy.owner != this || copy.version != version.load(std::memory_order_acquire)) {
    qor::MutexLock lock(mtx);
    copy.list = subscribers;
    copy.version = version.load(std::memory_order_relaxed);
    copy.owner = this;
  }
  return *copy.list;
}

void ManagerEventHandler::waitersChanged() {
  std::uint64_t types = 0;
  for (const Waiter* w : waiters) {
    for (ManagerEventType t : w->answers) types |= TypeBit(t);
  }
  waitedTypes.store(types, std::memory_order_release);
}

void ManagerEventHandler::offerToWaiters(const ManagerEvent& e) {
  // Kept per thread so that handing an answer allocates nothing.
  thread_local std::vector<Waiter*> woken;
  woken.clear();
  {
    qor::MutexLock lock(waitMtx);
    for (Waiter* w : waiters) {
      if (std::find(w->answers.begin(), w->answers.end(), e.Type) == w->answers.end()) continue;
      w->latest = e;
      w->ready.store(1, std::memory_order_relaxed);
      w->notifying.fetch_add(1, std::memory_order_relaxed);
      woken.push_back(w);
    }
  }
  for (Waiter* w : woken) {
    w->ready.notify_one();
    w->notifying.fetch_sub(1, std::memory_order_release);  // the last touch: the waiter may go now
  }
}

void ManagerEventHandler::Publish(ManagerEvent e) {
  const List& list = current();
  e.FiredAt = std::chrono::system_clock::now();
  // Waiting tasks first: handing them an answer never waits, so an answer
  // already published never waits behind a slow queue. A task that starts
  // waiting meanwhile is not counted yet and has not published its request:
  // this event cannot be its answer.
  if ((waitedTypes.load(std::memory_order_acquire) & TypeBit(e.Type)) != 0) offerToWaiters(e);
  // Each subscription that wants the event gets it in list order; the last
  // one gets the event itself, the others a copy. A send waits for room
  // without a time limit; a subscription removed meanwhile has its queue
  // closed, which makes the send give up; nothing else refuses an event.
  const ManagerEventSubscriber* pending = nullptr;
  for (const Entry& x : list) {
    if (!x->Events || !Wants(*x, e)) continue;
    if (pending) (void)pending->Events->Send(e);  // false only once the queue is closed
    pending = x.get();
  }
  if (pending) (void)pending->Events->Send(std::move(e));  // false only once the queue is closed
}

qor::Result<ManagerEvent> ManagerEventHandler::PublishAndWaitForResponse(ManagerEvent e,
                                                                         std::vector<ManagerEventType> answers) {
  if (answers.empty()) {
    // An empty list would never count an event as the answer: the caller
    // would wait for good.
    return {ManagerEvent{}, qor::Error::New("answer types must not be empty")};
  }
  Waiter self{std::move(answers), std::nullopt};
  {
    qor::MutexLock lock(waitMtx);
    waiters.push_back(&self);
    waitersChanged();
  }
  Publish(std::move(e));

  self.ready.wait(0, std::memory_order_acquire);
  ManagerEvent answer;
  {
    qor::MutexLock lock(waitMtx);
    waiters.erase(std::find(waiters.begin(), waiters.end(), &self));
    waitersChanged();
    answer = std::move(*self.latest);
  }
  // A publisher that handed an answer may still be waking this task: the
  // slot stays until it is done (the time of one wake-up call).
  while (self.notifying.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  return {std::move(answer), {}};
}

void ManagerEventHandler::Subscribe(ManagerEventSubscriber s) {
  auto entry = std::make_shared<const ManagerEventSubscriber>(std::move(s));
  qor::MutexLock lock(mtx);
  auto next = std::make_shared<List>();
  next->reserve(subscribers->size() + 1);
  *next = *subscribers;
  next->push_back(std::move(entry));
  subscribers = std::move(next);
  changed();
}

void ManagerEventHandler::Unsubscribe(const ManagerEventSubscriber& s) {
  qor::MutexLock lock(mtx);
  const List& now = *subscribers;
  auto it = std::find_if(now.begin(), now.end(), [&](const Entry& x) { return x->Events == s.Events; });
  if (it == now.end()) return;
  if ((*it)->Events) (*it)->Events->Close();
  // The gap is filled with the last subscription.
  auto next = std::make_shared<List>(now);
  const auto at = static_cast<std::size_t>(it - now.begin());
  if (at != next->size() - 1) (*next)[at] = std::move(next->back());
  next->pop_back();
  subscribers = std::move(next);
  changed();
}

std::vector<EventQueue> ManagerEventHandler::SubscribedQueues() const {
  std::vector<EventQueue> out;
  for (const Entry& x : *snapshot()) out.push_back(x->Events);
  return out;
}

std::size_t ManagerEventHandler::Waiting() const {
  qor::MutexLock lock(waitMtx);
  return waiters.size();
}

std::shared_ptr<ManagerEventHandlerInterface> NewManagerEventHandler() {
  return std::make_shared<ManagerEventHandler>();
}

}  // namespace qor::events
