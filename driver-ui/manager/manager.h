#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "driver-manager/pkg/config/config.h"
#include "libs/base/error.h"

// Start-up preparation of the desktop application: the configuration object,
// the base folder, the configuration file written on first start, and its
// loading. Runs once, before the manager is built.
namespace qor::ui_manager {

// Creates the Config (base folder from the platform's rule for `appId`, or
// the working folder with `forceCurrentPath`), then Prepare. Creation and
// loading errors come back wrapped; a base folder that cannot be created or
// checked, or a default file that cannot be written, ends the process.
Result<std::shared_ptr<config::Config>> New(bool forceCurrentPath, std::string_view deviceType,
                                            std::string_view appId, std::string_view configFilename,
                                            std::string_view version, std::string_view embeddedConfig);

// The steps after creation: make sure the base folder exists (made 0700),
// write `embeddedConfig` as the configuration file when there is none (mode
// 0600, never over an existing file), load it, and check the settings that
// the program cannot run without (CheckSettings).
Result<std::shared_ptr<config::Config>> Prepare(std::shared_ptr<config::Config> cfg,
                                                std::string_view embeddedConfig);

// Settings whose wrong value would leave a part of the program out (the
// local API's address), refused at start-up with their reason, as an
// unreadable configuration is: "[UI][Manager][Config] Invalid setting [api]
// listen : address x: missing port in address".
Error CheckSettings(config::Config& cfg);

}  // namespace qor::ui_manager
