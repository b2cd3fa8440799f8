// The update pass: what the service offers against what is installed, each
// release fetched, checked and installed (fetch.h, install_policy.h), the
// record kept (state_file.h), the pass run after each identity
// confirmation and retried after a growing pause when it failed.

#include "driver-manager/internal/updater/updater.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "driver-manager/internal/self-update/self_update.h"
#include "driver-manager/internal/updater/fetch.h"
#include "driver-manager/internal/updater/install_policy.h"
#include "driver-manager/pkg/unzip/unzip.h"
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

}  // namespace

const Error ErrLeftToPackageManager = Error::New("left to the package manager");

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
      files_(getUpdaterStateFilePath(), getUpdaterStateExtFilePath()),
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

  Releases installed = files_.Read();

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
    files_.Write(updated.Releases);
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
    auto [t, err] = TargetFolder(*config, r, components);
    if (err) return err;
    target = std::move(t);
  }

  const std::string folder = fs::Join({config->GetWorkFolder("updater"), r.ReleaseId.String()});
  auto dropFolder = [&] {
    if (auto err = fs::RemoveAll(folder)) QLOG("[Updater] unable to remove the unpacking folder :", err);
  };
  std::vector<unzip::WrittenFile> written;
  FetchOptions fetch;
  fetch.source = rc.get();
  fetch.transport = options_.transport;
  fetch.userAgent = config->GetUserAgent();
  fetch.cap = MaxUnpackedSize(*config);
  fetch.stopping = [this] { return stopping(); };
  if (auto err = FetchRelease(folder, r, fetch, written)) {
    dropFolder();
    return Error::Wrap("unable to download the release ", err);
  }
  if (r.ComponentPath == "qorproc") {
    if (auto err = CheckEngineRelease(*config, folder, written)) {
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
      if (auto err = files_.WriteHandOver(handOverState.Releases)) {
        // Without the record the new application would not know its own
        // release, be offered it again and replace itself at every pass.
        return Error::Wrap("unable to apply the ui update : ", err);
      }
      if (auto err = options_.apply(folder, *config)) {
        files_.DeleteHandOver();
        return Error::Wrap("unable to apply the ui update : ", err);
      }
      QLOG("UI update in progress, exiting previous app");
      options_.exit(0);
      return kExited;
    }
  }
  return InstallFolder(folder, target);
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

}  // namespace qor::updater
