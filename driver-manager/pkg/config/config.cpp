#include "driver-manager/pkg/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "libs/base/fs.h"

namespace qor::config {

namespace {

std::vector<std::string> SplitSlash(std::string_view p) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t i = p.find('/', start);
    if (i == std::string_view::npos) {
      parts.emplace_back(p.substr(start));
      return parts;
    }
    parts.emplace_back(p.substr(start, i - start));
    start = i + 1;
  }
}

// Creates or truncates <dir>/test.test with "TEST", then removes it.
Error WriteTest(const std::string& dir) {
  const std::string path = fs::Join({dir, "test.test"});
  // O_NOFOLLOW: a link planted under that name must not make us truncate
  // whatever it points to.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return FromErrno("open", path, errno);
  static constexpr std::string_view kData = "TEST";
  ssize_t n;
  do {
    n = ::write(fd, kData.data(), kData.size());
  } while (n < 0 && errno == EINTR);
  int werr = n < 0 ? errno : 0;
  if (::close(fd) != 0 && werr == 0) werr = errno;
  if (werr == 0 && n != static_cast<ssize_t>(kData.size())) werr = EIO;
  (void)::unlink(path.c_str());  // a failed removal changes nothing for us
  if (werr != 0) return FromErrno("write", path, werr);
  return {};
}

// Only a regular file counts: a folder or anything else under that name is
// no statement of the install rules.
bool HasInstallMarker(std::string_view programFolder) {
  const std::string path = fs::Join({programFolder, InstallMarker()});
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsBareFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::string_view InstallMarker() { return QOR_INSTALL_MARKER; }

AppLocation LocateApp(platform::Os os, std::string_view execPath) {
  const std::string base = fs::Base(execPath);
  AppLocation loc{base, fs::Dir(execPath)};
  if (os != platform::Os::MacOS) return loc;

  const std::vector<std::string> parts = SplitSlash(execPath);
  if (parts.size() < 4) return loc;
  loc.name = base + ".app";
  const size_t n = parts.size();
  std::vector<std::string> last4(parts.end() - 4, parts.end());
  if (fs::Join(last4) == fs::Join({loc.name, "Contents", "MacOS", base})) {
    std::vector<std::string> before(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(n - 4));
    loc.folder = "/" + fs::Join(before);
  }
  return loc;
}

Result<std::shared_ptr<Config>> Config::NewAutoConfigForOS(bool forceCurrentPath, std::string appName,
                                                           std::string configFilename, std::string userAgent) {
  return NewAutoConfigFor(platform::Current(), platform::ProcessEnv(), platform::ExecutablePath(), forceCurrentPath,
                          std::move(appName), std::move(configFilename), std::move(userAgent));
}

Result<std::shared_ptr<Config>> Config::NewAutoConfigFor(platform::Os os, const platform::GetEnv& env,
                                                         Result<std::string> execPath, bool forceCurrentPath,
                                                         std::string appName, std::string configFilename,
                                                         std::string userAgent) {
  std::string basePath;
  if (!forceCurrentPath) basePath = platform::DefaultBasePath(os, appName, env);

  if (execPath.err) return {nullptr, Error::Wrap("unable to get executable path: ", execPath.err)};
  std::string exe = std::move(execPath.value());
  if (exe.empty()) {
    return {nullptr, Error::Wrap("unable to get executable path: ", Error::New("cannot find executable path"))};
  }
  if (!fs::IsAbs(exe)) {
    if (exe.rfind("./", 0) == 0) exe = exe.substr(2);
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) {
      return {nullptr, Error::Wrap("unable to get executable path: ", FromErrno("getwd", "", errno))};
    }
    exe = fs::Join({cwd, exe});
  }

  const bool managed = HasInstallMarker(fs::Dir(exe));
  AppLocation loc = LocateApp(os, exe);
  return newConfig(std::move(basePath), std::move(loc.name), std::move(loc.folder), std::move(configFilename),
                   std::move(userAgent), managed);
}

Result<std::shared_ptr<Config>> Config::NewManualConfig(std::string basePath, std::string appName,
                                                        std::string appPath, std::string configFilename,
                                                        std::string userAgent) {
  return newConfig(std::move(basePath), std::move(appName), std::move(appPath), std::move(configFilename),
                   std::move(userAgent), false);
}

Result<std::shared_ptr<Config>> Config::newConfig(std::string basePath, std::string appName, std::string appPath,
                                                  std::string configFilename, std::string userAgent,
                                                  bool managedInstall) {
  if (!IsBareFileName(configFilename)) {
    return {nullptr, Error::New("config configFilename must not have any path attached")};
  }
  std::shared_ptr<Config> c(new Config());
  c->file_ = ini::Empty();
  c->basePath_ = std::move(basePath);
  c->configFilename_ = std::move(configFilename);
  c->userAgent_ = std::move(userAgent);
  c->execName_ = std::move(appName);
  c->execPath_ = std::move(appPath);
  c->managedInstall_ = managedInstall;
  // The write test is there for the self-update, which replaces the
  // application in its folder; an installed program leaves that to its
  // installer, and its folder (/usr/bin) is not the user's to write.
  if (managedInstall) return {std::move(c), {}};

  if (auto err = WriteTest(c->execPath_)) {
    return {nullptr, Error::Wrap("unable to write in executable path: ", err)};
  }
  c->execPathWritable_ = true;
  return {std::move(c), {}};
}

Error Config::Load() {
  auto [f, err] = ini::LoadSources(ini::LoadOptions{}, fs::Join({basePath_, configFilename_}));
  std::lock_guard lock(mu_);
  retired_.push_back(std::move(file_));
  // A failed load leaves an empty document rather than none, so that readers
  // keep getting their defaults.
  file_ = err ? ini::Empty() : std::move(f);
  loaded_ = !err;
  return err;
}

bool Config::IsLoaded() const {
  std::lock_guard lock(mu_);
  return loaded_;
}

std::shared_ptr<ini::File> Config::file() const {
  std::lock_guard lock(mu_);
  return file_;
}

std::string Config::GetCurrentAppPath() const { return fs::Join({execPath_, execName_}); }

ini::Section& Config::GetSection(std::string_view section) { return file()->Section(section); }

ini::Key& Config::GetSectionKey(std::string_view section, std::string_view key) {
  return file()->Section(section).Key(key);
}

std::string Config::GetLibPath(std::string_view name) {
  if (name == "qorproc" || name == "fsv") {
    std::string keyName = std::string(name) + "lib";
    std::string value = GetSectionKey("repertoires", keyName).MustString(fs::Join({"lib", name}));
    if (!basePath_.empty() && !fs::IsAbs(value)) return fs::Join({basePath_, value});
    return value;
  }
  return fs::Join({basePath_, "lib", name});
}

std::string Config::GetWorkFolder(std::string_view name) {
  std::string work = GetSectionKey("repertoires", "travail").MustString("travail");
  std::string result = fs::Join({work, name});
  if (basePath_.empty() || fs::IsAbs(result)) return result;
  return fs::Join({basePath_, result});
}

}  // namespace qor::config
