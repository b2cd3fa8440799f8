#pragma once

// The remote client gives the workstation its identity with the remote
// service and keeps it: registration, loading at start-up, renewal before
// expiry, pairing with an application, and the updater's release calls.
//
// It is driven from three sides: the manager's start-up task calls Load once;
// a listening task of its own takes the registration, pairing and renewal
// requests published on the bus; the updater calls the release operations
// from its own task. Every outcome is reported as a bus event.
//
// What it does by itself (the renewal check at start-up, the look-up of the
// paired application) is tried again, with a growing pause, when the
// service could not be reached or could not serve (qor_client::IsTransient);
// the pending retry shows in the state (state::RetryOf::Remote) and the
// log says when the outage begins, changes and ends. Refusals are not
// retried, and requests of the page and the local API answer their caller
// with the failure.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "driver-manager/pkg/config/config.h"
#include "driver-manager/pkg/events/events.h"
#include "driver-manager/pkg/qor-client/qor_client.h"
#include "driver-manager/pkg/qor-client/records.h"
#include "driver-manager/pkg/qor-device-client/qor_device_client.h"
#include "driver-manager/pkg/state/state.h"
#include "libs/base/backoff.h"
#include "libs/base/error.h"
#include "libs/base/thread_annotations.h"
#include "libs/mtls/mtls.h"

namespace qor::remote {

// The event types the listening task takes, in this order.
inline const std::vector<events::ManagerEventType>& SubscribedTypes() {
  static const std::vector<events::ManagerEventType> types = {
      events::MTLS__LOADED, events::MTLS__REGISTER_REQ, events::MTLS__PAIRING_REQ, events::MTLS__RENEW_REQ};
  return types;
}
inline constexpr std::size_t kQueueCapacity = 5;

// Texts that callers (and tests) compare against.
inline constexpr const char* kErrEventContent = "event content is not valid";
inline constexpr const char* kErrNotPairedWithApp = "not paired with an app";

struct Options {
  // The pause before trying again what failed for an outage: 5 s doubling
  // up to 5 min, each spread by up to a fifth (Backoff's defaults).
  Backoff::Policy Retry;
};

class RemoteClient {
 public:
  // Stops the listening task (see Stop) before the object goes away.
  ~RemoteClient();
  RemoteClient(const RemoteClient&) = delete;
  RemoteClient& operator=(const RemoteClient&) = delete;

  // Start-up: loads the stored identity and runs the renewal check on the
  // caller's task.
  void Load();
  // Obtains a certificate for the device id; with `autoLoad` the new
  // identity is loaded at once. Publishes MTLS__LOADED / MTLS__REGISTERED;
  // failures are returned for the caller to report. A stored identity that
  // cannot be loaded is kept aside ("<file>.unreadable") and replaced; one
  // that loads is never replaced ("already registered").
  Error Register(const std::string& deviceId, bool autoLoad);
  // Fails also when the service accepted the code but the paired
  // application cannot be read afterwards, so that a pairing request always
  // ends in MTLS__PAIRED or MTLS__PAIRING_RES_ERR.
  Error Pair(const std::string& pairingCode);
  bool CheckIsPaired();
  void GetAppDetails(bool report);
  void Renew(bool onRequest, bool force);

  // The updater's release calls.
  Result<std::vector<qor_client::Release>> GetLatestReleases(const qor_client::RemoteState& state);
  Error PostInstalledReleases(const qor_client::RemoteState& state);
  // Streams the archive of a release to `sink` (never whole in memory);
  // the sink returns false to stop the transfer.
  Error GetReleaseContentThroughMTLS(const std::string& releaseId,
                                     const std::function<bool(const char*, size_t)>& sink);

  // Leaves the bus and ends the listening task once the request in hand (if
  // any) is done (a call to the service in flight ends within about a
  // second); queued requests and pending retries are dropped. Idempotent;
  // Terminate is the same. Called by the owner, never from the listening
  // task itself (which has no path to it): it joins that task.
  // MANAGER__CLOSE on the bus already stops the retries and the calls.
  void Stop();
  void Terminate() { Stop(); }

  mtls::MTls& Mtls() { return *mtls_; }
  const std::string& DeviceType() const { return deviceType_; }
  // The trust anchors file used for the service ("" = the system's store).
  const std::string& CaFile() const { return caFile_; }

 private:
  friend std::unique_ptr<RemoteClient> NewRemoteClient(std::shared_ptr<config::Config> config,
                                                       std::string deviceType, state::State& state,
                                                       std::shared_ptr<events::ManagerEventHandlerInterface> bus,
                                                       Options options);
  RemoteClient(std::shared_ptr<config::Config> config, std::string deviceType, state::State& state,
               std::shared_ptr<events::ManagerEventHandlerInterface> bus, Options options);
  void start();

  // The work done by itself and tried again after an outage, as bits.
  enum Job : unsigned { kAppLookup = 1u << 0, kStartUpRenewal = 1u << 1 };
  // Called by a job before it publishes its failure: an outage makes it
  // wait for the next try (one pause for every job that failed since the
  // last one), anything else settles it.
  void jobFailed(Job job, const Error& err) QOR_EXCLUDES(mu_);
  // Called by a job before it publishes an outcome that is no outage; the
  // retry ends with the last job that was waiting.
  void jobSettled(Job job) QOR_EXCLUDES(mu_);
  void runJobs(unsigned jobs);
  bool retryDue() const QOR_REQUIRES(mu_);
  // MANAGER__CLOSE: no more retries, and the calls in flight end.
  void watchClose();
  void stopRetries() QOR_EXCLUDES(mu_);

  // Steps.
  // The stored identity cannot be loaded: moved out of the way (and why
  // logged) so that a registration can store a new one.
  Error keepDamagedIdentityAside(const Error& why);
  Error registerDevice(const std::string& deviceId);
  Error pair(const std::string& pairingCode);
  struct AppLookup {
    std::string id;
    std::string name;
    bool found = false;
    Error err;
  };
  AppLookup getApp();
  // GetAppDetails, telling whether the device is paired afterwards: empty
  // when it is, otherwise why not ("not paired with an app" or the
  // look-up's error).
  Error appDetails(bool report);
  // Returns whether the service refused the request, and the error.
  std::pair<bool, Error> renew(bool newKey);
  // Stores a certificate and, when it differs from the stored one, its key,
  // so that the two files on disk always belong together.
  Error storeIdentity(const std::string& crt, const mtls::PrivateKey& key, const mtls::PrivateKey& rollbackKey);

  // The listening task: `pump` moves events from the bus queue into
  // `pending_` so that the bus queue always has room (the task is itself a
  // subscriber of MTLS__LOADED, which it publishes); `listen` handles them
  // one at a time in arrival order. Both are started by `start` and stopped
  // and joined by `Stop`.
  void pump(std::stop_token stop);
  void listen(std::stop_token stop);
  void handle(const events::ManagerEvent& e, const std::stop_token& stop);

  void publish(events::ManagerEventType type);
  void publishText(events::ManagerEventType type, const std::string& text);
  void setLoadedState();

  ini::Section& section();

  std::shared_ptr<config::Config> config_;
  std::string deviceType_;
  state::State& state_;
  std::shared_ptr<events::ManagerEventHandlerInterface> h_;
  events::ManagerEventSubscriber subscriber_;

  std::string caFile_;
  std::shared_ptr<mtls::MTls> mtls_;
  std::unique_ptr<qor_client::QorClient> client_;
  std::unique_ptr<qor_device_client::QorDeviceClient> deviceClient_;

  // One renewal at a time: start-up and a request may both renew, and their
  // file writes must not interleave. Held for the whole renewal, remote call
  // included; nothing else takes it.
  qor::Mutex renewMu_;

  qor::Mutex mu_;
  std::condition_variable cv_;                                // signalled with mu_ held
  std::deque<events::ManagerEvent> pending_ QOR_GUARDED_BY(mu_);
  bool pumpDone_ QOR_GUARDED_BY(mu_) = false;

  // The retries of the jobs, run by the listening task when `retryAt_`
  // comes. `failing_` holds the jobs whose last try met an outage.
  Backoff backoff_ QOR_GUARDED_BY(mu_);
  unsigned failing_ QOR_GUARDED_BY(mu_) = 0;
  std::optional<std::chrono::steady_clock::time_point> retryAt_ QOR_GUARDED_BY(mu_);
  std::optional<state::Retry> retry_ QOR_GUARDED_BY(mu_);
  bool closing_ QOR_GUARDED_BY(mu_) = false;

  // Requested at MANAGER__CLOSE and by Stop: calls to the service end.
  std::stop_source calls_;
  events::ManagerEventSubscriber closeSubscriber_;

  std::once_flag stopOnce_;
  std::jthread pumpThread_;
  std::jthread listenThread_;
  std::jthread closeThread_;
};

// Builds the client from the "remote" section of the configuration,
// subscribes it to the bus and starts its listening task. The optional key
// "ca_file" (a PEM file; relative to the base folder unless absolute) makes
// both service clients trust that file instead of the system's store.
std::unique_ptr<RemoteClient> NewRemoteClient(std::shared_ptr<config::Config> config, std::string deviceType,
                                              state::State& state,
                                              std::shared_ptr<events::ManagerEventHandlerInterface> bus,
                                              Options options = {});

}  // namespace qor::remote
