#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver-manager/pkg/config/config.h"
#include "driver-manager/pkg/events/events.h"
#include "driver-manager/pkg/state/state.h"
#include "driver-processor-events/processor_events.h"
#include "driver-ui/diagnostic_log.h"
#include "driver-ui/flags.h"
#include "driver-ui/page_state.h"
#include "driver-ui/shell/shell.h"
#include "libs/base/error.h"
#include "libs/base/thread_annotations.h"

namespace qor::ui {

// What the desktop application uses of the manager. The program's is the
// Manager itself; tests give their own on a real bus.
class ManagerLink {
 public:
  virtual ~ManagerLink() = default;
  // Runs until a signal-driven shutdown has completed.
  virtual void Run() = 0;
  virtual void Subscribe(events::ManagerEventSubscriber s) = 0;
  virtual void Unsubscribe(const events::ManagerEventSubscriber& s) = 0;
  virtual void SendManagerEvent(events::ManagerEvent e) = 0;
  virtual void SendProcessorEvent(const processor_events::Event& e) = 0;
  virtual Result<processor_events::Event> SendProcessorEventAndWaitForResponse(
      const processor_events::Event& e, const std::vector<processor_events::Code>& answers) = 0;
  virtual state::ExternalState GetExternalState() const = 0;
};

// What the start-up hook builds before anything else runs: the
// configuration and the manager.
struct Prepared {
  std::shared_ptr<config::Config> c;
  std::unique_ptr<ManagerLink> m;
};

// The pauses of the start-up hook and the page bridge; tests shorten them.
struct Pauses {
  std::chrono::milliseconds BeforeBridge{500};
  std::chrono::milliseconds BeforeRun{250};
  std::chrono::milliseconds AfterEvent{500};
  std::chrono::milliseconds AfterCarrierCodeValid{250};
};

struct AppOptions {
  std::string DeviceType;
  std::int64_t PreviousPid = 0;
  // Builds the configuration and the manager; `onSignal` is for the
  // manager to call when an interrupt or terminate signal arrives. Ends the
  // process when the preparation fails.
  std::function<Prepared(std::function<void(int)> onSignal)> Prepare;
  Pauses pauses;
};

// The desktop application: the object bound to the page, its hooks, the
// page bridge that pushes the page state, and the diagnostic log.
class DesktopApp {
 public:
  explicit DesktopApp(AppOptions o);
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // The window, its hooks and the seven bound methods.
  shell::Options ShellOptions();

  // Runs the shell; returns when it has ended, by a signal
  // (EndedBySignal) or because the window was closed.
  Error Run(shell::Shell& s);
  // True when a signal closed the window: the manager is running its
  // shutdown sequence, and Stop waits for it.
  bool EndedBySignal() const { return signalled_.load(); }
  // Ends the tasks the start-up hook started (after Run has returned). The
  // manager's Run must have returned or never started: only a signal-driven
  // shutdown ends it. The manager itself goes with the application.
  void Stop();

  // The bound methods.
  void SendCarrierCode(const std::string& code);
  void CancelAskCarrierCode();
  void SendDeviceId(const std::string& id);
  void SendPairingCode(const std::string& code);
  void SetSettings(bool minimize);
  bool GetMinimizeState() const;
  void SetToClipboard(const std::string& text);

  // The hooks.
  void startup(shell::Shell& ctx);
  void domready(shell::Shell& ctx);
  void shutdown(shell::Shell& ctx);

  // The page bridge's one step for one bus event (its loop is listen);
  // false when the event is one that is neither shown nor followed by the
  // pause.
  bool handleEvent(const events::ManagerEvent& e);
  void sendEvent();

  const DiagnosticLog& Log() const { return log_; }

 private:
  ManagerLink* link() const { return link_.load(); }
  void listen(events::EventQueue q);
  void waitConnected();
  void afterConnected();
  void minimizeWindow();
  void showWindow();
  void onSignal(int signo);
  // Waits `d`, or less when Stop is called.
  void pause(std::chrono::milliseconds d);

  const AppOptions o_;
  std::atomic<shell::Shell*> ctx_{nullptr};
  std::shared_ptr<config::Config> c_;
  std::unique_ptr<ManagerLink> m_;
  std::atomic<ManagerLink*> link_{nullptr};
  DiagnosticLog log_;
  std::atomic<bool> signalled_{false};

  // The page state record; its updates and the payloads built from it take
  // this lock, so that the bridge and the page-ready hook always send a
  // whole state.
  qor::Mutex recordMu_;
  Event E_ QOR_GUARDED_BY(recordMu_);

  // Tasks started by the start-up hook, joined by Stop.
  events::ManagerEventSubscriber bridgeSub_;
  std::thread bridge_;
  std::thread waiter_;
  std::thread runner_;

  qor::Mutex mu_;
  std::condition_variable cv_;
  bool stopping_ QOR_GUARDED_BY(mu_) = false;
  // A connection was reported: the waiter asks for the engine state, waits
  // for the answer and then applies the minimise setting.
  bool connectedPending_ QOR_GUARDED_BY(mu_) = false;
};

// The program: flags parsed, the shell chosen. Returns the exit status,
// or ends the process at once when the window was closed.
int RunApp(const Flags& flags, std::unique_ptr<shell::Shell> shell);

// The line printed when the shell cannot start.
std::string ShellErrorText(const Error& err);

}  // namespace qor::ui
