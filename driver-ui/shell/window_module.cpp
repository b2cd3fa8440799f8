#include "driver-ui/shell/window_module.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include "libs/platform/platform.h"

namespace qor::shell {

std::vector<std::string> WindowModuleCandidates(const std::string& exePath) {
  const auto slash = exePath.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : exePath.substr(0, slash);
  const std::string name(kWindowModuleName);
  return {dir + "/" + name, dir + "/" + QOR_WINDOW_MODULE_DIR + "/" + name};
}

Result<std::unique_ptr<Shell>> LoadWindowShellFrom(const std::vector<std::string>& candidates) {
  for (const auto& path : candidates) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) return {nullptr, Error::New("the window module " + path + " is not a regular file")};
    // Resolved whole now: a missing library is reported here, not in the
    // middle of a window call. Kept local, so that its copies of our own
    // code never stand in for the program's.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      return {nullptr, Error::New("cannot load the window module " + path + ": " + (why ? why : "unknown error"))};
    }
    // A module that cannot be used is left loaded: unloading GTK and WebKit
    // is not something they support, and the process ends anyway.
    auto stamp = reinterpret_cast<WindowStampFn>(::dlsym(handle, kWindowStampSymbol));
    auto create = reinterpret_cast<WindowNewFn>(::dlsym(handle, kWindowNewSymbol));
    if (!stamp || !create) return {nullptr, Error::New("the window module " + path + " has no window entry points")};
    const std::string theirs = stamp() ? stamp() : "";
    const std::string ours = WindowModuleStamp();
    if (theirs != ours) {
      return {nullptr, Error::New("the window module " + path + " belongs to another build of the program (" + theirs +
                                  ", this program: " + ours + ")")};
    }
    WindowHost host;
    host.log = &log::Output;
    Shell* s = create(&host);
    if (!s) return {nullptr, Error::New("the window module " + path + " made no window")};
    return {std::unique_ptr<Shell>(s), {}};
  }
  std::string tried;
  for (const auto& path : candidates) tried += (tried.empty() ? "" : ", ") + path;
  return {nullptr, Error::New("no window module (looked for " + tried + ")")};
}

Result<std::unique_ptr<Shell>> LoadWindowShell() {
  auto [exe, err] = platform::ExecutablePath();
  if (err) return {nullptr, Error::Wrap("cannot find the window module: ", err)};
  return LoadWindowShellFrom(WindowModuleCandidates(exe));
}

}  // namespace qor::shell
