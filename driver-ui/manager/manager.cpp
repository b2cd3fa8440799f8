#include "driver-ui/manager/manager.h"

#include <sys/stat.h>

#include <cerrno>

#include "driver-manager/internal/api/api/api.h"
#include "libs/base/fs.h"
#include "libs/base/log.h"

namespace qor::ui_manager {

Result<std::shared_ptr<config::Config>> New(bool forceCurrentPath, std::string_view /*deviceType*/,
                                            std::string_view appId, std::string_view configFilename,
                                            std::string_view version, std::string_view embeddedConfig) {
  std::string userAgent = "qor-driver-ui/" + std::string(version);
  auto [cfg, err] = config::Config::NewAutoConfigForOS(forceCurrentPath, std::string(appId),
                                                       std::string(configFilename), std::move(userAgent));
  if (err) return {nullptr, Error::Wrap("[UI][Manager][Config] init error : ", err)};
  return Prepare(std::move(cfg), embeddedConfig);
}

Result<std::shared_ptr<config::Config>> Prepare(std::shared_ptr<config::Config> cfg,
                                                std::string_view embeddedConfig) {
  const std::string& basePath = cfg->GetBasePath();
  if (!basePath.empty()) {
    struct stat st{};
    if (::stat(basePath.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        QFATAL("[UI][Manager][Config] Unable to check BasePath : ", FromErrno("stat", basePath, errno));
      }
      QLOG("[UI][Manager][Config] BasePath does not exists : ", basePath);
      // The identity, the engine and its socket live under it: the user's
      // alone.
      if (fs::MkdirAll(basePath, 0700)) QFATAL("[UI][Manager][Config] Unable to create BasePath : ", basePath);
    }
  }

  const std::string path = fs::Join({basePath, cfg->GetFilename()});
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      QFATAL("[UI][Manager][Config] Unable to write default config file : ", FromErrno("stat", path, errno));
    }
    QLOG("[UI][Manager][Config] Config file does not exists, creating default one at : ", basePath);
    // Created from scratch, never over a file that appeared meanwhile.
    if (auto err = fs::WriteFileAtomic(path, embeddedConfig, 0600, /*no_replace=*/true)) {
      QFATAL("[UI][Manager][Config] Unable to write default config file : ", err);
    }
  }

  if (auto err = cfg->Load()) return {nullptr, Error::Wrap("[UI][Manager][Config] Config loading error : ", err)};
  if (auto err = CheckSettings(*cfg)) return {nullptr, err};
  return {std::move(cfg), {}};
}

Error CheckSettings(config::Config& cfg) {
  std::string listen = cfg.GetSectionKey("api", "listen").String();
  if (listen.empty()) listen = api::kDefaultListen;
  if (auto [address, err] = api::ParseListenAddress(listen); err) {
    return Error::Wrap("[UI][Manager][Config] Invalid setting [api] listen : ", err);
  }
  return {};
}

}  // namespace qor::ui_manager
