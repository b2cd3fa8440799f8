#pragma once

// The supervisor of the card-processing engine: chooses the engine mode,
// creates the binding, loads, initialises, connects and disconnects the
// engine in answer to bus events, relays every engine event onto the bus and
// sends engine requests for the rest of the system.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver-manager/internal/processor-api/processor_api.h"
#include "driver-manager/pkg/config/config.h"
#include "driver-manager/pkg/events/events.h"
#include "driver-manager/pkg/state/state.h"
#include "driver-processor-events/processor_events.h"
#include "libs/base/backoff.h"
#include "libs/base/error.h"
#include "libs/base/thread_annotations.h"

namespace qor::processor {

using processor_api::NextEvent;
using processor_api::ProcessorApi;
using processor_api::Versions;
using processor_events::Code;
using processor_events::Event;

// Creates the in-process binding for a library file: the binding and
// whether the library loaded. The binding is kept even when it did not.
using LibraryBindingFactory = std::function<std::pair<std::unique_ptr<ProcessorApi>, bool>(const std::string& path)>;

// What creating the out-of-process link gave: the link (kept even when it
// failed), its success flag, and its error.
struct LinkResult {
  std::unique_ptr<ProcessorApi> api;
  bool loaded = false;
  Error err;
};
// Creates the out-of-process link: server name, folder of the socket and of
// the engine executable, executable name, whether to start the engine, and
// a token that is stopped when the supervisor terminates (a link waiting for
// its engine gives up then).
using IpcLinkFactory = std::function<LinkResult(const std::string& server_name, const std::string& folder,
                                                const std::string& executable, bool auto_start,
                                                std::stop_token stop)>;

// The text of a failed load in "ipc" mode while no link factory is set.
inline constexpr const char* kIpcUnavailable = "out-of-process engine mode is not available in this version";

// How long a request waits for the engine's answer. An engine that has not
// answered by then is taken for hung: the request ends with an error that
// says so, and the engine is treated as lost (stopped, then restarted).
inline constexpr std::chrono::milliseconds kAnswerTimeout{30000};
// How long the engine has to report the outcome of its initialisation,
// after which it is treated as lost in the same way. Longer than an answer:
// an engine may reach card readers and its own service while it starts.
inline constexpr std::chrono::milliseconds kInitTimeout{120000};
// The pauses between restarts of an engine that was lost or could not be
// loaded or initialised: 1 s, doubling up to 60 s, each spread by ±20 %.
// An engine that fails at every start is started at most 7 times in the
// first minute (pauses of at least 0.8, 1.6, 3.2, 6.4, 12.8 and 25.6 s)
// and at most twice a minute after that (pauses of at least 48 s).
inline constexpr Backoff::Policy kRestartPolicy{std::chrono::milliseconds(1000), std::chrono::milliseconds(60000),
                                                0.2};
// An engine that ran this long before it failed starts the pauses again
// from the first.
inline constexpr std::chrono::milliseconds kHealthyAfter{60000};

struct Options {
  // Default: the engine library through the loader layer.
  LibraryBindingFactory library_factory;
  // Default: none, and "ipc" mode fails to load with kIpcUnavailable.
  IpcLinkFactory ipc_factory;
  // The pause of the initialisation loop between two offers of the versions.
  std::chrono::milliseconds poll_interval{500};
  std::chrono::milliseconds answer_timeout = kAnswerTimeout;
  std::chrono::milliseconds init_timeout = kInitTimeout;
  Backoff::Policy restart = kRestartPolicy;
  std::chrono::milliseconds healthy_after = kHealthyAfter;
};

// Once something has asked for the engine (an update pass with "auto", or
// a connect request), the supervisor keeps it up: an engine that is lost
// (its process killed, its end announced, no answer within the limits
// above) or that cannot be loaded or initialised is stopped, released and
// started again after a growing pause, and connected again when a
// connection was wanted and the device's flags allow it. The pending
// restart shows in the state (state::RetryOf::Engine).
class Processor {
 public:
  Processor(config::Config& config, state::State& state, events::ManagerEventHandlerInterface& h,
            Versions versions, Options options);
  // Ends every task (as Terminate does when it has not been called).
  ~Processor();
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // Steps of the connect sequence; results are published on the bus.
  void Load() QOR_EXCLUDES(mu_);
  void Init() QOR_EXCLUDES(mu_, relay_mu_);
  void ConnectAndListen() QOR_EXCLUDES(mu_);

  // Hands the event to the engine.
  Error SendEvent(const Event& event) QOR_EXCLUDES(mu_);
  // Sends the request and waits for an engine event whose code is one of
  // `expected` (any code when empty). Answers are matched by code only.
  // Ends with an error, at once, when the engine can no longer answer (it
  // announced its end, its binding reported it gone, or it did not answer
  // within the answer limit, which also ends this wait) or the supervisor
  // is terminated; the error Is processor_api::ErrEngineGone() in the
  // first case.
  Result<Event> SendEventRequestAndWaitForResponse(const Event& request, const std::vector<Code>& expected)
      QOR_EXCLUDES(mu_);

  // Stops every task (restarts included), removes the bus subscription and
  // terminates the binding (which stays in place, as do the flags); a load
  // in progress is abandoned and what it made is stopped. Takes back from
  // the work counter what Load added, once. Returns without waiting for a
  // load in progress.
  void Terminate() QOR_EXCLUDES(mu_, relay_mu_);

  bool IsLoaded() const { return apiLoaded.load(); }
  bool IsInitialized() const { return apiInitialized.load(); }
  bool IsReady() const { return IsLoaded() && IsInitialized(); }

 private:
  using Clock = std::chrono::steady_clock;
  // A request waiting for its answer, so that the supervisor can end its
  // wait when no answer can come any more.
  struct Waiter {
    events::EventQueue queue;
    // When the engine is taken for hung if no answer has come.
    Clock::time_point deadline;
    // Why the wait was ended before an answer; written and read with the
    // supervisor's mu_ held.
    Error released;
  };
  enum class InitOutcome { kSucceeded, kFailed, kLost, kStopped };

  void listen();
  void handleEvent(const events::ManagerEvent& e);
  // Loads and initialises the engine as needed, then asks it to connect when
  // `connect` and the device's flags allow it; whether it asked.
  bool connectSteps(bool connect);
  bool deviceReady() const;
  void connectIfAutoPending();
  void onDisconnectRequest();
  const char* deviceNotReadyReason() const;
  void startRelay(const std::shared_ptr<ProcessorApi>& b) QOR_EXCLUDES(relay_mu_);
  void processOutEvents(const std::shared_ptr<ProcessorApi>& b) QOR_EXCLUDES(mu_);
  // Sets a connection flag from the relay of `b`, unless `b` is no longer
  // the engine in place (its flags are cleared by its release).
  void setFlagFrom(const ProcessorApi* b, std::atomic<bool>& flag, bool value) QOR_EXCLUDES(mu_);
  bool live(const ProcessorApi* b) const { return !stopping() && live_.load() == b; }
  // Releases the engine of `b`, which can no longer answer: every request
  // waiting on it ends with `why`, later ones fail at once, the connection
  // flags are cleared, the binding is terminated (its process stopped) and
  // dropped, its count taken back, and (with `restart`) a restart is
  // scheduled before PROCESSOR__NOT_LOADED is published. Only the first
  // caller for a binding does anything.
  void retire(const std::shared_ptr<ProcessorApi>& b, Error why, bool restart) QOR_EXCLUDES(mu_);
  std::optional<std::pair<InitOutcome, std::string>> initOutcomeLocked(const ProcessorApi* b) const
      QOR_REQUIRES(mu_);

  // Restarts: the next try is set here (and shown in the state) before the
  // failure that made it necessary is published; the bus task runs it.
  void scheduleRestart(const std::string& why) QOR_EXCLUDES(mu_);
  void restartIfDue() QOR_EXCLUDES(mu_);
  Clock::time_point nextRestart() const QOR_EXCLUDES(mu_);
  // The engine reported a successful initialisation: the pending restart
  // and the state's retry are over.
  void engineUp() QOR_EXCLUDES(mu_);
  // Wakes the bus task so that it looks at the restart time again.
  void nudge();
  // Publishes PROCESSOR__LOADING_ERROR, a restart scheduled first.
  void loadFailed(const std::string& why);

  // The watchdog task: takes an engine that lets a deadline pass (an
  // unanswered request, an initialisation without outcome) for hung.
  void watch() QOR_EXCLUDES(mu_);
  // The earliest deadline of the engine in place and what passing it means.
  std::optional<std::pair<Clock::time_point, std::string>> nextDeadlineLocked() const QOR_REQUIRES(mu_);

  void publish(events::ManagerEventType type, events::EventContent content = {});
  std::shared_ptr<ProcessorApi> binding() const QOR_EXCLUDES(mu_);
  // The binding to send to, or why there is none that can answer.
  Result<std::shared_ptr<ProcessorApi>> usableBindingLocked() const QOR_REQUIRES(mu_);
  bool stopping() const { return stop_.stop_requested(); }
  // Waits up to `d`, returning early once terminated.
  void pause(std::chrono::milliseconds d) QOR_EXCLUDES(mu_);
  void releaseWaiters(std::vector<std::shared_ptr<Waiter>> waiters);

  config::Config& config_;
  state::State& state_;
  events::ManagerEventHandlerInterface& h_;
  events::ManagerEventSubscriber subscriber;
  const Versions versions;
  Options options_;

  // Polled without a lock by every task (and by the manager).
  std::atomic<bool> apiLoaded{false};
  std::atomic<bool> apiInitialized{false};
  // An update pass asked for the connection while the device's flags did
  // not allow it yet: pairing (or readiness) arriving later connects then,
  // as it would have had it come first.
  std::atomic<bool> autoConnectPending_{false};
  // Something asked for the engine: from then on it is kept up.
  std::atomic<bool> engineWanted_{false};
  // A connection was asked for and not withdrawn by a disconnect request: a
  // restarted engine connects again.
  std::atomic<bool> connectWanted_{false};
  // The binding in place while it can answer; cleared, with mu_ held, when
  // its release begins or the supervisor terminates. Compared only, never
  // dereferenced.
  std::atomic<const ProcessorApi*> live_{nullptr};

  // Requested once, by Terminate: ends every task and any wait of the
  // supervisor, for good.
  std::stop_source stop_;

  // mu_ guards the binding and what changes with it. changed_ is signalled
  // with it held when the engine reports its initialisation outcome, when
  // the engine stops answering or its binding is released, when a deadline
  // is set, and on Terminate.
  mutable qor::Mutex mu_;
  std::condition_variable changed_;
  std::shared_ptr<ProcessorApi> api QOR_GUARDED_BY(mu_);
  // Recorded on an initialisation failure; cleared only when a new binding
  // is loaded.
  Error apiInitializeErr QOR_GUARDED_BY(mu_);
  // Why the engine of `api` can no longer answer; empty while it can. Kept
  // after its binding is released, until the next load, so that requests
  // keep saying why.
  Error gone_ QOR_GUARDED_BY(mu_);
  // A binding is being released; a load waits for it, since the loader
  // takes one library at a time.
  bool retiring_ QOR_GUARDED_BY(mu_) = false;
  // Load added one to the shared work counter that has not been taken back.
  bool loadCounted_ QOR_GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Waiter>> waiters_ QOR_GUARDED_BY(mu_);
  // While the engine in place initialises: when it is taken for hung.
  std::optional<Clock::time_point> initDeadline_ QOR_GUARDED_BY(mu_);
  // Restarts: their pauses, the next one due, and since when the engine in
  // place has been up.
  Backoff backoff_ QOR_GUARDED_BY(mu_);
  std::optional<Clock::time_point> restartAt_ QOR_GUARDED_BY(mu_);
  std::optional<Clock::time_point> upSince_ QOR_GUARDED_BY(mu_);

  // relay_mu_ orders starting the relay (bus task) against joining it
  // (Terminate); never held together with mu_. The relay task itself never
  // takes it.
  qor::Mutex relay_mu_;
  std::jthread relay_ QOR_GUARDED_BY(relay_mu_);
  // The binding the relay was started for: one relay per binding.
  std::shared_ptr<ProcessorApi> relayBinding_ QOR_GUARDED_BY(relay_mu_);

  // The watchdog and the bus task; last, so that they start once everything
  // above exists.
  std::jthread watchdog_;
  std::jthread listener_;
};

// Creates the supervisor, subscribes it to UPDATER__END,
// PROCESSOR__CONNECT_REQ and PROCESSOR__DISCONNECT_REQ (and to
// MTLS__PAIRED and MANAGER__READY, which may complete what an update pass
// asked for) and starts its bus task. Nothing is loaded yet.
std::unique_ptr<Processor> NewProcessor(config::Config& config, state::State& state,
                                        events::ManagerEventHandlerInterface& h, Versions versions,
                                        Options options = {});

}  // namespace qor::processor
