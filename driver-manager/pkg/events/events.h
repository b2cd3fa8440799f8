#pragma once

// The manager's event bus: every component publishes ManagerEvent records
// here and listens through a subscription with its own bounded queue.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver-processor-events/processor_events.h"
#include "libs/base/channel.h"
#include "libs/base/error.h"
#include "libs/base/thread_annotations.h"

namespace qor::events {

using ManagerEventType = int;

inline constexpr ManagerEventType DEFAULT__EMPTY = 1000;
inline constexpr ManagerEventType RES__ERROR = 1001;
inline constexpr ManagerEventType MANAGER__CLOSE = 1002;
inline constexpr ManagerEventType MANAGER__READY = 1003;
inline constexpr ManagerEventType MANAGER__NOT_READY = 1004;

inline constexpr ManagerEventType MTLS__REGISTER_REQ = 1101;
inline constexpr ManagerEventType MTLS__REGISTER_RES_ERR = 1102;
inline constexpr ManagerEventType MTLS__REGISTERING = 1103;
inline constexpr ManagerEventType MTLS__REGISTERED = 1104;
inline constexpr ManagerEventType MTLS__NOT_AVAILABLE = 1105;
inline constexpr ManagerEventType MTLS__LOAD_ERROR = 1106;
inline constexpr ManagerEventType MTLS__LOADED = 1107;
inline constexpr ManagerEventType MTLS__PAIRED = 1108;
inline constexpr ManagerEventType MTLS__PAIRING_REQ = 1109;
inline constexpr ManagerEventType MTLS__PAIRING_RES_ERR = 1110;
inline constexpr ManagerEventType MTLS__NOT_PAIRED = 1111;
inline constexpr ManagerEventType MTLS__RENEWING = 1112;
inline constexpr ManagerEventType MTLS__RENEW_NOT_REQUIRED = 1113;
inline constexpr ManagerEventType MTLS__RENEW_REQ = 1114;
inline constexpr ManagerEventType MTLS__RENEW_REQ_ERR = 1115;
inline constexpr ManagerEventType MTLS__AUTO_RENEW_DISABLED = 1116;
inline constexpr ManagerEventType MTLS__RENEWED = 1117;
inline constexpr ManagerEventType MTLS__RENEWING_CHECK_ERR = 1118;
inline constexpr ManagerEventType MTLS__RENEWING_ERR = 1119;
inline constexpr ManagerEventType MTLS__RENEWING_RES_ERR = 1120;
inline constexpr ManagerEventType MTLS__APP_DETAILS_RES_ERR = 1121;

inline constexpr ManagerEventType UPDATER__START = 1202;
inline constexpr ManagerEventType UPDATER__PROGRESS = 1203;
inline constexpr ManagerEventType UPDATER__END = 1204;
inline constexpr ManagerEventType UPDATER__END_FAILED = 1205;

inline constexpr ManagerEventType PROCESSOR__OUT_EVENT = 1300;
inline constexpr ManagerEventType PROCESSOR__AUTO_LOAD_OFF = 1301;
inline constexpr ManagerEventType PROCESSOR__NOT_LOADED = 1302;
inline constexpr ManagerEventType PROCESSOR__ALREADY_LOADED = 1303;
inline constexpr ManagerEventType PROCESSOR__LOADING_START = 1304;
inline constexpr ManagerEventType PROCESSOR__LOADING_SUCCESS = 1305;
inline constexpr ManagerEventType PROCESSOR__LOADING_ERROR = 1306;
inline constexpr ManagerEventType PROCESSOR__ALREADY_INITIALIZED = 1307;
inline constexpr ManagerEventType PROCESSOR__INIT_START = 1308;
inline constexpr ManagerEventType PROCESSOR__INIT_SUCCESS = 1309;
inline constexpr ManagerEventType PROCESSOR__INIT_ERROR = 1310;
inline constexpr ManagerEventType PROCESSOR__NOT_READY = 1311;
inline constexpr ManagerEventType PROCESSOR__CONNECT_REQ = 1312;
inline constexpr ManagerEventType PROCESSOR__CONNECT_RES_ERR = 1313;
inline constexpr ManagerEventType PROCESSOR__CONNECTION_STARTED = 1314;
inline constexpr ManagerEventType PROCESSOR__ALREADY_CONNECTED = 1315;
inline constexpr ManagerEventType PROCESSOR__DISCONNECT_REQ = 1316;
inline constexpr ManagerEventType PROCESSOR__DISCONNECT_RES_ERR = 1317;
inline constexpr ManagerEventType PROCESSOR__DISCONNECTED = 1318;
inline constexpr ManagerEventType PROCESSOR__NOT_CONNECTING = 1319;
inline constexpr ManagerEventType PROCESSOR__NOT_CONNECTED = 1320;

// The type's name, "ManagerEventType(N)" for a number without one.
std::string ManagerEventTypeString(ManagerEventType t);

// Content records; their JSON keys are short because they end up in the
// diagnostic log.
struct RegisterRequest {
  std::string DeviceId;
  // Load the new identity at once after registering.
  bool AutoLoad = false;
  nlohmann::ordered_json ToJson() const;  // {"i":..,"a":..}
  friend bool operator==(const RegisterRequest&, const RegisterRequest&) = default;
};
struct PairingRequest {
  std::string PairingCode;
  nlohmann::ordered_json ToJson() const;  // {"pc":..}
  friend bool operator==(const PairingRequest&, const PairingRequest&) = default;
};
struct RenewRequest {
  bool Force = false;
  nlohmann::ordered_json ToJson() const;  // {"f":..}
  friend bool operator==(const RenewRequest&, const RenewRequest&) = default;
};
struct UpdaterProgress {
  std::int64_t Total = 0;
  std::int64_t Done = 0;
  std::string Message;
  nlohmann::ordered_json ToJson() const;  // {"t":..,"d":..,"m":..}, "m" left out when empty
  friend bool operator==(const UpdaterProgress&, const UpdaterProgress&) = default;
};

// What an event carries: nothing, a text (usually an error), an engine
// event, or one of the records above. Receivers check the kind before use.
using EventContent = std::variant<std::monostate, std::string, processor_events::Event, RegisterRequest,
                                  PairingRequest, RenewRequest, UpdaterProgress>;

struct ManagerEvent {
  // Set by the bus when the event is published.
  std::chrono::system_clock::time_point FiredAt{};
  ManagerEventType Type = DEFAULT__EMPTY;
  EventContent Content{};

  // (The names are spelled so throughout the system.)
  bool IsPocessorEvent() const;
  std::pair<processor_events::Event, bool> GetPocessorEvent() const;

  bool HasContent() const { return !std::holds_alternative<std::monostate>(Content); }
  // The text content, if the content is a text.
  std::optional<std::string> Text() const;
  // Pointer to the content of kind T, nullptr for another kind.
  template <class T>
  const T* ContentAs() const {
    return std::get_if<T>(&Content);
  }

  // {"fired_at": RFC 3339 with fractional seconds and zone offset, "type": n,
  //  "content": ...}, "content" left out when there is none.
  nlohmann::ordered_json ToJson() const;
  // The compact text of ToJson; invalid UTF-8 is replaced, never thrown.
  std::string ToJsonString() const;
};

// Convenience for publishers: an event of this type with this content.
inline ManagerEvent NewManagerEvent(ManagerEventType type, EventContent content = {}) {
  ManagerEvent e;
  e.Type = type;
  e.Content = std::move(content);
  return e;
}

// RFC 3339 in local time with nanoseconds (trailing zeros dropped) and the
// zone offset ("Z" when the offset is zero).
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

using EventQueue = std::shared_ptr<qor::Channel<ManagerEvent>>;
EventQueue NewEventQueue(std::size_t capacity);

struct ManagerEventSubscriber {
  // Made by the subscriber; the bus closes it when the subscription is
  // removed.
  EventQueue Events;
  // Empty: every type.
  std::vector<ManagerEventType> Subscriptions;
  // For PROCESSOR__OUT_EVENT only, the engine codes wanted; empty: every
  // code.
  std::vector<processor_events::Code> ProcessorSubscriptions;
};

// The delivery decision of one subscription for one event.
bool Wants(const ManagerEventSubscriber& s, const ManagerEvent& e);

class ManagerEventHandlerInterface {
 public:
  virtual ~ManagerEventHandlerInterface() = default;
  // Delivers to every subscription that wants the event, waiting for room
  // in full queues; nothing is dropped.
  virtual void Publish(ManagerEvent e) = 0;
  // Publishes, then waits (without a time limit) for an event of one of the
  // answer types, and returns the latest one published by the time it
  // wakes (the request itself when its type is among them). `answers` must
  // not be empty.
  virtual qor::Result<ManagerEvent> PublishAndWaitForResponse(ManagerEvent e,
                                                              std::vector<ManagerEventType> answers) = 0;
  // Adds the subscription at the end of the list.
  virtual void Subscribe(ManagerEventSubscriber s) = 0;
  // Removes the first subscription with the same queue and closes it.
  virtual void Unsubscribe(const ManagerEventSubscriber& s) = 0;
};

class ManagerEventHandler final : public ManagerEventHandlerInterface {
 public:
  ManagerEventHandler();
  ManagerEventHandler(const ManagerEventHandler&) = delete;
  ManagerEventHandler& operator=(const ManagerEventHandler&) = delete;

  void Publish(ManagerEvent e) override QOR_EXCLUDES(mtx, waitMtx);
  qor::Result<ManagerEvent> PublishAndWaitForResponse(ManagerEvent e, std::vector<ManagerEventType> answers) override
      QOR_EXCLUDES(mtx, waitMtx);
  void Subscribe(ManagerEventSubscriber s) override QOR_EXCLUDES(mtx);
  void Unsubscribe(const ManagerEventSubscriber& s) override QOR_EXCLUDES(mtx);

  // The queues of the subscription list, in order (for tests and
  // diagnostics).
  std::vector<EventQueue> SubscribedQueues() const QOR_EXCLUDES(mtx);
  // How many tasks wait in PublishAndWaitForResponse (for tests and
  // diagnostics).
  std::size_t Waiting() const QOR_EXCLUDES(waitMtx);

 private:
  using Entry = std::shared_ptr<const ManagerEventSubscriber>;
  using List = std::vector<Entry>;

  // A task in PublishAndWaitForResponse. It lives on that task's stack and
  // is reached only under waitMtx (its fields cannot name that lock).
  struct Waiter {
    std::vector<ManagerEventType> answers;
    // The latest answer published since the wait began: a task that has
    // not taken it yet would only have replaced it with a later one.
    std::optional<ManagerEvent> latest;
    // Set with `latest`; the waiter waits on it without the lock. The
    // standard library's atomic wait spins and yields a little before it
    // sleeps on a futex, so an answer that comes at once often finds the
    // waiter still awake (a condition variable's wait goes to sleep at
    // once).
    std::atomic<int> ready{0};
    // Publishers that handed an answer and have yet to notify: they wake
    // the waiter after releasing the lock, so the waiter stays until they
    // are done.
    std::atomic<int> notifying{0};
  };

  // The list as it stands now; it never changes once made.
  std::shared_ptr<const List> snapshot() const QOR_EXCLUDES(mtx);
  // The same for a publisher, without a lock or a shared count as long as
  // the list has not changed since this thread last published here.
  const List& current() QOR_EXCLUDES(mtx);
  // Records a change of the list.
  void changed() QOR_REQUIRES(mtx);
  // Hands a copy of the event to every waiting task that wants it.
  void offerToWaiters(const ManagerEvent& e) QOR_EXCLUDES(waitMtx);

  // The list is copied on every change and swapped in whole: a delivery
  // works on the list it started with and holds no lock while it waits for
  // room, so a change never waits for deliveries in progress, and a
  // subscription made while a publisher waits on a slow queue goes through
  // at once. Unsubscribe closes the removed queue under this lock, so a
  // delivery that still holds the old list is refused by the queue itself:
  // a queue never receives an event after its removal returned, and a
  // publisher waiting for room in it gives up.
  mutable qor::Mutex mtx;
  // In order; never null.
  std::shared_ptr<const List> subscribers QOR_GUARDED_BY(mtx) = std::make_shared<const List>();
  // Changes with the list (written under mtx); unique across all handlers,
  // so that a thread's copy can never be taken for another handler's list.
  std::atomic<std::uint64_t> version;

  // The tasks waiting for an answer are kept apart from the subscription
  // list: a request then changes no list (every publisher would have to
  // take the new one) and allocates no queue, and an answer is a copy into
  // the waiter's slot that never waits for room. Otherwise a waiter still
  // publishing its request to the answering task's full queue, and that
  // task publishing answers to the waiter's full queue, would wait on each
  // other for good.
  mutable qor::Mutex waitMtx;
  std::vector<Waiter*> waiters QOR_GUARDED_BY(waitMtx);
  // The answer types of all waiters, a bit per type modulo 64, read by
  // publishers without the lock: an event that no waiter can want (a
  // request, most events) passes without it. A waiter's types are in before
  // it publishes its request, so a task that answers the request (it
  // received it through a queue, after they went in) always sees them.
  std::atomic<std::uint64_t> waitedTypes{0};
  static std::uint64_t TypeBit(ManagerEventType t) { return std::uint64_t{1} << (static_cast<unsigned>(t) % 64); }
  // Recomputes waitedTypes.
  void waitersChanged() QOR_REQUIRES(waitMtx);
};

std::shared_ptr<ManagerEventHandlerInterface> NewManagerEventHandler();

}  // namespace qor::events
