#pragma once

#include <string_view>

namespace qor::ui {

// The built-in configuration file ("driver_embeded.ini"), written unchanged
// into the base folder on first start.
std::string_view EmbeddedConfig();

}  // namespace qor::ui
