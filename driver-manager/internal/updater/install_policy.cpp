// The install policy of component releases (see install_policy.h).

#include "driver-manager/internal/updater/install_policy.h"

#include <sys/stat.h>

#include "driver-manager/internal/self-update/self_update.h"
#include "libs/base/fs.h"
#include "libs/platform/platform.h"

namespace qor::updater {

namespace {

bool strictlyInside(const std::string& root, const std::string& path) {
  return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

}  // namespace

const Error ErrForeignFolder = Error::New("the folder belongs to another component");
const Error ErrNoEngineFile = Error::New("the engine release holds no engine file");
const Error ErrInvalidComponentPath = Error::New("the component would lie outside the components folder");

Result<std::string> TargetFolder(config::Config& cfg, const qor_client::Release& r,
                                 const std::map<qor_client::UUID, Release>& components) {
  const std::string& path = r.ComponentPath;
  std::string target = cfg.GetLibPath(path);
  if (path == "fsv" || path == "qorproc") return {std::move(target), {}};
  const std::string refused = "invalid component path [" + path + "] : ";
  const std::string libRoot = fs::Join({cfg.GetBasePath(), "lib"});
  if (!strictlyInside(libRoot, target)) return {{}, Error::Wrap(refused, ErrInvalidComponentPath)};

  std::vector<std::string> others = {cfg.GetLibPath("qorproc"), cfg.GetLibPath("fsv")};
  for (const auto& [id, other] : components) {
    if (id != r.ComponentId) others.push_back(cfg.GetLibPath(other.ComponentPath));
  }
  for (const auto& other : others) {
    // A folder that holds all of "lib" (a configured folder, or a recorded
    // path that is no component folder) would forbid every component.
    if (other == libRoot || strictlyInside(other, libRoot)) continue;
    if (other == target || strictlyInside(other, target) || strictlyInside(target, other)) {
      return {{}, Error::Wrap(refused, ErrForeignFolder)};
    }
  }
  return {std::move(target), {}};
}

// An engine release replaces the engine: one without the file that the
// supervisor loads would leave the workstation without any.
Error CheckEngineRelease(config::Config& cfg, const std::string& folder,
                         const std::vector<unzip::WrittenFile>& written) {
  const std::string name = cfg.GetSectionKey("qorproc", "mode").MustString("lib") == "ipc"
                               ? std::string("qorproc")
                               : platform::EngineLibraryName(platform::Current());
  bool link = true;
  for (const auto& f : written) {
    if (f.name == name) link = f.symlink;  // a later entry of the name replaced the earlier one
  }
  struct stat st{};
  const std::string path = fs::Join({folder, name});
  if (link || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    return Error::WrapText("invalid engine release : no engine file [" + name + "] of its own", ErrNoEngineFile);
  }
  return {};
}

Error InstallFolder(const std::string& unpacked, const std::string& target) {
  // A parent that cannot be made shows as the move's own error.
  (void)fs::MkdirAll(fs::Dir(target), 0700);  // failure shows as the move's error
  return self_update::ReplacePath(unpacked, target, "[Updater]");
}

}  // namespace qor::updater
