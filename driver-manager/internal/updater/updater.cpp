#include "driver-manager/internal/updater/updater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "driver-manager/internal/self-update/self_update.h"
#include "driver-manager/pkg/unzip/unzip.h"
#include "libs/base/encoding.h"
#include "libs/base/backoff.h"
#include "libs/base/fs.h"
#include "libs/base/log.h"

namespace qor::updater {

namespace {

using qor_client::UUID;
using Releases = std::map<UUID, Release>;

constexpr std::string_view kUiComponent = "__ui__";

// Returned by handleComponentUpdate once the process has been asked to end:
// nothing of the pass may run after it.
const Error kExited = Error::New("process exit after the ui update");

std::string lowerNoDash(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '-') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

class EvpDigest final : public Digest {
 public:
  explicit EvpDigest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ && EVP_DigestInit_ex(ctx_, md, nullptr) != 1) {
      EVP_MD_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  ~EvpDigest() override { EVP_MD_CTX_free(ctx_); }
  bool ok() const { return ctx_ != nullptr; }
  void Update(const char* data, size_t n) override { EVP_DigestUpdate(ctx_, data, n); }
  std::string HexFinal() override {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, md, &len) != 1) return {};
    return encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
  }

 private:
  EVP_MD_CTX* ctx_;
};


bool strictlyInside(const std::string& root, const std::string& path) {
  return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// Closes the file descriptor and removes the archive however the download ends.
class ArchiveFile {
 public:
  explicit ArchiveFile(std::string path) : path_(std::move(path)) {}
  ~ArchiveFile() {
    if (fd_ >= 0) ::close(fd_);
    if (auto err = fs::RemoveAll(path_)) QLOG("[Updater] unable to remove the archive :", err);
  }
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  Error Create() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd_ < 0 ? FromErrno("open", path_, errno) : Error();
  }
  Error Write(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return FromErrno("write", path_, errno);
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  }
  Error Close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc != 0 ? FromErrno("close", path_, errno) : Error();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace

const Error ErrStopped = Error::New("the update was stopped");
const Error ErrLeftToPackageManager = Error::New("left to the package manager");
const Error ErrForeignFolder = Error::New("the folder belongs to another component");
const Error ErrNoEngineFile = Error::New("the engine release holds no engine file");
const Error ErrInvalidComponentPath = Error::New("the component would lie outside the components folder");

// ---------------------------------------------------------------------------
// State records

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

Result<std::shared_ptr<Digest>> Digest::New(std::string_view method) {
  if (method.empty()) return {nullptr, Error::New("the release hash method is empty")};
  const std::string name = lowerNoDash(method);
  const EVP_MD* md = nullptr;
  if (name == "sha256") {
    md = EVP_sha256();
  } else if (name == "sha512") {
    md = EVP_sha512();
  } else {
    return {nullptr, Error::New("unsupported release hash method [" + std::string(method) + "]")};
  }
  auto d = std::make_shared<EvpDigest>(md);
  if (!d->ok()) return {nullptr, Error::New("unable to set up the release hash [" + std::string(method) + "]")};
  return {d, {}};
}

// ---------------------------------------------------------------------------
// Updater

Updater::Updater(std::shared_ptr<config::Config> config, state::State& state,
                 std::shared_ptr<events::ManagerEventHandlerInterface> h, std::shared_ptr<ReleaseSource> rc,
                 Options options)
    : config(std::move(config)),
      state(state),
      rc(std::move(rc)),
      h(std::move(h)),
      options_(std::move(options)),
      backoff_(options_.retry) {
  if (!options_.apply) {
    options_.apply = [](const std::string& unpacked, config::Config& cfg) { return self_update::Apply(unpacked, cfg); };
  }
  if (!options_.exit) {
    options_.exit = [](int status) {
      std::fflush(nullptr);
      std::_Exit(status);
    };
  }
  subscriber.Events = events::NewEventQueue(5);
  subscriber.Subscriptions = {events::MTLS__REGISTERED, events::MTLS__RENEW_NOT_REQUIRED, events::MTLS__RENEWED};
  closing_.Events = events::NewEventQueue(1);
  closing_.Subscriptions = {events::MANAGER__CLOSE};
}

std::unique_ptr<Updater> Updater::NewUpdater(std::shared_ptr<config::Config> config, state::State& state,
                                             std::shared_ptr<events::ManagerEventHandlerInterface> h,
                                             std::shared_ptr<ReleaseSource> rc, Options options) {
  std::unique_ptr<Updater> u(new Updater(std::move(config), state, std::move(h), std::move(rc), std::move(options)));
  u->removeStaleTempFiles();
  u->h->Subscribe(u->subscriber);
  u->h->Subscribe(u->closing_);
  u->listener_ = std::jthread([p = u.get()] { p->listen(); });
  u->closeWatcher_ = std::jthread([p = u.get()] { p->watchClose(); });
  return u;
}

Updater::~Updater() {
  stop_.request_stop();
  // Closing the queues ends both tasks once the running pass has returned.
  h->Unsubscribe(subscriber);
  h->Unsubscribe(closing_);
  listener_.join();
  closeWatcher_.join();
}

// A write that a kill cut short leaves its temporary file in the base
// folder, where nothing else would ever remove it. Files of writes in
// flight (another process's) are locked or recent, and stay.
void Updater::removeStaleTempFiles() {
  const std::string base = config->GetBasePath();
  if (base.empty()) return;
  auto sweep = fs::RemoveStaleTempFiles(base, kStaleTempFileAge);
  for (const auto& path : sweep.Removed) QLOG("[Updater] removed the temporary file of an interrupted write :", path);
  for (const auto& err : sweep.Failures) QLOG("[Updater] unable to remove a stale temporary file :", err);
}

void Updater::watchClose() {
  // The program is shutting down and waits for the running pass: it must
  // end now rather than when its download does, and no pass comes after it.
  while (closing_.Events->Receive()) {
    stop_.request_stop();
    qor::MutexLock lock(retryMu_);
    closed_ = true;
    retryAt_.reset();
    if (retry_) state.SetRetry(state::RetryOf::Update, std::nullopt);
    retry_.reset();
  }
}

void Updater::runPass() {
  // Refused once shutdown has begun: a pass started now would only hold it
  // up.
  if (!state.WaitGroupAddOne()) {
    QLOG("[Updater] shutting down, no update pass");
    return;
  }
  process();
  state.WaitGroupDone();
}

void Updater::listen() {
  for (;;) {
    std::optional<std::chrono::steady_clock::time_point> at;
    {
      qor::MutexLock lock(retryMu_);
      at = retryAt_;
    }
    // The queue is read with the retry's time as limit: an event runs its
    // pass at once, the pause's end runs the retry.
    std::optional<events::ManagerEvent> e =
        at ? subscriber.Events->ReceiveFor(std::max(std::chrono::steady_clock::duration::zero(),
                                                     *at - std::chrono::steady_clock::now()))
           : subscriber.Events->Receive();
    if (!e) {
      if (subscriber.Events->Closed()) return;  // closed and drained
      if (stopping()) continue;
      bool due = false;
      {
        qor::MutexLock lock(retryMu_);
        due = retryAt_ && std::chrono::steady_clock::now() >= *retryAt_;
        if (due) retryAt_.reset();
      }
      if (due) runPass();
      continue;
    }
    if (stopping()) continue;  // drain what the closed queue still holds
    switch (e->Type) {
      case events::MTLS__REGISTERED:
      case events::MTLS__RENEW_NOT_REQUIRED:
      case events::MTLS__RENEWED:
        runPass();
        break;
      default:
        break;
    }
  }
}

void Updater::failed(const std::string& why) {
  std::string line;
  {
    qor::MutexLock lock(retryMu_);
    // A pass cut short by the shutdown is not tried again.
    if (closed_ || stopping()) return;
    const auto pause = backoff_.Next();
    retryAt_ = std::chrono::steady_clock::now() + pause;
    if (!retry_) {
      line = "[Updater] update pass failed, next pass in " + PauseText(pause) + " : " + why;
    } else if (FailureKind(retry_->Error) != FailureKind(why)) {
      line = "[Updater] update pass failed again, next pass in " + PauseText(pause) + " : " + why;
    }
    retry_ = state::Retry{why, std::chrono::system_clock::now() + pause, backoff_.Failures()};
    state.SetRetry(state::RetryOf::Update, retry_);
  }
  if (!line.empty()) QLOG(line);
}

void Updater::succeeded() { settled(""); }

void Updater::settled(const std::string& failure) {
  int failures = 0;
  {
    qor::MutexLock lock(retryMu_);
    failures = backoff_.Failures();
    backoff_.Reset();
    retryAt_.reset();
    if (!retry_) return;
    retry_.reset();
    state.SetRetry(state::RetryOf::Update, std::nullopt);
  }
  if (failure.empty()) {
    QLOG("[Updater] update pass succeeded, after " + std::to_string(failures) + " failed passes");
  } else {
    QLOG("[Updater] update pass failed, and no new pass would mend it : " + failure);
  }
}

void Updater::publish(events::ManagerEventType type, int64_t total, int64_t done, std::string message) {
  h->Publish(events::NewManagerEvent(type, events::UpdaterProgress{total, done, std::move(message)}));
}

qor_client::ComponentRelease_OS Updater::osValue() const {
  return qor_client::ComponentRelease_OS(platform::OsValue(options_.os));
}

void Updater::process() {
  qor::MutexLock lock(mtx);
  publish(events::UPDATER__START, 0, 0, "");

  if (!config->GetSectionKey("updater", "enabled").MustBool(true)) {
    state.IsUpToDate = true;
    succeeded();
    publish(events::UPDATER__END, 0, 0, "Updater disabled");
    return;
  }

  Releases installed = readUpdaterState();

  qor_client::RemoteState request;
  if (!installed.empty()) {
    std::vector<UUID> ids;
    for (const auto& [component, r] : installed) ids.push_back(r.ReleaseId);
    request.ComponentReleaseIds = std::move(ids);
  }
  request.OS = osValue();

  auto [releases, listErr] = rc->GetLatestReleases(request);
  if (listErr) {
    // An outage passes; anything else (an address that does not parse, a
    // stop) would fail the same way at once.
    const std::string why = "Unable to get last updates from remote service : " + listErr.Text();
    if (qor_client::IsTransient(listErr)) {
      failed(why);
    } else {
      settled(why);
    }
    publish(events::UPDATER__END, 0, 0, "Unable to get last updates from remote service");
    return;
  }
  if (releases.empty()) {
    state.IsUpToDate = true;
    succeeded();
    publish(events::UPDATER__END, 0, 0, "");
    return;
  }

  const auto n = static_cast<int64_t>(releases.size());
  UpdaterState updated{std::move(installed)};
  std::vector<UUID> installedNow;
  std::string firstFailure;  // the message of the first release that failed
  for (int64_t i = 0; i < n; ++i) {
    const auto& r = releases[static_cast<size_t>(i)];
    Error err = stopping() ? ErrStopped : handleComponentUpdate(r, updated.Releases);
    if (err == kExited) return;
    std::string message;
    if (err == ErrLeftToPackageManager) {
      message = "[SKIP] Component Update [" + r.ComponentName + "] : " + err.Text();
    } else if (err) {
      message = "[ERROR] Component Update [" + r.ComponentName + "] : " + err.Text();
      if (firstFailure.empty()) firstFailure = message;
    } else {
      message = "[OK] Component Update [" + r.ComponentName + "]";
      installedNow.push_back(r.ReleaseId);
      updated.AddRemoteRelease(r);
    }
    publish(events::UPDATER__PROGRESS, n, i + 1, std::move(message));
  }

  if (!installedNow.empty()) {
    if (stopping()) {
      // A report is a call of its own that could hold the shutdown; the next
      // list request names these releases all the same.
      QLOG("[Updater] stopping: the installed releases are reported at the next pass");
    } else {
      // The report names every release now installed, one per component.
      qor_client::RemoteState report;
      std::vector<UUID> ids;
      for (const auto& [component, r] : updated.Releases) ids.push_back(r.ReleaseId);
      report.ComponentReleaseIds = std::move(ids);
      report.OS = osValue();
      if (auto err = rc->PostInstalledReleases(report)) {
        // The next list request names the same releases, so the service
        // still learns them; the pass goes on.
        QLOG("[Updater] unable to report the installed releases :", err);
      }
    }
    writeUpdaterState(updated.Releases);
    if (auto err = fs::RemoveAll(config->GetWorkFolder("updater"))) {
      QLOG("[Updater] unable to empty the work folder :", err);
    }
  }

  state.IsUpToDate = true;
  if (firstFailure.empty()) {
    succeeded();
  } else {
    failed(firstFailure);
  }
  publish(firstFailure.empty() ? events::UPDATER__END : events::UPDATER__END_FAILED, n, n, "");
}

Error Updater::handleComponentUpdate(const qor_client::Release& r, const Releases& components) {
  const bool handOver =
      r.ComponentPath == kUiComponent && !config->GetSectionKey("updater", "ignore_ui").MustBool(false);
  if (handOver && config->IsManagedInstall()) {
    // The package manager owns the installed files: replacing them behind
    // its back would leave its database describing files that are gone,
    // and the next upgrade or removal would undo or break the replacement.
    // The release is not even downloaded.
    if (!packagedNoticeLogged_) {
      QLOG("[Updater] installed from a package: releases of the application itself are left to the package manager");
      packagedNoticeLogged_ = true;
    }
    return ErrLeftToPackageManager;
  }
  // The folder is settled first: a release that may not be installed is
  // not worth its download.
  std::string target;
  if (!handOver) {
    auto [t, err] = targetFolder(r, components);
    if (err) return err;
    target = std::move(t);
  }

  const std::string folder = fs::Join({config->GetWorkFolder("updater"), r.ReleaseId.String()});
  auto dropFolder = [&] {
    if (auto err = fs::RemoveAll(folder)) QLOG("[Updater] unable to remove the unpacking folder :", err);
  };
  std::vector<unzip::WrittenFile> written;
  if (auto err = downloadAndExtractRelease(folder, r, written)) {
    dropFolder();
    return Error::Wrap("unable to download the release ", err);
  }
  if (r.ComponentPath == "qorproc") {
    if (auto err = checkEngineRelease(folder, written)) {
      dropFolder();
      return err;
    }
  }

  if (r.ComponentPath == kUiComponent) {
    if (!handOver) {
      QLOG("UI update ignored by config param");
    } else {
      QLOG("UI update detected for : ", r.ComponentName, " - ", r.ReleaseVersion);
      UpdaterState handOverState;
      handOverState.AddRemoteRelease(r);
      if (auto err = writeUpdaterStateExt(handOverState.Releases)) {
        // Without the record the new application would not know its own
        // release, be offered it again and replace itself at every pass.
        return Error::Wrap("unable to apply the ui update : ", err);
      }
      if (auto err = options_.apply(folder, *config)) {
        deleteUpdaterState();
        return Error::Wrap("unable to apply the ui update : ", err);
      }
      QLOG("UI update in progress, exiting previous app");
      options_.exit(0);
      return kExited;
    }
  }
  return installFolder(folder, target);
}

// A component's folder lies strictly inside the components' folder "lib",
// however its path is spelled, and is nobody else's: neither the engine's
// nor the other configured folder, nor the folder of another component
// already installed (earlier, or earlier in this pass), nor inside or
// around one of them.
// "qorproc" and "fsv" themselves go to their configured folders.
Result<std::string> Updater::targetFolder(const qor_client::Release& r, const Releases& components) {
  const std::string& path = r.ComponentPath;
  std::string target = config->GetLibPath(path);
  if (path == "fsv" || path == "qorproc") return {std::move(target), {}};
  const std::string refused = "invalid component path [" + path + "] : ";
  const std::string libRoot = fs::Join({config->GetBasePath(), "lib"});
  if (!strictlyInside(libRoot, target)) return {{}, Error::Wrap(refused, ErrInvalidComponentPath)};

  std::vector<std::string> others = {config->GetLibPath("qorproc"), config->GetLibPath("fsv")};
  for (const auto& [id, other] : components) {
    if (id != r.ComponentId) others.push_back(config->GetLibPath(other.ComponentPath));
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
Error Updater::checkEngineRelease(const std::string& folder, const std::vector<unzip::WrittenFile>& written) {
  const std::string name = config->GetSectionKey("qorproc", "mode").MustString("lib") == "ipc"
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

// The previous release stays in place until the new one has moved in, and
// comes back if that move fails.
Error Updater::installFolder(const std::string& unpacked, const std::string& target) {
  // A parent that cannot be made shows as the move's own error.
  (void)fs::MkdirAll(fs::Dir(target), 0700);  // failure shows as the move's error
  return self_update::ReplacePath(unpacked, target, "[Updater]");
}

uint64_t Updater::maxUnpackedSize() {
  int64_t mb = config->GetSectionKey("updater", "max_unpacked_size_mb").MustInt(kDefaultMaxUnpackedMb);
  if (mb <= 0 || mb > (INT64_MAX >> 20)) mb = kDefaultMaxUnpackedMb;
  return static_cast<uint64_t>(mb) << 20;
}

Error Updater::downloadAndExtractRelease(const std::string& folder, const qor_client::Release& r,
                                         std::vector<unzip::WrittenFile>& written) {
  // The digest is known before the download, so a release that cannot be
  // checked is not fetched at all; the check itself runs on the bytes as
  // they go to disk.
  auto made = Digest::New(r.ReleaseHashMethod);
  if (made.err) return made.err;
  std::shared_ptr<Digest> digest = made.value();
  if (r.ReleaseHash.empty()) return Error::New("the release hash is empty");

  ArchiveFile archive(folder + ".zip");
  // Leftovers of an earlier attempt are cleared as far as possible; what
  // stays makes the creation of the archive or the unpacking fail with its
  // own error, so these results are not needed.
  (void)fs::RemoveAll(archive.path());
  (void)::rmdir(folder.c_str());
  // The folder becomes the component's folder: the engine and its socket
  // live there, the user's alone.
  (void)fs::MkdirAll(folder, 0700);  // failure shows as the archive's creation error
  if (auto err = archive.Create()) return Error::Wrap("unable to create the archive file : ", err);

  // The archive is bounded by the same generous cap as what it unpacks to.
  const uint64_t cap = maxUnpackedSize();
  uint64_t received = 0;
  Error writeErr;
  auto sink = [&](const char* data, size_t n) {
    // Empty pieces come while the transfer waits: the moment to give up a
    // transfer that sends nothing, or next to nothing, at shutdown.
    if (stopping()) return false;
    if (n == 0) return true;
    if (writeErr) return false;
    received += n;
    if (received > cap) {
      writeErr = Error::WrapText("the archive is larger than the limit of " + std::to_string(cap) + " bytes",
                                 unzip::ErrTooLarge);
      return false;
    }
    writeErr = archive.Write(data, n);
    if (writeErr) return false;
    digest->Update(data, n);
    return true;
  };

  Error fetchErr;
  if (!r.ReleaseDownloadMtls && r.ReleaseUri && !r.ReleaseUri->empty()) {
    auto [resp, err] = qor_client::GetStream(*r.ReleaseUri, sink, options_.transport, config->GetUserAgent());
    fetchErr = err;
    // The body counts whatever the status; a non-2xx one was kept in memory.
    if (!err && !resp.Body.empty()) sink(resp.Body.data(), resp.Body.size());
  } else {
    fetchErr = rc->GetReleaseContentThroughMTLS(r.ReleaseId.String(), sink);
  }
  if (stopping()) return ErrStopped;
  if (writeErr) return Error::Wrap("unable to save the archive : ", writeErr);
  if (fetchErr) return fetchErr;
  if (auto err = archive.Close()) return Error::Wrap("unable to save the archive : ", err);

  const std::string got = digest->HexFinal();
  std::string want = r.ReleaseHash;
  for (auto& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (want != got) {
    return Error::New("invalid release hash : expected [" + r.ReleaseHash + "] got [" + got + "] (" +
                      r.ReleaseHashMethod + ")");
  }
  return unzip::UnzipFileToDest(archive.path(), folder, unzip::Options{cap, &written});
}

// ---------------------------------------------------------------------------
// State files

std::string Updater::getUpdaterStateFilePath() {
  const std::string name = config->GetSectionKey("updater", "updater_state").MustString("updater_state.json");
  // "./" keeps a name beginning with "/" under the base folder.
  return fs::Join({config->GetBasePath(), "./" + name});
}

std::string Updater::getUpdaterStateExtFilePath() {
  const std::string name = config->GetSectionKey("updater", "updater_state_ext").MustString("updater_state_ext.json");
  return fs::Join({config->GetBasePath(), "./" + name});
}

// A state file that exists but cannot be read or decoded is moved out of
// the way under a name of its own, so that the next write does not destroy
// what may still be worth a look; the log says why. False when it could not
// be moved: it must then not be overwritten either.
namespace {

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

Releases Updater::readUpdaterState() {
  Releases releases;
  mainStateKept_ = false;
  const std::string mainPath = getUpdaterStateFilePath();
  if (auto [s, err] = loadStateFile(mainPath); err) {
    mainStateKept_ = !keepAside(mainPath, err);
  } else if (s) {
    releases = std::move(s->Releases);
  }

  const std::string extPath = getUpdaterStateExtFilePath();
  auto [ext, extErr] = loadStateFile(extPath);
  if (!extErr && !ext) return releases;
  if (extErr) {
    // Moved aside rather than deleted: out of the way all the same. When
    // even that fails the log says so, and the next start tries again.
    keepAside(extPath, extErr);
  } else {
    for (auto& [id, r] : ext->Releases) releases[id] = std::move(r);
  }
  writeUpdaterState(releases);
  if (!extErr) deleteUpdaterState();
  return releases;
}

void Updater::writeUpdaterState(const Releases& releases) {
  const std::string path = getUpdaterStateFilePath();
  if (mainStateKept_) {
    QLOG("[Updater] state file [" + path + "] not written: it could not be read nor kept aside");
    return;
  }
  if (auto err = fs::WriteFileAtomic(path, EncodeUpdaterState(UpdaterState{releases}), 0600)) {
    QLOG("[Updater] unable to write the state file :", err);
  }
}

Error Updater::writeUpdaterStateExt(const Releases& releases) {
  if (auto err = fs::WriteFileAtomic(getUpdaterStateExtFilePath(), EncodeUpdaterState(UpdaterState{releases}), 0600)) {
    return Error::Wrap("unable to write the hand-over state file : ", err);
  }
  return {};
}

void Updater::deleteUpdaterState() {
  const std::string path = getUpdaterStateExtFilePath();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    // Left in place, the record would make the next start believe that a
    // release it does not run is installed.
    QLOG("[Updater] unable to delete the hand-over state file :", FromErrno("unlink", path, errno));
  }
}

}  // namespace qor::updater
