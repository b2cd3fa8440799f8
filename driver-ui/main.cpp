#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "driver-manager/manager.h"
#include "driver-ui/flags.h"
#include "driver-ui/program.h"
#include "driver-ui/shell/headless_shell.h"
#include "driver-ui/shell/window_module.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask.
  qor::manager::BlockTerminationSignals();

  std::vector<std::string> args(argv + 1, argv + argc);
  qor::ui::FlagParse parsed = qor::ui::ParseFlags(args);
  if (parsed.status != qor::ui::FlagParse::kOk) {
    const std::string& out = parsed.output;
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return parsed.ExitCode();
  }
  std::unique_ptr<qor::shell::Shell> shell;
  if (parsed.flags.headless) {
    shell = std::make_unique<qor::shell::HeadlessShell>();
  } else {
    // The window's libraries are loaded here, and only here.
    auto [window, err] = qor::shell::LoadWindowShell();
    if (err) return qor::ui::ShellFailed(err);
    shell = std::move(window);
  }
  return qor::ui::RunApp(parsed.flags, std::move(shell));
}
