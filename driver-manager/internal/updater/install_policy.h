#pragma once

// Where a component release may be installed and what it must hold: its
// folder lies inside the components' folder and is nobody else's, an engine
// release brings an engine file of its own, and the folder moves in whole,
// the previous release coming back if that fails.

#include <map>
#include <string>
#include <vector>

#include "driver-manager/internal/updater/state_file.h"
#include "driver-manager/pkg/config/config.h"
#include "driver-manager/pkg/qor-client/records.h"
#include "driver-manager/pkg/unzip/unzip.h"
#include "libs/base/error.h"

namespace qor::updater {

// The cause kept in the error of a component path that names the folder of
// another component, or a folder inside or around one.
extern const Error ErrForeignFolder;
// The cause kept in the error of an engine release without a regular engine
// file of its own (the library, or the executable in the "ipc" mode).
extern const Error ErrNoEngineFile;
// The cause kept in the error of a component path that would place the
// component outside the components' folder.
extern const Error ErrInvalidComponentPath;

// The folder that release `r` installs to. A component's folder lies
// strictly inside the components' folder "lib", however its path is
// spelled, and is nobody else's: neither the engine's nor the other
// configured folder, nor the folder of another component of `components`
// (the releases installed so far, by component id), nor inside or around
// one of them. "qorproc" and "fsv" themselves go to their configured
// folders.
Result<std::string> TargetFolder(config::Config& cfg, const qor_client::Release& r,
                                 const std::map<qor_client::UUID, Release>& components);

// Fails unless the engine release unpacked in `folder` (`written`, as
// unzip listed it) holds the engine file of the configured mode, a
// non-empty regular file that no symbolic link replaced.
Error CheckEngineRelease(config::Config& cfg, const std::string& folder,
                         const std::vector<unzip::WrittenFile>& written);

// Moves the unpacked folder to `target`, making its parent first; the
// previous release stays until the new one is in, and comes back if that
// move fails.
Error InstallFolder(const std::string& unpacked, const std::string& target);

}  // namespace qor::updater
