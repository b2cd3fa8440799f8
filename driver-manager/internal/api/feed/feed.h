#pragma once

// What the event stream of the local API ("GET /events") tells its
// clients, and where it learns it: the device's public flags and the
// retries from the shared state, the cards and the update progress from the
// events on the bus. Nothing here asks the engine, and nothing here takes
// the single-access mark.
//
// The stream carries five kinds of events, each a compact JSON object:
//   state   {"me", "cards", "update", "retry"}: everything, first on every
//           stream;
//   me      the flags of GET /me ("ready", "up_to_date", "id", "registered",
//           "paired", "paired_app_id", "paired_app_name", "connecting",
//           "connected"), without "retry";
//   cards   {"cpx", "cv"} with the fields and values of GET /state's data,
//           or null while no engine has reported its cards;
//   update  {"running", "total", "done", "message", "failed"};
//   retry   {"remote", "engine", "update"}, each present while pending, as
//           in GET /me.
// Secrets never travel on it: engine events give their card fields and
// nothing else.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver-manager/pkg/events/events.h"
#include "driver-manager/pkg/state/state.h"
#include "driver-processor-events/processor_events.h"
#include "libs/base/thread_annotations.h"

namespace qor::api {

// The card state as GET /state gives it.
struct CardsView {
  bool CpxDetected = false;
  bool CpxPinLogged = false;
  std::string CpxSerialNumber;
  bool CvDetected = false;
  std::string CvSerialNumber;
  friend bool operator==(const CardsView&, const CardsView&) = default;
};

// The card state that an engine answer to REQ__SV_STATE carries, read as
// GET /state reads it (presence counts; an unreadable boolean is false);
// nothing when one of the five fields is missing.
std::optional<CardsView> ReadCards(const processor_events::Event& e);
// {"cpx": {"detected", "pin_logged", "serial_number"}, "cv": {"detected",
// "serial_number"}}.
nlohmann::ordered_json CardsJson(const CardsView& cards);

// The last update pass as its progress events told it.
struct UpdateView {
  bool Running = false;
  bool Failed = false;
  std::int64_t Total = 0;
  std::int64_t Done = 0;
  std::string Message;
  friend bool operator==(const UpdateView&, const UpdateView&) = default;
};

// What the bus told of the cards and the update; the flags and retries are
// read from the shared state instead.
struct BusView {
  // Unknown (null) until an engine reports its cards, and again once the
  // engine is gone.
  std::optional<CardsView> Cards;
  UpdateView Update;

  // Takes one bus event into account.
  void Fold(const events::ManagerEvent& e);
};

// The kinds of events after the first; their names are the SSE event
// names.
enum class Topic { kMe, kCards, kUpdate, kRetry };
inline constexpr Topic kTopics[] = {Topic::kMe, Topic::kCards, Topic::kUpdate, Topic::kRetry};
const char* TopicName(Topic t);

// The compact JSON of each topic, as the stream sends it.
struct FeedView {
  std::string Me;
  std::string Cards;
  std::string Update;
  std::string Retry;

  static FeedView Of(const state::ExternalState& x, const BusView& bus);
  const std::string& Get(Topic t) const;
  std::string& Get(Topic t);
  friend bool operator==(const FeedView&, const FeedView&) = default;
};

struct Change {
  Topic What;
  std::string Json;
};

// The stream's own view, on the server's loop: numbers the changes and
// writes the events. Not thread-safe: one owner.
class StreamBook {
 public:
  explicit StreamBook(FeedView initial) : view_(std::move(initial)) {}
  // The events of these changes, each with the next id.
  std::string Apply(const std::vector<Change>& changes);
  // The first event of a stream: the whole view, with the id of the last
  // change (0 before any), and the pause that an EventSource takes before
  // it reconnects.
  std::string Snapshot() const;
  std::uint64_t LastId() const { return seq_; }

 private:
  FeedView view_;
  std::uint64_t seq_ = 0;
};

// One SSE event: "id: <id>\nevent: <name>\ndata: <json>\n\n".
std::string SseEvent(std::uint64_t id, const char* name, const std::string& json);
// A comment line, which clients ignore.
inline constexpr const char* kSseKeepAlive = ": keep-alive\n\n";

struct FeedOptions {
  // Events queued between the bus and the feed's task.
  std::size_t QueueCapacity = 64;
  // Publishers may change a flag of the shared state just after the event
  // that goes with it: the state is read once more when this passes after
  // the last event of a burst.
  std::chrono::nanoseconds Settle = std::chrono::milliseconds(50);
};

// Follows the bus on a task of its own, keeps the view, and hands every
// change to `deliver` (on that task, in order). The task only waits on its
// queue: it wakes for bus events, and once after each burst.
class EventFeed {
 public:
  using Deliver = std::function<void(std::vector<Change>)>;

  EventFeed(const state::State& state, events::ManagerEventHandlerInterface& bus, FeedOptions options = {});
  ~EventFeed();
  EventFeed(const EventFeed&) = delete;
  EventFeed& operator=(const EventFeed&) = delete;

  // Subscribes to the bus, then returns the view as it stands; the changes
  // from there on go to `deliver`.
  FeedView Start(Deliver deliver);
  // Unsubscribes and joins the task; nothing is delivered afterwards.
  void Stop();

 private:
  void run();
  FeedView read();

  const state::State& state_;
  events::ManagerEventHandlerInterface& bus_;
  FeedOptions options_;
  Deliver deliver_;
  events::ManagerEventSubscriber sub_;
  // Touched by the task only, once started.
  BusView bus_view_;
  FeedView last_;
  std::thread task_;
  bool started_ = false;
};

}  // namespace qor::api
