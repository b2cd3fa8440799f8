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

struct Options {
  // Default: the engine library through the loader layer.
  LibraryBindingFactory library_factory;
  // Default: none, and "ipc" mode fails to load with kIpcUnavailable.
  IpcLinkFactory ipc_factory;
  // The pause of the initialisation loop between two offers of the versions.
  std::chrono::milliseconds poll_interval{500};
};

class Processor {
 public:
  Processor(config::Config& config, state::State& state, events::ManagerEventHandlerInterface& h,
            Versions versions, Options options);
  // Ends both tasks (as Terminate does when it has not been called).
  ~Processor();
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // Steps of the connect sequence; results are published on the bus.
  void Load() QOR_EXCLUDES(mu_);
  void Init() QOR_EXCLUDES(mu_, relay_mu_);
  void ConnectAndListen() QOR_EXCLUDES(mu_);

  // Hands the event to the engine.
  Error SendEvent(const Event& event) QOR_EXCLUDES(mu_);
  // Sends the request and waits, without a time limit, for an engine event
  // whose code is one of `expected` (any code when empty). Answers are
  // matched by code only. Ends with an error, at once, when the engine can
  // no longer answer (it announced its end, or its binding reported it
  // gone) or the supervisor is terminated; the error Is
  // processor_api::ErrEngineGone() in the first case.
  Result<Event> SendEventRequestAndWaitForResponse(const Event& request, const std::vector<Code>& expected)
      QOR_EXCLUDES(mu_);

  // Stops both tasks, removes the bus subscription and terminates the
  // binding (which stays in place, as do the flags). Takes back from the
  // work counter what Load added, once.
  void Terminate() QOR_EXCLUDES(mu_, relay_mu_);

  bool IsLoaded() const { return apiLoaded.load(); }
  bool IsInitialized() const { return apiInitialized.load(); }
  bool IsReady() const { return IsLoaded() && IsInitialized(); }

 private:
  // A request waiting for its answer, so that the supervisor can end its
  // wait when no answer can come any more.
  struct Waiter {
    events::EventQueue queue;
    // Why the wait was ended before an answer; written and read with the
    // supervisor's mu_ held.
    Error released;
  };
  enum class InitOutcome { kSucceeded, kFailed, kStopped };

  void listen();
  void handleEvent(const events::ManagerEvent& e);
  // Whether it asked the engine to connect.
  bool connectSteps();
  bool deviceReady() const;
  void connectIfAutoPending();
  void onDisconnectRequest();
  const char* deviceNotReadyReason() const;
  void startRelay(const std::shared_ptr<ProcessorApi>& b) QOR_EXCLUDES(relay_mu_);
  void processOutEvents(const std::shared_ptr<ProcessorApi>& b) QOR_EXCLUDES(mu_);
  void engineGone(const std::shared_ptr<ProcessorApi>& b, Error why) QOR_EXCLUDES(mu_);
  std::optional<std::pair<InitOutcome, std::string>> initOutcomeLocked(const ProcessorApi* b) const
      QOR_REQUIRES(mu_);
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

  // Requested once, by Terminate: ends both tasks and any wait of the
  // supervisor, for good.
  std::stop_source stop_;

  // mu_ guards the binding and what changes with it. changed_ is signalled
  // with it held when the engine reports its initialisation outcome, when
  // the engine stops answering or its binding is released, and on
  // Terminate.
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
  // The relay is releasing a binding whose engine stopped answering; a load
  // waits for it, since the loader takes one library at a time.
  bool retiring_ QOR_GUARDED_BY(mu_) = false;
  // Load added one to the shared work counter that has not been taken back.
  bool loadCounted_ QOR_GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Waiter>> waiters_ QOR_GUARDED_BY(mu_);

  // relay_mu_ orders starting the relay (bus task) against joining it
  // (Terminate); never held together with mu_. The relay task itself never
  // takes it.
  qor::Mutex relay_mu_;
  std::jthread relay_ QOR_GUARDED_BY(relay_mu_);
  // The binding the relay was started for: one relay per binding.
  std::shared_ptr<ProcessorApi> relayBinding_ QOR_GUARDED_BY(relay_mu_);

  // The bus task; last, so that it starts once everything above exists.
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
