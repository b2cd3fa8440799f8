#pragma once

#include <string_view>

#include "libs/base/log.h"

// The window's log lines. Built into the window module (window_module.h),
// the window has a copy of the logger of its own that nothing sets up; the
// program hands the module its own logger when it loads it, so that these
// lines land where the program's do. Built into a program directly (the
// start-up benchmark's bare window), they go to that program's logger.
namespace qor::shell {

using LogWriter = void (*)(const log::Location& loc, std::string_view text);
void SetLogWriter(LogWriter w);
void WriteLog(const log::Location& loc, std::string_view text);

}  // namespace qor::shell

#define QOR_SHELL_LOG(...) ::qor::shell::WriteLog(::qor::log::Location::Here(), ::qor::log::JoinBlank(__VA_ARGS__))
