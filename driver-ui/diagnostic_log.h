#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "driver-manager/pkg/config/config.h"
#include "driver-manager/pkg/events/events.h"
#include "driver-processor-events/processor_events.h"
#include "libs/base/log.h"
#include "libs/base/log_mask.h"

// The diagnostic log: one line per bus event and per engine event that the
// page bridge sees, and, from the first such line on, the whole standard
// log in a size-rotating file of the base folder. Operators switch it on
// with "logs" of section "interface"; "debug" adds the source position to
// every line of the file.
namespace qor::ui {

// The event lines, with the secret values masked.
std::string ManagerEventLine(const events::ManagerEvent& e);
std::string EngineEventLine(const processor_events::Event& e);

// What replaces a secret value in a line: the standard log's own mask,
// which every line gets on its way out whoever wrote it (log_mask.h); the
// event lines mask their secret fields first, by name.
inline constexpr std::string_view kMasked = log::kMask;

class DiagnosticLog {
 public:
  DiagnosticLog() = default;
  DiagnosticLog(const DiagnosticLog&) = delete;
  DiagnosticLog& operator=(const DiagnosticLog&) = delete;

  // The two settings read at start-up, and the configuration that holds the
  // file's own settings, read when the file is set up.
  void Configure(bool enabled, bool debug, std::shared_ptr<config::Config> cfg);

  // Writes one line through the standard log when logging is enabled,
  // setting the file up first if it is not yet. Lines that cannot be
  // written are lost (the file says so once on standard error, and once
  // when it writes again): logging must not stop the bridge.
  void writeLog(std::string_view text, log::Location loc = log::Location::Here());
  void logManagerEvent(const events::ManagerEvent& e);
  void logEngineEvent(const processor_events::Event& e);

  bool Enabled() const { return logsEnabled_.load(); }
  bool Debug() const { return debug_.load(); }
  bool Configured() const { return logsConfigured_.load(); }

 private:
  void setUp();

  // Written at start-up, before the bridge starts; the bridge is then the
  // only writer, so the set-up runs once.
  std::atomic<bool> debug_{false};
  std::atomic<bool> logsEnabled_{false};
  std::atomic<bool> logsConfigured_{false};
  std::shared_ptr<config::Config> cfg_;
};

}  // namespace qor::ui
