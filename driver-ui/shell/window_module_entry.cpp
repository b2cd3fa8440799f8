// The window module's entry points (window_module.h): the only names it
// exports.

#include "driver-ui/shell/gtk_shell.h"
#include "driver-ui/shell/shell_log.h"
#include "driver-ui/shell/window_module.h"

#define QOR_WINDOW_EXPORT extern "C" __attribute__((visibility("default")))

QOR_WINDOW_EXPORT const char* qor_window_stamp() {
  static const std::string stamp = qor::shell::WindowModuleStamp();
  return stamp.c_str();
}

QOR_WINDOW_EXPORT qor::shell::Shell* qor_window_new(const qor::shell::WindowHost* host) {
  if (host && host->log) qor::shell::SetLogWriter(host->log);
  return qor::shell::NewGtkShell(qor::shell::GtkShellOptionsFromEnvironment()).release();
}
