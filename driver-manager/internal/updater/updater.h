#pragma once

// Keeps the components at the releases that the remote service names: one
// update pass after each confirmation of the device identity. A pass that
// failed (a release not installed, or the list of releases unobtainable
// because the service could not be reached or could not serve) is run again
// by itself after a growing pause, shown in the state
// (state::RetryOf::Update) until a pass succeeds. The pass is here; its
// pieces are the state files (state_file.h), the download and digest check
// (fetch.h) and the install policy (install_policy.h).

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "driver-manager/internal/updater/release_source.h"
#include "driver-manager/internal/updater/state_file.h"
#include "driver-manager/pkg/config/config.h"
#include "driver-manager/pkg/events/events.h"
#include "driver-manager/pkg/qor-client/qor_client.h"
#include "driver-manager/pkg/qor-client/records.h"
#include "driver-manager/pkg/state/state.h"
#include "libs/base/backoff.h"
#include "libs/base/error.h"
#include "libs/base/thread_annotations.h"
#include "libs/platform/platform.h"

namespace qor::updater {

// The steps of a pass that reach outside the process, replaceable in tests.
struct Options {
  // Hands an unpacked "__ui__" release to the self-update; self_update::Apply
  // by default.
  std::function<Error(const std::string& unpacked, config::Config& cfg)> apply;
  // Ends the process after a successful hand-over; by default at once, with
  // no destructors run (other tasks are still running).
  std::function<void(int status)> exit;
  // Transport of the plain GET of release addresses.
  qor_client::TransportOptions transport;
  // Operating system named in the release requests.
  platform::Os os = platform::Current();
  // The pause before a failed pass runs again: 5 s doubling up to 5 min,
  // each spread by up to a fifth (Backoff's defaults).
  Backoff::Policy retry;
};

// A temporary file of an atomic write in the base folder that has not
// changed for this long, and that no writer holds, is the leftover of a
// process that was killed: the updater removes it when it starts.
inline constexpr std::chrono::seconds kStaleTempFileAge{10};

// A release of the application itself, found while the program runs from an
// installation (config::Config::IsManagedInstall): it is neither installed
// nor counted as failed, and stays unrecorded so that the service keeps
// offering it until the package brings it.
extern const Error ErrLeftToPackageManager;

class Updater {
 public:
  // Removes the stale temporary files of the base folder (see
  // kStaleTempFileAge), subscribes to the identity confirmations and starts
  // the listening task.
  static std::unique_ptr<Updater> NewUpdater(std::shared_ptr<config::Config> config, state::State& state,
                                             std::shared_ptr<events::ManagerEventHandlerInterface> h,
                                             std::shared_ptr<ReleaseSource> rc, Options options = {});
  // Stops and joins the updater's tasks: a running pass aborts its transfer
  // in flight and skips the releases left; events still queued are dropped.
  // The shutdown's MANAGER__CLOSE on the bus stops a pass the same way.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  std::string getUpdaterStateFilePath();
  std::string getUpdaterStateExtFilePath();

 private:
  Updater(std::shared_ptr<config::Config> config, state::State& state,
          std::shared_ptr<events::ManagerEventHandlerInterface> h, std::shared_ptr<ReleaseSource> rc,
          Options options);

  void listen();
  void watchClose();
  void runPass();
  void removeStaleTempFiles();
  // One pass; the retry it leaves for later (if any) is set before its
  // last event, by failed() or succeeded().
  void process() QOR_EXCLUDES(mtx);
  // The end of a pass, on the listening task, just before its last event:
  // a failure that another pass may mend waits for the next pause (`why`
  // shows in the state), a success ends the retries.
  void failed(const std::string& why) QOR_EXCLUDES(retryMu_);
  void succeeded() QOR_EXCLUDES(retryMu_);
  // A failure that no new pass would mend (`failure`), or a success (""):
  // no pass is pending any more, and the state stops announcing one.
  void settled(const std::string& failure) QOR_EXCLUDES(retryMu_);
  // `components`: the releases installed so far, by component id.
  Error handleComponentUpdate(const qor_client::Release& r, const std::map<qor_client::UUID, Release>& components)
      QOR_REQUIRES(mtx);
  bool stopping() const { return stop_.stop_requested(); }
  void publish(events::ManagerEventType type, int64_t total, int64_t done, std::string message);
  qor_client::ComponentRelease_OS osValue() const;

  // Held for the whole of a pass: the state files and the folders are the
  // pass's alone.
  qor::Mutex mtx;
  std::shared_ptr<config::Config> config;
  state::State& state;
  std::shared_ptr<ReleaseSource> rc;
  std::shared_ptr<events::ManagerEventHandlerInterface> h;
  events::ManagerEventSubscriber subscriber;

  Options options_;
  // The state files, read at the start of each pass.
  StateFiles files_ QOR_GUARDED_BY(mtx);
  // The log says once per process that the application's own releases are
  // left to the package manager, not at every pass.
  bool packagedNoticeLogged_ QOR_GUARDED_BY(mtx) = false;

  // Requested once, by MANAGER__CLOSE or the destructor; a pass looks at it
  // between steps and the transfer in flight through its sink.
  std::stop_source stop_;

  // The retry of a failed pass. The listening task alone runs passes and
  // sets the retry; the closing task only ends it.
  qor::Mutex retryMu_;
  Backoff backoff_ QOR_GUARDED_BY(retryMu_);
  std::optional<std::chrono::steady_clock::time_point> retryAt_ QOR_GUARDED_BY(retryMu_);
  std::optional<state::Retry> retry_ QOR_GUARDED_BY(retryMu_);
  bool closed_ QOR_GUARDED_BY(retryMu_) = false;

  // MANAGER__CLOSE only, read by its own task: the listening task is busy
  // with the very pass that must be stopped.
  events::ManagerEventSubscriber closing_;
  std::jthread listener_;
  std::jthread closeWatcher_;
};

}  // namespace qor::updater
