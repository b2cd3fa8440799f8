// The page bridge: folds every bus event into the page state record, reacts
// to a few engine codes with window actions and engine requests, writes the
// diagnostic log's event lines, and keeps the page up to date.
//
// Three tasks share the work so that nothing on the bus waits for the page:
// the bridge itself takes every event at once (log line, window action,
// record); the page's task sends the latest state at the page's pace, one
// state per pause, so a page that falls behind gets the newest state rather
// than every state in between; the waiter asks the engine for its state
// after a connection, which may take as long as the engine takes.

#include <algorithm>
#include <utility>

#include "driver-ui/app.h"
#include "driver-ui/app_settings.h"

namespace qor::ui {

namespace pe = qor::processor_events;

Pauses HeadlessPauses() {
  Pauses p;
  p.BeforeBridge = std::chrono::milliseconds{0};
  p.BeforeRun = std::chrono::milliseconds{0};
  p.AfterEvent = std::chrono::milliseconds{0};
  return p;
}

void DesktopApp::listen(events::EventQueue q) {
  while (auto e = q->Receive()) (void)handleEvent(*e);  // nothing to do for an unchanged page
}

bool DesktopApp::handleEvent(const events::ManagerEvent& e) {
  auto* m = link();
  std::optional<nlohmann::ordered_json> versions;
  if (e.Type == events::PROCESSOR__OUT_EVENT) {
    if (auto [ev, ok] = e.GetPocessorEvent(); ok) {
      log_.logEngineEvent(ev);
      switch (ev.Code) {
        case pe::ERR__DICONNECTED:
        case pe::ERR__CARRIER_CODE_INVALID:
        case pe::REQ__ASK_CARRIER_CODE:
          // A minimised window comes back for the carrier code or a lost
          // connection.
          showWindow();
          break;
        case pe::OK__CONNECTED:
          afterConnected(std::chrono::milliseconds{0});
          break;
        case pe::OK__CARRIER_CODE_ISVALID:
          afterConnected(o_.pauses.AfterCarrierCodeValid);
          break;
        case pe::RES__VERSIONS:
          versions = VersionsPayload(ev);
          break;
        case pe::LOG__DEBUG:
        case pe::LOG__INFO:
        case pe::LOG__WARN:
        case pe::LOG__ERROR:
          // Engine log lines go to the log only: the page is not told.
          return false;
        default:
          break;
      }
    }
  } else {
    log_.logManagerEvent(e);
    if (e.Type == events::PROCESSOR__INIT_SUCCESS && m) {
      m->SendProcessorEvent(pe::Event{pe::REQ__VERSIONS, "", nullptr});
    }
  }
  qor::MutexLock lock(mu_);
  *getEvent(E_, e) = e.Type;
  // Under the same lock as the record: the state that first shows the
  // versions' event is sent right after them.
  if (versions) {
    pageVersions_ = std::move(versions);
    versionsUnsent_ = true;
  }
  pageDirty_ = true;
  cv_.notify_all();
  return true;
}

void DesktopApp::feedPage() {
  for (;;) {
    {
      qor::MutexLock lock(mu_);
      while (!stopping_ && !pageDirty_) lock.Wait(cv_);
      if (stopping_) return;
    }
    sendPage(false);
    pause(o_.pauses.AfterEvent);
  }
}

void DesktopApp::sendEvent() { sendPage(true); }

void DesktopApp::sendPage(bool pageIsNew) {
  qor::MutexLock emitting(emitMu_);
  // The page-ready hook may come before the start-up hook has built the
  // manager: there is no state to send yet, and nothing is taken as sent.
  auto* m = link();
  auto* s = ctx_.load();
  if (!m || !s) return;
  Event record;
  std::optional<nlohmann::ordered_json> versions;
  {
    qor::MutexLock lock(mu_);
    record = E_;
    if (!pageIsNew) pageDirty_ = false;
    // The versions are asked for once per engine start, so they are kept:
    // a page that was (re)loaded after they came, or that was not listening
    // yet when they were sent, gets them with its first state.
    if (pageIsNew || versionsUnsent_) versions = pageVersions_;
    versionsUnsent_ = false;
  }
  if (versions) s->Emit("versions", *versions);
  s->Emit("event", EventPayload(record, m->GetExternalState(), GetMinimize()));
}

// After a connection the bridge asks the engine for its state and, once the
// engine has answered, applies the minimise setting. The bus delivers to the
// bridge's queue before the request's own, so a bridge that waited here
// while its queue was full would hold back its own answer for good; the
// wait runs on this task instead, and the bridge keeps draining its queue.
// Connections reported while a wait runs fold into one more round.
void DesktopApp::afterConnected(std::chrono::milliseconds delay) {
  qor::MutexLock lock(mu_);
  const auto at = std::chrono::steady_clock::now() + delay;
  connectedAt_ = connectedPending_ ? std::max(connectedAt_, at) : at;
  connectedPending_ = true;
  cv_.notify_all();
}

void DesktopApp::waitConnected() {
  for (;;) {
    {
      qor::MutexLock lock(mu_);
      for (;;) {
        if (stopping_) return;
        if (!connectedPending_) {
          lock.Wait(cv_);
        } else if (std::chrono::steady_clock::now() < connectedAt_) {
          (void)lock.WaitUntil(cv_, connectedAt_);  // the loop looks again either way
        } else {
          break;
        }
      }
      connectedPending_ = false;
    }
    auto* m = link();
    if (!m) continue;
    // Only the wait matters: the answer reaches the page as an ordinary
    // event, and a failed request (no engine) is reported by the engine's
    // own events.
    (void)m->SendProcessorEventAndWaitForResponse(pe::Event{pe::REQ__SV_STATE, "", nullptr},
                                                  {pe::RES__SV_STATE, pe::ERR__SV_STATE_DATA});
    if (GetMinimize()) minimizeWindow();
  }
}

}  // namespace qor::ui
