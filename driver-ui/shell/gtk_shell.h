#pragma once

#include <memory>

#include "driver-ui/shell/shell.h"

namespace qor::shell {

struct GtkShellOptions {
  // Lets a WebDriver session drive the window (webkit2gtk-driver). Only
  // builds made for testing honour it; see GtkShellOptionsFromEnvironment.
  bool Automation = false;
  // Writes "first-paint <ns since the epoch>" on standard error at the first
  // paint after the page has loaded, for the start-up benchmark.
  bool ReportFirstPaint = false;
};

// QOR_AUTOMATION=1 (test builds only) and QOR_REPORT_FIRST_PAINT=1.
GtkShellOptions GtkShellOptionsFromEnvironment();

// The GTK 3 + WebKitGTK window serving the embedded page under app://.
std::unique_ptr<Shell> NewGtkShell(GtkShellOptions o);

}  // namespace qor::shell
