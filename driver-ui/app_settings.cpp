/*
 * Builds the UI component's user-agent text, device type and single-entry version map from the
 * header's constants, and keeps the process-wide minimise flag in an atomic.
 */
#include "driver-ui/app_settings.h"

#include <atomic>

#include "libs/platform/platform.h"

namespace qor::ui {

namespace {
// Starts off until the command line or the page sets it.
std::atomic<bool> g_minimize{false};
}

std::string UserAgent() { return std::string(kUiComponentName) + "/" + std::string(kVersion); }

std::string DeviceType() { return platform::DeviceType(platform::Current()); }

std::map<std::string, std::string> ComponentVersions() {
  return {{std::string(kUiComponentName), std::string(kVersion)}};
}

bool GetMinimize() { return g_minimize.load(); }
void SetMinimize(bool on) { g_minimize.store(on); }

}  // namespace qor::ui
