#pragma once

// What the updater asks of the remote service: the list of releases, the
// report of what is installed and the download of an archive. The remote
// client implements it; the manager wires the two, so that the updater
// knows nothing of the remote client.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "driver-manager/pkg/qor-client/records.h"
#include "libs/base/error.h"

namespace qor::updater {

class ReleaseSource {
 public:
  virtual ~ReleaseSource() = default;
  virtual Result<std::vector<qor_client::Release>> GetLatestReleases(const qor_client::RemoteState&) = 0;
  virtual Error PostInstalledReleases(const qor_client::RemoteState&) = 0;
  // `sink` receives the archive piece by piece, and empty pieces while the
  // transfer waits for data; returning false stops the transfer.
  virtual Error GetReleaseContentThroughMTLS(const std::string& releaseId,
                                             const std::function<bool(const char*, size_t)>& sink) = 0;
};

}  // namespace qor::updater
