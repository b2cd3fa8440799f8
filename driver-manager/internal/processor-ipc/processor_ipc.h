#pragma once

// The engine binding of the out-of-process mode: the engine runs as its own
// process and speaks over the local socket transport, one engine event (as
// JSON) per application frame. The link makes a fresh token, opens the
// socket, starts the engine (or logs how to start it), waits until the
// engine has authenticated, then turns the supervisor's calls into frames
// and the engine's frames into events for the supervisor's relay.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "driver-manager/internal/processor-api/processor_api.h"
#include "driver-manager/internal/processor-ipc/engine_process.h"
#include "libs/base/channel.h"
#include "libs/base/error.h"
#include "libs/base/thread_annotations.h"
#include "libs/ipc/ipc.h"

namespace qor::processor_ipc {

using processor_api::NextEvent;
using processor_api::Versions;
using processor_events::Event;

// How long an engine that the link started has to connect and present its
// token. An engine started by hand is waited for without a limit.
inline constexpr std::chrono::milliseconds kConnectTimeout{30000};

struct Options {
  // Ends the wait for the engine to connect (the supervisor stopping).
  std::stop_token stop;
  ipc::ServerOptions server;
  // With auto-start: the limit of the wait for the engine to connect, after
  // which loading fails (and the engine process is stopped with the link).
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
};

// The engine's command-line arguments for this token and socket folder.
std::vector<std::string> EngineArguments(const std::string& token, const std::string& folder);

class ProcessorIpc;

struct NewResult {
  std::unique_ptr<ProcessorIpc> link;
  bool loaded = false;
  Error err;
};

// Creates the link: token, socket server ("<folder>/<server_name>.sock"),
// reading task, then starts the engine executable (the folder joined with
// `executable`; with an empty folder, the name found along the PATH) when
// `auto_start`, or logs its command line otherwise; then waits until the
// engine has authenticated (loaded), or could not be reached, or
// `options.stop` is requested. A client refused by the socket (another
// program, a wrong token) does not end the wait: the engine may still
// connect. A started engine that ends before it has connected, or has not
// connected within `options.connect_timeout`, fails loading ("client auth
// failed" when it ended with an error after a client was refused); an
// engine started by hand is waited for without a time limit. The link comes
// back in every case.
NewResult NewProcessorIpc(const std::string& server_name, const std::string& folder, const std::string& executable,
                          bool auto_start, Options options = {});

class ProcessorIpc final : public processor_api::ProcessorApi {
 public:
  // Closes the socket server, ends the reading task and stops the engine
  // process it started (see Terminate).
  ~ProcessorIpc() override;
  ProcessorIpc(const ProcessorIpc&) = delete;
  ProcessorIpc& operator=(const ProcessorIpc&) = delete;

  // Sends REQ__INIT and waits until the engine reports the outcome (or is
  // lost, or the link is terminated); the sending error when it could not
  // be sent.
  Error InitLibrary(const std::string& base_path, const std::string& config_name, bool config_err) override;
  // Sends REQ__CONNECT_AND_LISTEN; does not wait.
  void ConnectAndListen() override;
  // "processor is not ready" until the engine has connected and reported
  // OK__INITIALIZED; "not connected" while no engine is connected.
  Error SendNewEventIn(const Event& event) override;
  // Waits for the next engine event. Ends with an error once the link is
  // terminated, and with an error whose cause is
  // processor_api::ErrEngineGone() when a connected engine goes away.
  NextEvent GetNextEventOut() override;
  // The versions are not sent in this mode.
  Error SetExternalVersions(const Versions& versions) override;
  // Closes the socket server, makes a waiting GetNextEventOut return and
  // stops the engine process that the link started, running or stopped
  // (SIGTERM and SIGCONT, then SIGKILL after a grace of
  // ProcessWatcher::kStopGrace), and reaps it: no engine outlives its link.
  // An engine started by hand is left to end by itself once its connection
  // is closed. Bounded.
  void Terminate() override;
  // The process id of the engine the link started; 0 when none.
  pid_t EnginePid() const { return engine_ ? engine_->Pid() : 0; }

  bool IsLoaded() const { return loaded.load(); }
  bool IsInitialized() const { return initialized.load(); }
  bool IsReady() const { return IsLoaded() && IsInitialized(); }
  // Why the engine could not be reached or was lost; empty when neither.
  Error LoadError() const QOR_EXCLUDES(mu_);
  // The socket path, for operators and tests.
  std::string SocketPath() const;

 private:
  friend NewResult NewProcessorIpc(const std::string&, const std::string&, const std::string&, bool, Options);
  struct Item {
    Event event;
    Error lost;  // set: the engine went away at this point of the stream
  };
  ProcessorIpc() = default;

  void readIpcEvents();
  void onAppMessage(const std::string& data);
  void onStatus(const ipc::Message& m);
  void setLoadErr(Error err) QOR_EXCLUDES(mu_);
  void notify() QOR_EXCLUDES(mu_);
  // Sends one event to the engine through the send queue.
  Error writeEngineEvent(const Event& e);
  void sendRequest(const Event& e, const char* step);

  // Fields of the link.
  std::unique_ptr<ipc::Server> ipcs;
  std::atomic<bool> loaded{false};
  std::atomic<bool> initialized{false};
  std::atomic<bool> hasInitErr_{false};
  std::atomic<bool> stopListenIpcEvents{false};
  std::atomic<bool> terminated_{false};
  // A client was refused (wrong token, nothing in time); said once.
  std::atomic<bool> refused_{false};
  Channel<Item> receivedChan{5};

  // Guards the two recorded errors and orders the waits on the flags.
  mutable Mutex mu_;
  Error loadErr QOR_GUARDED_BY(mu_);
  Error initErr QOR_GUARDED_BY(mu_);
  std::condition_variable changed_;

  std::thread reader_;
  std::unique_ptr<ProcessWatcher> engine_;
};

}  // namespace qor::processor_ipc
