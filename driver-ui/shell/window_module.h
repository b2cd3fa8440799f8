#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver-ui/shell/shell.h"
#include "libs/base/error.h"
#include "libs/base/log.h"

// The window (GTK 3 + WebKitGTK) is a module of its own, loaded only when a
// window is wanted: a run without one (-headless: the user service, servers,
// CI) maps none of the window's libraries, and so neither their memory nor
// their start-up time.
//
// The module is looked for beside the program (a build folder) and then in
// the installed tree's library folder, both found from the program's own
// path, never from the environment or the working folder. Program and
// module are built together; a module from another build (a program
// replaced on its own) is refused with an error rather than run.
namespace qor::shell {

inline constexpr std::string_view kWindowModuleName = "qor-driver-ui-window.so";

// What the program hands the module.
struct WindowHost {
  // The program's standard log: the window's lines land with the program's
  // (the module's own copy of the logger is never set up).
  void (*log)(const log::Location& loc, std::string_view text) = nullptr;
};

// The module's two entry points, looked up by these names.
inline constexpr const char* kWindowStampSymbol = "qor_window_stamp";
inline constexpr const char* kWindowNewSymbol = "qor_window_new";
using WindowStampFn = const char* (*)();
using WindowNewFn = Shell* (*)(const WindowHost* host);

// Raised whenever what crosses between program and module changes (the
// Shell interface, Options, WindowHost, the entry points).
inline constexpr int kWindowModuleRevision = 1;

// What program and module must agree on before the module runs: the
// revision above, the version and the compiler that built them, and the
// size of what they share.
inline std::string WindowModuleStamp() {
  return "qor-window/" + std::to_string(kWindowModuleRevision) + "/" + QOR_PROJECT_VERSION + "/" + __VERSION__ +
         "/" + std::to_string(sizeof(Options)) + "/" + std::to_string(sizeof(std::string));
}

// Where the module of the program at `exePath` may lie, in the order tried.
std::vector<std::string> WindowModuleCandidates(const std::string& exePath);

// The window shell from the first candidate that exists. The module stays
// loaded for the life of the process. An error names the file and why it
// could not be used.
Result<std::unique_ptr<Shell>> LoadWindowShellFrom(const std::vector<std::string>& candidates);
// The same for the running program.
Result<std::unique_ptr<Shell>> LoadWindowShell();

}  // namespace qor::shell
