#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

// Everything that differs between macOS and Linux lives here and nowhere
// else. Functions that take an Os are pure, so both platforms are tested on
// every machine.
namespace qor::platform {

enum class Os { MacOS, Linux };

// The platform this binary was built for.
Os Current();

// Device type given to the remote client: "MACOSX" or "LINUX".
std::string DeviceType(Os os);
// Operating-system value of release reports: "DARWIN" or "LINUX".
std::string OsValue(Os os);
// File name of the engine library: "qorproc.dylib" or "qorproc.so".
std::string EngineLibraryName(Os os);

// Reads an environment variable; nullopt when unset.
using GetEnv = std::function<std::optional<std::string>(const char*)>;
GetEnv ProcessEnv();

// Default base folder for an application id:
//   macOS: $HOME/Library/Application Support/<id>
//   Linux: $XDG_DATA_HOME/<id>, $XDG_DATA_HOME defaulting to $HOME/.local/share
// An empty HOME leaves a path relative to the working folder.
std::string DefaultBasePath(Os os, std::string_view app_id, const GetEnv& env);

// Absolute path of the running executable.
Result<std::string> ExecutablePath();

// The command line of the running process, program name included.
std::vector<std::string> ProcessArguments();

}  // namespace qor::platform
