#include "libs/platform/platform.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "libs/base/fs.h"

#if defined(__APPLE__)
#include <crt_externs.h>
#include <mach-o/dyld.h>
#endif

namespace qor::platform {

Os Current() {
#if defined(__APPLE__)
  return Os::MacOS;
#else
  return Os::Linux;
#endif
}

std::string DeviceType(Os os) { return os == Os::MacOS ? "MACOSX" : "LINUX"; }
std::string OsValue(Os os) { return os == Os::MacOS ? "DARWIN" : "LINUX"; }
std::string EngineLibraryName(Os os) { return os == Os::MacOS ? "qorproc.dylib" : "qorproc.so"; }

GetEnv ProcessEnv() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::string DefaultBasePath(Os os, std::string_view app_id, const GetEnv& env) {
  std::string home = env("HOME").value_or("");
  if (os == Os::MacOS) return fs::Join({home, "Library/Application Support", app_id});
  std::string data = env("XDG_DATA_HOME").value_or("");
  // The XDG rules ignore a relative value.
  if (data.empty() || !fs::IsAbs(data)) data = fs::Join({home, ".local/share"});
  return fs::Join({data, app_id});
}

Result<std::string> ExecutablePath() {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {{}, Error::New("cannot find executable path")};
  std::string p(buf.data());
#else
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) {
    if (n < 0) return {{}, FromErrno("readlink", "/proc/self/exe", errno)};
    return {{}, Error::New("cannot find executable path")};
  }
  std::string p(buf.data(), static_cast<size_t>(n));
#endif
  if (p.empty()) return {{}, Error::New("cannot find executable path")};
  if (!fs::IsAbs(p)) {
    if (p.rfind("./", 0) == 0) p = p.substr(2);
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return {{}, FromErrno("getwd", "", errno)};
    p = fs::Join({cwd, p});
  }
  return {fs::Clean(p), {}};
}

std::vector<std::string> ProcessArguments() {
  std::vector<std::string> args;
#if defined(__APPLE__)
  const int argc = *_NSGetArgc();
  char** argv = *_NSGetArgv();
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
#else
  auto [cmdline, err] = fs::ReadFile("/proc/self/cmdline");
  if (err) return args;
  size_t start = 0;
  while (start < cmdline.size()) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    args.emplace_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
#endif
  return args;
}

}  // namespace qor::platform
