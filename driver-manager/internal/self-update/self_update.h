#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "driver-manager/pkg/config/config.h"
#include "libs/base/error.h"

namespace qor::self_update {

// Where the running application stands, as the configuration gives it.
struct AppPlace {
  std::string execPath;  // the folder holding the application
  std::string appName;   // its name; for a bundle the folder name "X.app"
};

// Renames within one file system (errno set on failure, like rename(2)).
using RenameFunc = std::function<int(const char* from, const char* to)>;

// The steps of a hand-over that touch the system, replaceable in tests.
struct Options {
  RenameFunc rename;
  // Starts the new program; startApp by default.
  std::function<Error(const std::string& program, const std::string& workdir)> start;
};

// Causes kept in the error of ReplacePath, telling which move failed.
extern const Error ErrMoveAside;
extern const Error ErrMoveIn;

// Puts `from` at `target` (a rename, so both lie on one file system) such
// that a failure never leaves `target` empty-handed: whatever stands at
// `target` is first moved aside beside it, put back when the move in fails,
// and removed once the move in succeeded. The error's cause is ErrMoveAside
// (nothing changed) or ErrMoveIn (the old content is back in place). A
// failed put-back or removal of the aside copy is logged under `logTag`.
// The updater installs component folders this way too.
Error ReplacePath(const std::string& from, const std::string& target, std::string_view logTag,
                  const RenameFunc& rename = nullptr);

// The extension of a name: from its last dot to its end when that dot lies
// after the last "/", else empty ("Old.app" -> ".app", ".app" -> ".app").
std::string extensionOf(std::string_view name);

// The first entry of `unpacked`, in name order, whose extension is the
// running application's one.
Result<std::string> findNewApp(const std::string& unpacked, const std::string& appName);

// The program inside an application: X.app/Contents/MacOS/X for a bundle,
// the path itself otherwise.
std::string programPath(const std::string& appPath);

// The file name of the window module, which the program looks for at
// WindowModulePlaces of its own path, in that order.
inline constexpr std::string_view kWindowModuleName = "qor-driver-ui-window.so";
std::vector<std::string> WindowModulePlaces(const std::string& program);

// Starts `program` with the running process's arguments (the first one
// unchanged), environment and standard streams, in `workdir`, without
// waiting for it, through the program's one process start
// (libs/platform/spawn.h). Fails with "chdir <workdir>: <reason>" or
// "exec <program>: <reason>".
Error startApp(const std::string& program, const std::string& workdir);

// Puts the application unpacked in `unpacked` in the place of the running
// one, under the running one's name, and starts it. The running application
// is moved aside first and put back when the new one cannot be moved in; it
// is removed once the new one is in place. A window module in `unpacked`
// (kWindowModuleName, a regular file) replaces the one that the program
// finds first, or lands beside it when there is none; when it cannot, the
// running program is put back too. Ending the running process is the
// caller's business.
Error Apply(const std::string& unpacked, const AppPlace& place, const Options& options = {});
// The same, with the running application's place from the configuration
// (GetExecPath, GetAppName).
Error Apply(const std::string& unpacked, const config::Config& cfg, const Options& options = {});

}  // namespace qor::self_update
