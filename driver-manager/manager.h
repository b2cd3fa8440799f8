#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include "driver-manager/pkg/config/config.h"
#include "driver-manager/pkg/events/events.h"
#include "driver-manager/pkg/state/state.h"
#include "driver-manager/supervisor.h"
#include "driver-processor-events/processor_events.h"
#include "libs/base/error.h"
#include "libs/base/thread_annotations.h"

namespace qor::remote {
class RemoteClient;
}
namespace qor::api {
class Api;
}
namespace qor::updater {
class Updater;
}

namespace qor::manager {

using Versions = std::map<std::string, std::string>;

// The longest the shutdown sequence waits for running work (an update
// pass) once the engine and the local API are stopped.
inline constexpr std::chrono::milliseconds kShutdownTimeout{5000};

// Everything a Manager is built with besides the configuration; tests set
// the engine options (the binding factories among them), the program leaves
// them at their defaults.
struct ManagerOptions {
  // Pause of the usage-token request (the local API); tests shorten it.
  std::chrono::nanoseconds UsageTokenDelay = std::chrono::seconds(5);
  // Called by the signal watcher when an interrupt or terminate signal
  // arrives, before the shutdown sequence: the window closes at once.
  std::function<void(int signo)> OnSignal;
  // The engine supervisor's options: tests set the binding factories (an
  // engine that blocks, fails or hangs), shorter limits and pauses. An
  // empty IPC factory gives the out-of-process link (EngineProcessLink(),
  // driver-manager/supervisor.h); an empty library factory, the engine
  // library through the loader.
  processor::Options Processor;
  // The shutdown sequence's wait for the running work, counted from the
  // signal.
  std::chrono::milliseconds ShutdownTimeout = kShutdownTimeout;
};

// The core object: owns the configuration, the shared state, the event bus
// and the four working components, builds them in a fixed order and runs
// until an interrupt or terminate signal has been handled.
class Manager {
 public:
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the API, loads the identity, publishes MANAGER__READY and
  // returns once the running work has ended, which is after a signal-driven
  // shutdown (or once that shutdown gave up waiting). SIGINT and SIGTERM
  // must be blocked in every thread of the process (block them in main
  // before starting any thread): the manager takes them with sigwaitinfo.
  void Run();

  void Subscribe(events::ManagerEventSubscriber s);
  void Unsubscribe(const events::ManagerEventSubscriber& s);
  void SendManagerEvent(events::ManagerEvent e);
  void SendProcessorEvent(const processor_events::Event& e);
  Result<processor_events::Event> SendProcessorEventAndWaitForResponse(
      const processor_events::Event& e, const std::vector<processor_events::Code>& answers);
  state::ExternalState GetExternalState() const;
  void LoadRemoteClient();
  std::shared_ptr<config::Config> GetConfig() const { return config_; }

  // The port the local API is bound to (-1 before it listens); for tests
  // and the demonstration that pick a free port.
  int ApiPort() const;

 private:
  friend Result<std::unique_ptr<Manager>> NewManager(std::shared_ptr<config::Config>, std::string, Versions,
                                                     ManagerOptions);
  Manager(std::shared_ptr<config::Config> config, std::string deviceType);

  void watchSignals(std::stop_token stop);
  void shutdownSequence(int signo) QOR_EXCLUDES(lifecycle_mu_);

  std::shared_ptr<config::Config> config_;
  std::string deviceType_;
  state::State state_;
  std::shared_ptr<events::ManagerEventHandlerInterface> h_;
  // Declared after the bus and the state so that they are destroyed first.
  std::unique_ptr<processor::Processor> processor_;
  std::unique_ptr<remote::RemoteClient> rc_;
  std::unique_ptr<api::Api> api_;
  std::unique_ptr<updater::Updater> updater_;

  // Orders the API's start in Run against the shutdown sequence, so that an
  // API started after a signal cannot hold the work counter for good.
  qor::Mutex lifecycle_mu_;
  bool shuttingDown_ QOR_GUARDED_BY(lifecycle_mu_) = false;
  std::chrono::milliseconds shutdownTimeout_ = kShutdownTimeout;
  std::atomic<bool> ran_{false};
  std::function<void(int)> onSignal_;
  // The signal watcher: started by Run, joined by Run after a handled signal
  // or else by the destructor, which wakes it first.
  std::jthread watcher_;
};

// Builds the manager and its components; never fails in this version.
Result<std::unique_ptr<Manager>> NewManager(std::shared_ptr<config::Config> config, std::string deviceType,
                                            Versions versions, ManagerOptions options = {});

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it
// starts afterwards, so that the manager's watcher can take them. The
// program calls it first thing in main.
void BlockTerminationSignals();

// Text form of a signal as written in the shutdown log line
// ("interrupt", "terminated").
std::string SignalText(int signo);

}  // namespace qor::manager
