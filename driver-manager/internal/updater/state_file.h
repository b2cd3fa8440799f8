#pragma once

// The updater's record of what is installed: the text of its state files
// (EncodeUpdaterState, DecodeUpdaterState) and the two files themselves
// (StateFiles): the main one, and the hand-over one that an application
// about to replace itself leaves for the next to merge. A file that cannot
// be read is kept aside under a name of its own rather than overwritten.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "driver-manager/pkg/qor-client/records.h"
#include "libs/base/error.h"

namespace qor::updater {

// An installed release as the state files record it.
struct Release {
  std::string ComponentName;   // "component_name"
  std::string ComponentPath;   // "component_path"
  qor_client::UUID ReleaseId;  // "release_id"
  std::string ReleaseVersion;  // "release_version"

  friend bool operator==(const Release&, const Release&) = default;
};

// The content of both state files: one release per component id. The map's
// order (by id bytes) is the order of the canonical id texts.
struct UpdaterState {
  std::map<qor_client::UUID, Release> Releases;

  // Records a remote release under its component id, replacing the entry of
  // an older release of that component.
  void AddRemoteRelease(const qor_client::Release& r);
};

// The state file text: two-space indentation, entries sorted by id, members
// in declared order, no final line break.
std::string EncodeUpdaterState(const UpdaterState& s);
// Fails on text that is not a state of this form; a "releases" member that is
// null or absent gives no releases.
Result<UpdaterState> DecodeUpdaterState(std::string_view text);

// State files hold one small record per component; anything larger than
// this is refused unread.
inline constexpr size_t kMaxStateFileSize = 4u << 20;

// The two state files at the paths given. Not safe for concurrent use: the
// updater's pass holds them alone.
class StateFiles {
 public:
  StateFiles(std::string mainPath, std::string handOverPath);

  const std::string& MainPath() const { return main_; }
  const std::string& HandOverPath() const { return handOver_; }

  // The installed releases: the main file's, with the hand-over file's
  // merged over them. A merged hand-over file is written into the main one
  // and deleted. A file that cannot be read or decoded is moved aside (the
  // log says where and why); when the main one cannot even be moved, it is
  // left as it is and later writes skip it, until the next Read.
  std::map<qor_client::UUID, Release> Read();
  // Replaces the main file atomically; a failure is logged.
  void Write(const std::map<qor_client::UUID, Release>& releases);
  // Replaces the hand-over file atomically.
  Error WriteHandOver(const std::map<qor_client::UUID, Release>& releases);
  // Removes the hand-over file; a failure other than its absence is logged.
  void DeleteHandOver();

 private:
  std::string main_;
  std::string handOver_;
  // The main file of this pass could not be read nor moved aside: it is
  // left as it is rather than overwritten.
  bool mainKept_ = false;
};

}  // namespace qor::updater
