#include "driver-manager/internal/self-update/self_update.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "libs/base/fs.h"
#include "libs/base/log.h"
#include "libs/platform/platform.h"
#include "libs/platform/spawn.h"

namespace qor::self_update {

namespace {

Result<std::vector<std::string>> readDirSorted(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {{}, FromErrno("open", dir, errno)};
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  const int e = errno;
  ::closedir(d);
  if (e != 0) return {{}, FromErrno("readdir", dir, e)};
  std::sort(names.begin(), names.end());
  return {std::move(names), {}};
}


}  // namespace

const Error ErrMoveAside = Error::New("unable to move the previous copy aside");
const Error ErrMoveIn = Error::New("unable to move the new copy in");

namespace {

// The first half of ReplacePath: `from` is at `target`, and what stood there
// before is at the returned path ("" when there was nothing), until the
// caller removes it or puts it back with undoMoveIn.
Result<std::string> moveIn(const std::string& from, const std::string& target, std::string_view logTag,
                           const RenameFunc& rename) {
  std::string aside;
  struct stat st{};
  if (::lstat(target.c_str(), &st) == 0) {
    aside = fs::AsideName(target);
    if (rename(target.c_str(), aside.c_str()) != 0) {
      return {{}, Error::WrapText(FromErrno("rename", target, errno).Text(), ErrMoveAside)};
    }
  } else if (errno != ENOENT) {
    return {{}, Error::WrapText(FromErrno("stat", target, errno).Text(), ErrMoveAside)};
  }

  if (rename(from.c_str(), target.c_str()) != 0) {
    const Error err = Error::WrapText(FromErrno("rename", from, errno).Text(), ErrMoveIn);
    if (!aside.empty() && rename(aside.c_str(), target.c_str()) != 0) {
      QLOG(std::string(logTag), "unable to put back [" + target + "], it stays at [" + aside + "] :",
           FromErrno("rename", aside, errno));
    }
    return {{}, err};
  }
  return {std::move(aside), {}};
}

// Undoes a moveIn: the new copy goes back to `from` (a folder cannot be
// renamed over another), the previous one back to `target`.
void undoMoveIn(const std::string& from, const std::string& target, const std::string& aside,
                std::string_view logTag, const RenameFunc& rename) {
  if (rename(target.c_str(), from.c_str()) != 0) {
    QLOG(std::string(logTag), "unable to take back [" + target + "] :", FromErrno("rename", target, errno));
    return;  // the previous copy stays aside rather than over the new one
  }
  if (!aside.empty() && rename(aside.c_str(), target.c_str()) != 0) {
    QLOG(std::string(logTag), "unable to put back [" + target + "], it stays at [" + aside + "] :",
         FromErrno("rename", aside, errno));
  }
}

void dropAside(const std::string& aside, std::string_view logTag) {
  if (aside.empty()) return;
  // The new copy is in place; a leftover of the old one is no reason to
  // fail what has been done.
  if (auto err = fs::RemoveAll(aside)) QLOG(std::string(logTag), "unable to remove the previous copy :", err);
}

RenameFunc orDefault(const RenameFunc& f) {
  return f ? f : [](const char* a, const char* b) { return ::rename(a, b); };
}

}  // namespace

Error ReplacePath(const std::string& from, const std::string& target, std::string_view logTag,
                  const RenameFunc& renameFunc) {
  auto [aside, err] = moveIn(from, target, logTag, orDefault(renameFunc));
  if (err) return err;
  dropAside(aside, logTag);
  return {};
}

std::vector<std::string> WindowModulePlaces(const std::string& program) {
  const auto slash = program.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : program.substr(0, slash);
  const std::string name(kWindowModuleName);
  return {dir + "/" + name, dir + "/" + QOR_WINDOW_MODULE_DIR + "/" + name};
}

std::string extensionOf(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    const char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(name.substr(i - 1));
  }
  return {};
}

Result<std::string> findNewApp(const std::string& unpacked, const std::string& appName) {
  const std::string want = extensionOf(appName);
  auto [names, err] = readDirSorted(unpacked);
  if (err) return {{}, Error::Wrap("unable to read directory: ", err)};
  for (const auto& n : names) {
    if (extensionOf(n) == want) return {fs::Join({unpacked, n}), {}};
  }
  return {{}, Error::New("unable to find new app")};
}

std::string programPath(const std::string& appPath) {
  constexpr std::string_view kBundle = ".app";
  if (appPath.size() > kBundle.size() && appPath.ends_with(kBundle)) {
    std::string base = fs::Base(appPath);
    if (base.ends_with(kBundle)) base.resize(base.size() - kBundle.size());
    return fs::Join({appPath, "Contents", "MacOS", base});
  }
  return appPath;
}

Error startApp(const std::string& program, const std::string& workdir) {
  std::vector<std::string> args = platform::ProcessArguments();
  if (args.empty()) args.push_back(program);
  // Not waited for: this process ends right after the hand-over, and the
  // new application carries on alone.
  auto [pid, err] = platform::Spawn(program, args, platform::SpawnOptions{workdir});
  (void)pid;  // the new application is nobody's child to reap once this process has ended
  return err;
}

Error Apply(const std::string& unpacked, const AppPlace& place, const Options& options) {
  auto start = options.start ? options.start : startApp;
  const RenameFunc rename = orDefault(options.rename);

  auto [newApp, findErr] = findNewApp(unpacked, place.appName);
  if (findErr) return Error::Wrap("[selfupdate][find] ", findErr);

  // The name must designate an entry of the folder, never the folder itself.
  const std::string& name = place.appName;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Error::Wrap("[selfupdate][remove] ", Error::New("invalid application name [" + name + "]"));
  }
  const std::string current = fs::Join({place.execPath, name});
  const std::string program = programPath(current);

  // The program refuses a window module of another build: a release that
  // brings its own replaces the one that the program would load, or the new
  // program would start without its window.
  std::string newModule = fs::Join({unpacked, std::string(kWindowModuleName)});
  struct stat st{};
  if (::lstat(newModule.c_str(), &st) != 0) {
    if (errno != ENOENT) return Error::Wrap("[selfupdate][find] ", FromErrno("stat", newModule, errno));
    newModule.clear();
  } else if (!S_ISREG(st.st_mode) || st.st_size == 0) {
    return Error::Wrap("[selfupdate][find] ",
                       Error::New("the window module [" + newModule + "] is not a regular file"));
  }
  std::string moduleTarget;
  if (!newModule.empty()) {
    const auto places = WindowModulePlaces(program);
    moduleTarget = places.front();
    for (const auto& p : places) {
      if (::lstat(p.c_str(), &st) == 0) {
        moduleTarget = p;
        break;
      }
    }
  }

  auto [appAside, appErr] = moveIn(newApp, current, "[selfupdate]", rename);
  if (appErr) return Error::Wrap(appErr.Is(ErrMoveAside) ? "[selfupdate][remove] " : "[selfupdate][copy] ", appErr);
  if (!newModule.empty()) {
    // Program and module go together: a module that cannot be put in place
    // takes the new program back out, and the running pair stays whole.
    if (auto err = ReplacePath(newModule, moduleTarget, "[selfupdate]", rename)) {
      undoMoveIn(newApp, current, appAside, "[selfupdate]", rename);
      return Error::Wrap(err.Is(ErrMoveAside) ? "[selfupdate][remove] " : "[selfupdate][copy] ", err);
    }
  }
  dropAside(appAside, "[selfupdate]");

  if (auto err = start(program, place.execPath)) return Error::Wrap("[selfupdate][start] ", err);
  return {};
}

Error Apply(const std::string& unpacked, const config::Config& cfg, const Options& options) {
  // The updater never hands an installed program its own release; should one
  // arrive anyway, the installer's files stay whole rather than replaced
  // behind the package manager's back.
  if (cfg.IsManagedInstall()) {
    return Error::Wrap("[selfupdate][remove] ",
                       Error::New("installed from a package: left to the package manager"));
  }
  return Apply(unpacked, AppPlace{cfg.GetExecPath(), cfg.GetAppName()}, options);
}

}  // namespace qor::self_update
