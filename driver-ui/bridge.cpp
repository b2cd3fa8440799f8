// The page bridge: folds every bus event into the page state record, reacts
// to a few engine codes with window actions and engine requests, writes the
// diagnostic log's event lines, and sends the page its state.

#include "driver-ui/app.h"
#include "driver-ui/app_settings.h"

namespace qor::ui {

namespace pe = qor::processor_events;

void DesktopApp::listen(events::EventQueue q) {
  while (auto e = q->Receive()) {
    if (handleEvent(*e)) pause(o_.pauses.AfterEvent);
  }
}

bool DesktopApp::handleEvent(const events::ManagerEvent& e) {
  auto* m = link();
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
          afterConnected();
          break;
        case pe::OK__CARRIER_CODE_ISVALID:
          pause(o_.pauses.AfterCarrierCodeValid);
          afterConnected();
          break;
        case pe::RES__VERSIONS:
          if (auto* s = ctx_.load()) s->Emit("versions", VersionsPayload(ev));
          break;
        case pe::LOG__DEBUG:
        case pe::LOG__INFO:
        case pe::LOG__WARN:
        case pe::LOG__ERROR:
          // Engine log lines go to the log only: the page is not told and
          // the next event is not held back.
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
  {
    qor::MutexLock lock(recordMu_);
    *getEvent(E_, e) = e.Type;
  }
  sendEvent();
  return true;
}

void DesktopApp::sendEvent() {
  auto* m = link();
  auto* s = ctx_.load();
  if (!m || !s) return;
  // Built and emitted under the lock: the page-ready hook and the bridge
  // never send a half-updated record, nor an older state after a newer one.
  qor::MutexLock lock(recordMu_);
  s->Emit("event", EventPayload(E_, m->GetExternalState(), GetMinimize()));
}

// After a connection the bridge asks the engine for its state and, once the
// engine has answered, applies the minimise setting. The bus delivers to the
// bridge's queue before the request's own, so a bridge that waited here
// while its queue was full would hold back its own answer for good; the
// wait runs on this task instead, and the bridge keeps draining its queue.
// Connections reported while a wait runs fold into one more round.
void DesktopApp::afterConnected() {
  qor::MutexLock lock(mu_);
  connectedPending_ = true;
  cv_.notify_all();
}

void DesktopApp::waitConnected() {
  for (;;) {
    {
      qor::MutexLock lock(mu_);
      while (!stopping_ && !connectedPending_) lock.Wait(cv_);
      if (stopping_) return;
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
