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
#include <mutex>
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
// the engine executable, executable name, whether to start the engine. The
// link waits for the engine without a time limit; `stop` is requested when
// the supervisor terminates meanwhile.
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
  // The pause of the waiting loops (initialisation, closed queue).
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
  void Load();
  void Init();
  void ConnectAndListen();

  // Hands the event to the engine.
  Error SendEvent(const Event& event);
  // Sends the request and waits, without a time limit, for an engine event
  // whose code is one of `expected` (any code when empty). Answers are
  // matched by code only. Ends with an error when the supervisor is
  // terminated before an answer arrives.
  Result<Event> SendEventRequestAndWaitForResponse(const Event& request, const std::vector<Code>& expected);

  // Stops both tasks, removes the bus subscription and terminates the
  // binding (which stays in place, as do the flags). Takes back from the
  // work counter what Load added, once.
  void Terminate();

  bool IsLoaded() const { return apiLoaded.load(); }
  bool IsInitialized() const { return apiInitialized.load(); }
  bool IsReady() const { return IsLoaded() && IsInitialized(); }

 private:
  void listen();
  void handleEvent(const events::ManagerEvent& e);
  void connectSteps();
  void onDisconnectRequest();
  const char* deviceNotReadyReason() const;
  void processOutEvents();
  void startRelay();
  void publish(events::ManagerEventType type, events::EventContent content = {});
  std::shared_ptr<ProcessorApi> binding() const;
  bool stopping() const { return stopListening.load() || terminated_.load(); }
  // Waits up to `d`, returning early once terminated.
  void pause(std::chrono::milliseconds d);
  void recordInitError(std::string text);
  Error initError() const;

  // Fields of the supervisor.
  mutable std::mutex api_mu_;  // guards api and the terminated transition
  std::shared_ptr<ProcessorApi> api;
  std::atomic<bool> apiLoaded{false};
  std::atomic<bool> apiInitialized{false};
  mutable std::mutex init_err_mu_;
  Error apiInitializeErr;
  std::atomic<bool> hasInitializeErr_{false};
  config::Config& config_;
  std::atomic<bool> stopListening{false};
  state::State& state_;
  events::ManagerEventHandlerInterface& h_;
  events::ManagerEventSubscriber subscriber;
  Versions versions;

  Options options_;
  // Set once by Terminate and never cleared (Init clears stopListening).
  std::atomic<bool> terminated_{false};
  std::atomic<bool> loadCounted_{false};
  // Ends a load that waits for an out-of-process engine.
  std::stop_source loadStop_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;

  // The relay task: at most one at a time.
  std::mutex relay_mu_;
  std::thread relay_;
  std::atomic<bool> relayRunning_{false};

  // Queues of the requests waiting for an answer, so that Terminate can
  // release them.
  std::mutex pending_mu_;
  std::vector<events::EventQueue> pending_;

  std::thread listener_;
};

// Creates the supervisor, subscribes it to UPDATER__END,
// PROCESSOR__CONNECT_REQ and PROCESSOR__DISCONNECT_REQ and starts its bus
// task. Nothing is loaded yet.
std::unique_ptr<Processor> NewProcessor(config::Config& config, state::State& state,
                                        events::ManagerEventHandlerInterface& h, Versions versions,
                                        Options options = {});

}  // namespace qor::processor
