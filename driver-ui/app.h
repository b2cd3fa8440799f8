#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver-manager/pkg/config/config.h"
#include "driver-manager/pkg/events/events.h"
#include "driver-manager/pkg/state/state.h"
#include "driver-processor-events/processor_events.h"
#include "driver-ui/diagnostic_log.h"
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
// The first three only serve a page: without a window nothing waits for
// one (HeadlessPauses).
struct Pauses {
  std::chrono::milliseconds BeforeBridge{500};
  std::chrono::milliseconds BeforeRun{250};
  // The page's pace: at most one state per pause; whatever happens in the
  // meantime reaches the page as the latest state when the pause is over.
  std::chrono::milliseconds AfterEvent{500};
  // After a valid carrier code, before the engine is asked for its state.
  std::chrono::milliseconds AfterCarrierCodeValid{250};
};

// No pause that serves a page.
Pauses HeadlessPauses();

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

  // The page bridge's one step for one bus event (its loop is listen): the
  // log line, the window actions and engine requests, the page state
  // record. It never waits for the page; false when the event leaves the
  // page state as it was (engine log lines).
  bool handleEvent(const events::ManagerEvent& e);
  // Sends the page the current state.
  void sendEvent();

  const DiagnosticLog& Log() const { return log_; }

 private:
  ManagerLink* link() const { return link_.load(); }
  void listen(events::EventQueue q);
  // The page's task: sends the latest state whenever it changed, at the
  // page's pace.
  void feedPage();
  // Sends the state, after "versions" when the page has not seen the
  // latest ones: a new page (loaded or reloaded) has seen none.
  void sendPage(bool pageIsNew);
  void waitConnected();
  // Asks the engine for its state once `delay` has passed, then applies
  // the minimise setting, on the waiter's task.
  void afterConnected(std::chrono::milliseconds delay);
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

  // Tasks started by the start-up hook, joined by Stop.
  events::ManagerEventSubscriber bridgeSub_;
  std::thread bridge_;
  std::thread page_;
  std::thread waiter_;
  std::thread runner_;

  qor::Mutex mu_;
  std::condition_variable cv_;
  bool stopping_ QOR_GUARDED_BY(mu_) = false;
  // The page state record: the bridge updates it, the page's task and the
  // page-ready hook copy it, each under the lock, so that a state sent is
  // always a whole one.
  Event E_ QOR_GUARDED_BY(mu_);
  // The record changed since the page's task last sent it.
  bool pageDirty_ QOR_GUARDED_BY(mu_) = false;
  // The engine's latest "versions" payload, and whether the page has yet
  // to be sent it.
  std::optional<nlohmann::ordered_json> pageVersions_ QOR_GUARDED_BY(mu_);
  bool versionsUnsent_ QOR_GUARDED_BY(mu_) = false;
  // A connection was reported: the waiter asks for the engine state (not
  // before connectedAt_), waits for the answer and then applies the
  // minimise setting.
  bool connectedPending_ QOR_GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point connectedAt_ QOR_GUARDED_BY(mu_);

  // Held while a state is taken and handed to the shell, so that the page
  // never receives an older state after a newer one. The bridge never takes
  // it: a page that does not keep up holds up only its own task.
  qor::Mutex emitMu_ QOR_ACQUIRED_BEFORE(mu_);
};

}  // namespace qor::ui
