#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/ini/ini.h"
#include "libs/platform/platform.h"

// The one configuration object of the application: the base folder (where the
// configuration file, identity files, updater state and component folders
// live), the folder holding the running application, and the INI document.
//
// Keys are read where they are used, each reader with its own default:
//   cfg->GetSectionKey("api", "listen").MustString(":8042");
// A missing or invalid value never fails; the default is returned and, from
// then on, held by the in-memory document (the file is never rewritten).
//
// Until Load succeeds the document is empty, so lookups still work and every
// reader gets its default.
//
// In tests, make a Config from an INI text like this:
//   qor::testing::TempDir tmp;
//   qor::fs::WriteFileAtomic(tmp.Sub("driver.ini"), "[api]\nlisten=:0\n", 0600);
//   auto [cfg, err] = qor::config::Config::NewManualConfig(tmp.path(), "app", tmp.path(), "driver.ini", "ua");
//   err = cfg->Load();
// (the application folder must be writable: the write test creates and removes "test.test" there).
namespace qor::config {

// Where the running application lies, from its executable's absolute path.
// On macOS an executable at <folder>/X.app/Contents/MacOS/X is the bundle
// X.app in <folder>; elsewhere the application is the executable itself.
struct AppLocation {
  std::string name;    // "X.app" for a bundle
  std::string folder;  // the folder holding it
};
AppLocation LocateApp(platform::Os os, std::string_view execPath);

// The file that the install rules put beside an installed program, as a path
// relative to the program's folder. Its presence means that the program's
// files belong to whoever installed them (a package manager, as a rule):
// nothing of the application may replace them.
std::string_view InstallMarker();

class Config {
 public:
  // Base folder from the platform's rule for `appName` (empty with
  // `forceCurrentPath`: paths then resolve against the working folder),
  // application folder and name from the running executable. An installed
  // program (InstallMarker beside it) skips the write test: its folder is
  // the installer's and is expected to be read-only for the user.
  static Result<std::shared_ptr<Config>> NewAutoConfigForOS(bool forceCurrentPath, std::string appName,
                                                           std::string configFilename, std::string userAgent);
  // Same, with the platform, environment and executable path given.
  static Result<std::shared_ptr<Config>> NewAutoConfigFor(platform::Os os, const platform::GetEnv& env,
                                                         Result<std::string> execPath, bool forceCurrentPath,
                                                         std::string appName, std::string configFilename,
                                                         std::string userAgent);
  // Every place given. Fails when the configuration name is not a bare file
  // name or when `appPath` is not writable.
  static Result<std::shared_ptr<Config>> NewManualConfig(std::string basePath, std::string appName,
                                                        std::string appPath, std::string configFilename,
                                                        std::string userAgent);

  // Reads the configuration file (base folder joined with the file name).
  // The INI reader's error comes back unchanged.
  Error Load();

  bool IsLoaded() const;
  const std::string& GetBasePath() const { return basePath_; }
  const std::string& GetAppName() const { return execName_; }
  const std::string& GetExecPath() const { return execPath_; }
  std::string GetCurrentAppPath() const;
  const std::string& GetFilename() const { return configFilename_; }
  const std::string& GetUserAgent() const { return userAgent_; }
  bool IsExecPathWritable() const { return execPathWritable_; }
  // The program runs from an installation that it must not change.
  bool IsManagedInstall() const { return managedInstall_; }

  // The section, created empty when missing. Never fails.
  ini::Section& GetSection(std::string_view section);
  // Section(section).Key(key). Never fails.
  ini::Key& GetSectionKey(std::string_view section, std::string_view key);

  // Folder of a component: "qorproc" and "fsv" come from "qorproclib" /
  // "fsvlib" of section "repertoires" (default lib/<name>), relative values
  // placed under the base folder; any other name is <base>/lib/<name>.
  std::string GetLibPath(std::string_view name);
  // <travail>/<name>, "travail" of section "repertoires" (default "travail"),
  // placed under the base folder unless absolute.
  std::string GetWorkFolder(std::string_view name);

  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

 private:
  Config() = default;
  static Result<std::shared_ptr<Config>> newConfig(std::string basePath, std::string appName, std::string appPath,
                                                   std::string configFilename, std::string userAgent,
                                                   bool managedInstall);
  std::shared_ptr<ini::File> file() const;

  mutable std::mutex mu_;  // guards file_, retired_ and loaded_
  std::shared_ptr<ini::File> file_;
  // Documents replaced by Load, kept so that sections and keys handed out
  // earlier stay valid.
  std::vector<std::shared_ptr<ini::File>> retired_;
  std::string basePath_;
  std::string configFilename_;
  std::string userAgent_;
  bool loaded_ = false;
  std::string execName_;
  std::string execPath_;
  bool execPathWritable_ = false;
  bool managedInstall_ = false;
};

}  // namespace qor::config
