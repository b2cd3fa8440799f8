#pragma once

#include <map>
#include <string>
#include <string_view>

// Identity of the desktop application and its process-wide settings.
namespace qor::ui {

inline constexpr std::string_view kAppId = "com.lumetra.QOR Driver";
inline constexpr std::string_view kVersion = "v1.0.5";
inline constexpr std::string_view kUiComponentName = "qor-driver-ui";

// "qor-driver-ui/v1.0.5": sent by the remote clients.
std::string UserAgent();
// "MACOSX" or "LINUX", for the platform this binary runs on.
std::string DeviceType();
// The component versions handed to the manager: {"qor-driver-ui": version}.
std::map<std::string, std::string> ComponentVersions();

// The minimise setting: set from the command line, changed by the page at
// run time, never stored. Safe from any thread.
bool GetMinimize();
void SetMinimize(bool on);

}  // namespace qor::ui
