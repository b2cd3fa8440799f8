#pragma once

#include <memory>
#include <string>

#include "driver-manager/manager.h"

namespace qor::ui {

// The event lines of the standard log: one line per manager event and per
// engine event, with the secret values masked. Operators switch it on with
// "logs" of section "interface".
std::string ManagerEventLine(const events::ManagerEvent& e);
std::string EngineEventLine(const processor_events::Event& e);

// Subscribes to every bus event and writes its line until the manager's bus
// closes the queue or Stop is called.
class EventLog {
 public:
  explicit EventLog(manager::Manager& m);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::ui
