// The updater's state files: their JSON form, and reading, writing and
// keeping aside the two files (see state_file.h).

#include "driver-manager/internal/updater/state_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "libs/base/fs.h"
#include "libs/base/log.h"

namespace qor::updater {

namespace {
using qor_client::UUID;
using Releases = std::map<UUID, Release>;
}  // namespace

void UpdaterState::AddRemoteRelease(const qor_client::Release& r) {
  Releases[r.ComponentId] = Release{r.ComponentName, r.ComponentPath, r.ReleaseId, r.ReleaseVersion};
}

std::string EncodeUpdaterState(const UpdaterState& s) {
  nlohmann::ordered_json releases = nlohmann::ordered_json::object();
  for (const auto& [id, r] : s.Releases) {
    nlohmann::ordered_json rec;
    rec["component_name"] = r.ComponentName;
    rec["component_path"] = r.ComponentPath;
    rec["release_id"] = r.ReleaseId.String();
    rec["release_version"] = r.ReleaseVersion;
    releases[id.String()] = std::move(rec);
  }
  nlohmann::ordered_json doc;
  doc["releases"] = std::move(releases);
  // Texts come from decoded JSON, so they are valid UTF-8; replacing keeps a
  // bad byte from ever throwing here.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<UpdaterState> DecodeUpdaterState(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return {{}, Error::New("invalid updater state: not JSON")};
  UpdaterState out;
  if (doc.is_null()) return {out, {}};
  if (!doc.is_object()) return {{}, Error::New("invalid updater state: not an object")};
  auto it = doc.find("releases");
  if (it == doc.end() || it->is_null()) return {out, {}};
  if (!it->is_object()) return {{}, Error::New("invalid updater state: releases is not an object")};
  auto text_of = [](const nlohmann::json& rec, const char* key, std::string& dst) -> bool {
    auto f = rec.find(key);
    if (f == rec.end() || f->is_null()) return true;
    if (!f->is_string()) return false;
    dst = f->get<std::string>();
    return true;
  };
  for (const auto& [key, rec] : it->items()) {
    auto [id, idErr] = UUID::Parse(key);
    if (idErr) return {{}, Error::Wrap("invalid updater state: component id: ", idErr)};
    Release r;
    if (!rec.is_null()) {
      if (!rec.is_object()) return {{}, Error::New("invalid updater state: release of " + key + " is not an object")};
      std::string releaseId;
      if (!text_of(rec, "component_name", r.ComponentName) || !text_of(rec, "component_path", r.ComponentPath) ||
          !text_of(rec, "release_id", releaseId) || !text_of(rec, "release_version", r.ReleaseVersion)) {
        return {{}, Error::New("invalid updater state: release of " + key + " has a member of the wrong type")};
      }
      if (!releaseId.empty()) {
        auto [rid, ridErr] = UUID::Parse(releaseId);
        if (ridErr) return {{}, Error::Wrap("invalid updater state: release id: ", ridErr)};
        r.ReleaseId = rid;
      }
    }
    out.Releases[id] = std::move(r);
  }
  return {std::move(out), {}};
}

namespace {

// A state file that exists but cannot be read or decoded is moved out of
// the way under a name of its own, so that the next write does not destroy
// what may still be worth a look; the log says why. False when it could not
// be moved: it must then not be overwritten either.
bool keepAside(const std::string& path, const Error& why) {
  auto [aside, err] = fs::KeepUnreadable(path);
  if (err) {
    QLOG("[Updater] state file [" + path + "] cannot be read and is left in place, unchanged :", why, "/", err);
    return false;
  }
  QLOG("[Updater] state file [" + path + "] cannot be read, kept as [" + aside + "] :", why);
  return true;
}

// The content of a state file; no value when there is no file.
Result<std::optional<UpdaterState>> loadStateFile(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {std::nullopt, {}};
  auto [text, err] = fs::ReadFile(path, kMaxStateFileSize);
  if (err) return {std::nullopt, err};
  auto [s, decodeErr] = DecodeUpdaterState(text);
  if (decodeErr) return {std::nullopt, decodeErr};
  return {std::move(s), {}};
}

}  // namespace

StateFiles::StateFiles(std::string mainPath, std::string handOverPath)
    : main_(std::move(mainPath)), handOver_(std::move(handOverPath)) {}

Releases StateFiles::Read() {
  Releases releases;
  mainKept_ = false;
  if (auto [s, err] = loadStateFile(main_); err) {
    mainKept_ = !keepAside(main_, err);
  } else if (s) {
    releases = std::move(s->Releases);
  }

  auto [ext, extErr] = loadStateFile(handOver_);
  if (!extErr && !ext) return releases;
  if (extErr) {
    // Moved aside rather than deleted: out of the way all the same. When
    // even that fails the log says so, and the next start tries again.
    keepAside(handOver_, extErr);
  } else {
    for (auto& [id, r] : ext->Releases) releases[id] = std::move(r);
  }
  Write(releases);
  if (!extErr) DeleteHandOver();
  return releases;
}

void StateFiles::Write(const Releases& releases) {
  if (mainKept_) {
    QLOG("[Updater] state file [" + main_ + "] not written: it could not be read nor kept aside");
    return;
  }
  if (auto err = fs::WriteFileAtomic(main_, EncodeUpdaterState(UpdaterState{releases}), 0600)) {
    QLOG("[Updater] unable to write the state file :", err);
  }
}

Error StateFiles::WriteHandOver(const Releases& releases) {
  if (auto err = fs::WriteFileAtomic(handOver_, EncodeUpdaterState(UpdaterState{releases}), 0600)) {
    return Error::Wrap("unable to write the hand-over state file : ", err);
  }
  return {};
}

void StateFiles::DeleteHandOver() {
  if (::unlink(handOver_.c_str()) != 0 && errno != ENOENT) {
    // Left in place, the record would make the next start believe that a
    // release it does not run is installed.
    QLOG("[Updater] unable to delete the hand-over state file :", FromErrno("unlink", handOver_, errno));
  }
}

}  // namespace qor::updater
