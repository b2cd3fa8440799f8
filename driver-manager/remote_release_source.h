#pragma once

#include <functional>
#include <string>
#include <vector>

#include "driver-manager/internal/remote/remote_client.h"
#include "driver-manager/internal/updater/release_source.h"

namespace qor::manager {

// The updater reaches the remote service only through the remote client's
// three release calls; the manager, which owns both, wires them here, so
// that the updater itself knows nothing of the remote client.
class RemoteReleaseSource final : public updater::ReleaseSource {
 public:
  explicit RemoteReleaseSource(remote::RemoteClient& rc) : rc_(rc) {}
  Result<std::vector<qor_client::Release>> GetLatestReleases(const qor_client::RemoteState& s) override {
    return rc_.GetLatestReleases(s);
  }
  Error PostInstalledReleases(const qor_client::RemoteState& s) override { return rc_.PostInstalledReleases(s); }
  Error GetReleaseContentThroughMTLS(const std::string& releaseId,
                                     const std::function<bool(const char*, size_t)>& sink) override {
    return rc_.GetReleaseContentThroughMTLS(releaseId, sink);
  }

 private:
  remote::RemoteClient& rc_;
};

}  // namespace qor::manager
