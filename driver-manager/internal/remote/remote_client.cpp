// The remote client of remote_client.h in one file, on purpose: the
// identity (load, registration, renewal), the pairing and the retries of
// what it does by itself share the job bookkeeping (which job failed, when
// the next try is due, what the state shows) and the one listening task
// that runs them; the sections below follow those jobs.

#include "driver-manager/internal/remote/remote_client.h"

#include <chrono>
#include <cstdint>
#include <utility>

#include <openssl/crypto.h>

#include "libs/base/backoff.h"
#include "libs/base/fs.h"
#include "libs/base/log.h"
#include "libs/mtls/crypto.h"
#include "libs/mtls/pkg/helper/helper.h"

namespace qor::remote {

namespace {

using events::ManagerEvent;
using std::chrono::system_clock;

constexpr std::chrono::hours kDefaultRenewDelay{360};

bool Is2xx(long status) { return status >= 200 && status <= 299; }

// The text of a failure as the state shows it: bounded, as it may carry
// an answer body of the service.
std::string RetryText(const Error& err) {
  constexpr size_t kMax = 1024;
  const std::string& t = err.Text();
  return t.size() <= kMax ? t : t.substr(0, kMax) + "...";
}


// now + delay without overflowing the clock: an absurd configured delay
// gives the far end of the clock instead of wrapping around.
system_clock::time_point LimitFromNow(std::chrono::nanoseconds delay) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(system_clock::now().time_since_epoch()).count();
  std::int64_t limit = 0;
  if (__builtin_add_overflow(now, delay.count(), &limit)) {
    return delay.count() > 0 ? system_clock::time_point::max() : system_clock::time_point::min();
  }
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(limit)));
}

// A certificate answer is only worth storing when it is a certificate for
// the key that it is meant to go with: anything else would leave an identity
// that never loads (and, for a renewal, replace one that works).
Error CheckCertificateForKey(const std::string& crt, const mtls::PrivateKey& key) {
  if (crt.size() > mtls::kMaxIdentityFileSize) {
    return Error::New("invalid certificate from remote api : more than " + std::to_string(mtls::kMaxIdentityFileSize) +
                      " bytes");
  }
  auto [keyPem, encErr] = key.PemPKCS1();
  if (encErr) return Error::Wrap("invalid certificate from remote api : ", encErr);
  auto [pair, err] = mtls::X509KeyPair(crt, keyPem);
  OPENSSL_cleanse(keyPem.data(), keyPem.size());
  if (err) return Error::Wrap("invalid certificate from remote api : ", err);
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and the listening task

std::unique_ptr<RemoteClient> NewRemoteClient(std::shared_ptr<config::Config> config, std::string deviceType,
                                              state::State& state,
                                              std::shared_ptr<events::ManagerEventHandlerInterface> bus,
                                              Options options) {
  std::unique_ptr<RemoteClient> rc(
      new RemoteClient(std::move(config), std::move(deviceType), state, std::move(bus), std::move(options)));
  rc->start();
  return rc;
}

RemoteClient::RemoteClient(std::shared_ptr<config::Config> config, std::string deviceType, state::State& state,
                           std::shared_ptr<events::ManagerEventHandlerInterface> bus, Options clientOptions)
    : config_(std::move(config)),
      deviceType_(std::move(deviceType)),
      state_(state),
      h_(std::move(bus)),
      backoff_(clientOptions.Retry) {
  subscriber_.Events = events::NewEventQueue(kQueueCapacity);
  subscriber_.Subscriptions = SubscribedTypes();
  closeSubscriber_.Events = events::NewEventQueue(1);
  closeSubscriber_.Subscriptions = {events::MANAGER__CLOSE};

  auto& sec = section();
  const std::string apiUri = sec.Key("api_uri").String();
  const std::string bearer = sec.Key("bearer").String();
  const bool osKeychain = sec.Key("os_keychain").MustBool(false);
  const std::string crtFile = sec.Key("mtls_crt").MustString("device_public_key.pem");
  const std::string keyFile = sec.Key("mtls_key").MustString("device_private_key.pem");
  const std::string deviceApiUri = sec.Key("device_api_uri").String();
  const std::string caFile = sec.Key("ca_file").String();
  if (!caFile.empty()) caFile_ = fs::IsAbs(caFile) ? fs::Clean(caFile) : fs::Join({config_->GetBasePath(), caFile});

  qor_client::TransportOptions transport;
  transport.CaFile = caFile_;
  transport.Stop = calls_.get_token();

  client_ = std::make_unique<qor_client::QorClient>(apiUri, bearer, config_->GetUserAgent(), transport);

  mtls::MTlsOptions options;
  options.UseOsKeychain = osKeychain;
  options.OsKeychainPrefix = "";
  options.BasePath = config_->GetBasePath();
  options.CrtFilePath = crtFile;
  options.KeyFilePath = keyFile;
  mtls_ = mtls::NewMTls(std::move(options)).value();

  // The device client asks for the identity at every call, so it always
  // presents the one loaded at that moment.
  std::weak_ptr<mtls::MTls> weak = mtls_;
  qor_device_client::IdentityProvider identity = [weak]() -> std::pair<std::string, std::string> {
    auto m = weak.lock();
    if (!m) return {};
    auto [crt, err] = m->GetTlsCertificate();
    if (err) return {};
    return {crt.CertificatePem, crt.KeyPem};
  };
  deviceClient_ = std::make_unique<qor_device_client::QorDeviceClient>(deviceApiUri, config_->GetUserAgent(),
                                                                       std::move(identity), transport);
}

void RemoteClient::start() {
  h_->Subscribe(subscriber_);
  h_->Subscribe(closeSubscriber_);
  pumpThread_ = std::jthread([this](std::stop_token stop) { pump(std::move(stop)); });
  listenThread_ = std::jthread([this](std::stop_token stop) { listen(std::move(stop)); });
  closeThread_ = std::jthread([this] { watchClose(); });
}

RemoteClient::~RemoteClient() { Stop(); }

void RemoteClient::Stop() {
  std::call_once(stopOnce_, [this] {
    pumpThread_.request_stop();
    listenThread_.request_stop();  // wakes the listening task (see listen)
    calls_.request_stop();         // and ends its call in flight
    {
      qor::MutexLock lock(mu_);
      pending_.clear();
    }
    stopRetries();
    // Leaving the bus closes the queues, which ends the pump and the
    // watcher of MANAGER__CLOSE.
    h_->Unsubscribe(subscriber_);
    h_->Unsubscribe(closeSubscriber_);
    if (pumpThread_.joinable()) pumpThread_.join();
    if (listenThread_.joinable()) listenThread_.join();
    if (closeThread_.joinable()) closeThread_.join();
  });
}

void RemoteClient::watchClose() {
  while (closeSubscriber_.Events->Receive()) {
    stopRetries();
    calls_.request_stop();
  }
}

void RemoteClient::stopRetries() {
  qor::MutexLock lock(mu_);
  if (closing_) return;
  closing_ = true;
  // No try is coming any more: the state stops announcing one.
  if (retry_) state_.SetRetry(state::RetryOf::Remote, std::nullopt);
  retry_.reset();
  retryAt_.reset();
  failing_ = 0;
  cv_.notify_all();
}

void RemoteClient::jobFailed(Job job, const Error& err) {
  if (!qor_client::IsTransient(err)) {
    jobSettled(job);
    return;
  }
  const std::string text = RetryText(err);
  std::string line;
  {
    qor::MutexLock lock(mu_);
    if (closing_) return;
    failing_ |= job;
    const bool changed = !retry_ || FailureKind(retry_->Error) != FailureKind(text);
    if (!retryAt_) {
      // The first failure since the last try sets the pause; the jobs that
      // fail after it wait for the same try.
      const auto pause = backoff_.Next();
      retryAt_ = std::chrono::steady_clock::now() + pause;
      const bool first = !retry_;
      retry_ = state::Retry{text, std::chrono::system_clock::now() + pause, backoff_.Failures()};
      if (first) {
        line = "[Remote] the remote service cannot be reached, next try in " + PauseText(pause) + " : " + text;
      } else if (changed) {
        line = "[Remote] the remote service still cannot be reached, next try in " + PauseText(pause) + " : " + text;
      }
    } else {
      if (changed) line = "[Remote] the remote service still cannot be reached : " + text;
      retry_->Error = text;
    }
    state_.SetRetry(state::RetryOf::Remote, retry_);
    cv_.notify_all();
  }
  if (!line.empty()) QLOG(line);
}

void RemoteClient::jobSettled(Job job) {
  int tries = 0;
  {
    qor::MutexLock lock(mu_);
    failing_ &= ~static_cast<unsigned>(job);
    if (failing_ != 0 || !retry_) return;
    tries = backoff_.Failures();
    backoff_.Reset();
    retry_.reset();
    retryAt_.reset();
    state_.SetRetry(state::RetryOf::Remote, std::nullopt);
  }
  QLOG("[Remote] the remote service answers again, after " + std::to_string(tries) + " failed tries");
}

bool RemoteClient::retryDue() const {
  return retryAt_ && std::chrono::steady_clock::now() >= *retryAt_;
}

void RemoteClient::runJobs(unsigned jobs) {
  // The renewal first: it may start the update pass that the look-up does
  // not hold up.
  if (jobs & kStartUpRenewal) Renew(false, false);
  if (jobs & kAppLookup) GetAppDetails(true);
}

void RemoteClient::pump(std::stop_token stop) {
  while (auto e = subscriber_.Events->Receive()) {
    if (stop.stop_requested()) continue;  // drained, not kept: nobody will handle it
    qor::MutexLock lock(mu_);
    pending_.push_back(std::move(*e));
    cv_.notify_all();
  }
  qor::MutexLock lock(mu_);
  pumpDone_ = true;
  cv_.notify_all();
}

void RemoteClient::listen(std::stop_token stop) {
  // Notified with the lock held, so that a stop request between the test
  // of the condition and the wait cannot be missed.
  std::stop_callback wake(stop, [this] {
    qor::MutexLock lock(mu_);
    cv_.notify_all();
  });
  for (;;) {
    ManagerEvent e;
    bool retrying = false;
    unsigned due = 0;
    {
      qor::MutexLock lock(mu_);
      while (!stop.stop_requested() && !pumpDone_ && pending_.empty() && !retryDue()) {
        if (retryAt_) {
          (void)lock.WaitUntil(cv_, *retryAt_);  // a time-out is the retry coming due, seen by the loop
        } else {
          lock.Wait(cv_);
        }
      }
      if (stop.stop_requested()) return;
      if (retryDue()) {
        // The jobs run again; the first of them to fail sets the next pause.
        retrying = true;
        due = failing_;
        retryAt_.reset();
      } else if (pending_.empty()) {
        return;
      } else {
        e = std::move(pending_.front());
        pending_.pop_front();
      }
    }
    if (retrying) {
      runJobs(due);
    } else {
      handle(e, stop);
    }
  }
}

void RemoteClient::handle(const ManagerEvent& e, const std::stop_token& stop) {
  switch (e.Type) {
    case events::MTLS__REGISTER_REQ: {
      Error err;
      if (const auto* req = e.ContentAs<events::RegisterRequest>()) {
        err = Register(req->DeviceId, req->AutoLoad);
      } else {
        err = Error::New(kErrEventContent);
      }
      if (err) publishText(events::MTLS__REGISTER_RES_ERR, err.Text());
      return;
    }
    case events::MTLS__LOADED:
      GetAppDetails(true);
      return;
    case events::MTLS__PAIRING_REQ: {
      Error err;
      if (const auto* req = e.ContentAs<events::PairingRequest>()) {
        err = Pair(req->PairingCode);
      } else {
        err = Error::New(kErrEventContent);
      }
      if (err) publishText(events::MTLS__PAIRING_RES_ERR, err.Text());
      return;
    }
    case events::MTLS__RENEW_REQ: {
      Error err;
      const auto* req = e.ContentAs<events::RenewRequest>();
      if (!req) {
        err = Error::New(kErrEventContent);
      } else if (!mtls_->IsLoaded()) {
        err = Error::New("mtls is not loaded");
      } else if (!state_.IsRegistered) {
        err = Error::New("not registered");
      } else if (state_.Connected) {
        err = Error::New("renewal not available when connected yet, please restart");
      } else {
        Renew(true, req->Force);
      }
      if (err) publishText(events::MTLS__RENEW_REQ_ERR, err.Text());
      return;
    }
    default: {
      // An event of a type it does not take: pause as the listening loop
      // does, ended early by a stop request.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      qor::MutexLock lock(mu_);
      while (!stop.stop_requested() && lock.WaitUntil(cv_, until)) {
      }
      return;
    }
  }
}

void RemoteClient::publish(events::ManagerEventType type) { h_->Publish(events::NewManagerEvent(type)); }

void RemoteClient::publishText(events::ManagerEventType type, const std::string& text) {
  h_->Publish(events::NewManagerEvent(type, text));
}

ini::Section& RemoteClient::section() { return config_->GetSection("remote"); }

void RemoteClient::setLoadedState() {
  state_.SetDeviceId(mtls_->GetDeviceId());
  state_.IsRegistered = true;
}

// ---------------------------------------------------------------------------
// Identity

void RemoteClient::Load() {
  if (!mtls_->CanLoad()) {
    publish(events::MTLS__NOT_AVAILABLE);
    return;
  }
  if (Error err = mtls_->Load()) {
    publishText(events::MTLS__LOAD_ERROR, err.Text());
    return;
  }
  setLoadedState();
  publish(events::MTLS__LOADED);
  Renew(false, false);
}

Error RemoteClient::Register(const std::string& deviceId, bool autoLoad) {
  if (state_.IsRegistered || mtls_->IsLoaded()) return Error::New("already registered");
  if (mtls_->GetKeyPairStorage().IsAvailable()) {
    // An identity that loads is never replaced (it may only be waiting for
    // the next start); one that cannot be loaded would otherwise keep the
    // device from ever registering again.
    Error damaged = mtls_->CheckStored();
    if (!damaged) return Error::New("already registered");
    if (Error err = keepDamagedIdentityAside(damaged)) return err;
  }
  if (Error err = registerDevice(deviceId)) return err;

  Error loadErr;
  if (autoLoad) {
    loadErr = mtls_->Load();
    if (!loadErr) {
      setLoadedState();
      publish(events::MTLS__LOADED);
    }
  }
  publish(events::MTLS__REGISTERED);
  return loadErr;
}

Error RemoteClient::keepDamagedIdentityAside(const Error& why) {
  auto [moved, err] = mtls_->KeepStoredAside();
  std::string names;
  for (const auto& m : moved) names += (names.empty() ? "" : ", ") + m;
  if (err) {
    QLOG("[Remote] the stored identity cannot be loaded and could not be kept aside" +
             (names.empty() ? std::string() : " (moved so far: " + names + ")") + " :",
         why, "/", err);
    return Error::Wrap("unable to keep the damaged identity aside : ", err);
  }
  QLOG("[Remote] the stored identity cannot be loaded, kept as [" + names + "] and replaced by a new registration :",
       why);
  return {};
}

Error RemoteClient::registerDevice(const std::string& deviceId) {
  auto& storage = mtls_->GetKeyPairStorage();
  if (storage.IsKeyAvailable() && !storage.IsCertAvailable()) {
    // A key left by an earlier registration is reused, unless it cannot
    // be read: then it is kept aside like a damaged identity, and a new
    // one is made.
    if (auto [key, keyErr] = storage.GetPrivateKey(); keyErr) {
      if (Error err = keepDamagedIdentityAside(keyErr)) return err;
    }
  }
  if (!storage.IsKeyAvailable()) {
    auto [generated, genErr] = mtls::helper::GeneratePrivateKey();
    if (genErr) return genErr;
    // A key that only lives in memory would make the certificate issued for
    // it useless at the next start: stop here instead.
    if (Error err = storage.SetPrivateKey(generated)) return Error::Wrap("unable to store private key : ", err);
  }
  auto [key, keyErr] = storage.GetPrivateKey();
  if (keyErr) return Error::New("unable to get private key");

  auto [csr, csrErr] = mtls::helper::GeneratePemSignedCSR(mtls::helper::GenerateCertificateRequestTemplate(deviceId), key);
  if (csrErr) return csrErr;
  auto [sig, sigErr] = mtls::helper::CSR_NewSign(deviceId);
  if (sigErr) return sigErr;

  qor_client::PublicCsrDeviceSign body;
  body.DeviceType = deviceType_;
  body.Certificate = csr;
  body.Timestamp = sig.Timestamp;
  body.Salt = sig.Salt;
  body.Signature = sig.Signature;
  auto [resp, err] = qor_client::CallPublicCsrDeviceSign(*client_, body);
  if (err) return err;
  if (!Is2xx(resp.StatusCode)) {
    return qor_client::StatusError("failed to sign csr on remote api : " + resp.Body, resp.StatusCode);
  }
  if (Error bad = CheckCertificateForKey(resp.Body, key)) return bad;
  return storage.SetCert(resp.Body);
}

void RemoteClient::Renew(bool onRequest, bool force) {
  // The check of the start-up (and its retries) is the device's own work;
  // a request answers its caller and is not tried again.
  const bool automatic = !onRequest && !force;
  auto settled = [&] {
    if (automatic) jobSettled(kStartUpRenewal);
  };
  auto& sec = section();
  const bool enabled = onRequest || force || sec.Key("mtls_auto_renew").MustBool(true);
  if (!enabled) {
    settled();
    publish(events::MTLS__AUTO_RENEW_DISABLED);
    return;
  }
  qor::MutexLock renewing(renewMu_);
  const auto limit = LimitFromNow(sec.Key("mtls_auto_renew_delay").MustDuration(kDefaultRenewDelay));
  auto [expiring, checkErr] = mtls_->IsExpiringOrExpired(limit);
  if (checkErr) {
    settled();
    publishText(events::MTLS__RENEWING_CHECK_ERR, checkErr.Text());
    return;
  }
  if (!expiring && !force) {
    settled();
    publish(events::MTLS__RENEW_NOT_REQUIRED);
    return;
  }
  publish(events::MTLS__RENEWING);
  const bool newKey = sec.Key("mtls_auto_renew_privatekey").MustBool(false);
  auto [refused, err] = renew(newKey);
  if (!err) {
    // Whoever renewed, the files now hold the renewed certificate: a
    // start-up check still waiting would only renew it again.
    jobSettled(kStartUpRenewal);
    publish(events::MTLS__RENEWED);
    return;
  }
  if (automatic) jobFailed(kStartUpRenewal, err);
  publishText(refused ? events::MTLS__RENEWING_RES_ERR : events::MTLS__RENEWING_ERR, err.Text());
}

std::pair<bool, Error> RemoteClient::renew(bool newKey) {
  if (!mtls_->IsLoaded()) return {false, Error::New("mtls not loaded")};
  auto [previousKey, prevErr] = mtls_->GetPrivateKey();
  if (prevErr) return {false, prevErr};

  mtls::PrivateKey key = previousKey;
  if (newKey) {
    auto [generated, genErr] = mtls::helper::GeneratePrivateKey();
    if (genErr) return {false, genErr};
    key = generated;
  }

  auto info = mtls::helper::ExtractDeviceIdDeviceTypeAndSerialNumberFromPreviousCrt(mtls_->GetX509Certificate());
  if (info.err) return {false, info.err};

  auto [csr, csrErr] =
      mtls::helper::GeneratePemSignedCSR(mtls::helper::GenerateCertificateRequestTemplate(info.DeviceId), key);
  if (csrErr) return {false, csrErr};
  auto [sig, sigErr] = mtls::helper::CSR_NewSign(info.DeviceId);
  if (sigErr) return {false, sigErr};
  auto [previousSignature, psErr] = mtls::helper::GeneratePreviousKeySignature(sig.Signature, previousKey);
  if (psErr) return {false, Error::New("failed to sign csr with previous private key : " + psErr.Text())};

  qor_client::PublicCsrDeviceRenew body;
  body.Certificate = csr;
  body.Timestamp = sig.Timestamp;
  body.Salt = sig.Salt;
  body.Signature = sig.Signature;
  body.PreviousCertSerialNumber = info.SerialNumber;
  body.PreviousCertSignature = previousSignature;
  auto [resp, err] = qor_client::CallPublicCsrDeviceRenew(*client_, body);
  if (err) return {false, err};
  if (!Is2xx(resp.StatusCode)) {
    return {true, qor_client::StatusError("failed to sign csr on remote api : " + resp.Body, resp.StatusCode)};
  }
  if (Error bad = CheckCertificateForKey(resp.Body, key)) return {false, bad};
  // The loaded identity stays as it is: the new files are used from the
  // next start.
  return {false, storeIdentity(resp.Body, key, previousKey)};
}

// The two files cannot be replaced together, so the key goes first and is
// put back when the certificate cannot follow it. Each file is replaced
// whole (temporary file, then rename), so a failure never leaves a file
// half-written.
Error RemoteClient::storeIdentity(const std::string& crt, const mtls::PrivateKey& key,
                                  const mtls::PrivateKey& rollbackKey) {
  auto& storage = mtls_->GetKeyPairStorage();
  mtls::PrivateKey stored;
  if (storage.IsKeyAvailable()) {
    auto [k, err] = storage.GetPrivateKey();
    if (!err) stored = k;
  }
  const bool writeKey = !stored || !stored.Public().Equal(key.Public());
  const mtls::PrivateKey& restore = stored ? stored : rollbackKey;

  if (writeKey) {
    if (Error err = storage.SetPrivateKey(key)) {
      // The file kept its content; bring the storage's cache back in line.
      (void)storage.SetPrivateKey(restore);
      return err;
    }
  }
  if (Error err = storage.SetCert(crt)) {
    if (writeKey) {
      if (Error undo = storage.SetPrivateKey(restore)) {
        return Error::WrapText(err.Text() + " (the previous private key could not be restored : " + undo.Text() +
                                   ", certificate and key no longer match)",
                               err);
      }
    }
    return err;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Pairing

Error RemoteClient::Pair(const std::string& pairingCode) {
  if (!state_.IsPaired) GetAppDetails(false);
  if (state_.IsPaired) return Error::New("already paired with app : " + state_.GetPairedAppName().value_or(""));
  if (Error err = pair(pairingCode)) return err;
  // The service took the code; the look-up that follows says whether the
  // device is now paired. MTLS__NOT_PAIRED and MTLS__APP_DETAILS_RES_ERR
  // alone cannot answer a pairing request, as the look-up that follows every
  // load publishes them too: the request's own outcome is this error.
  if (Error err = appDetails(true)) {
    return Error::Wrap("pairing accepted but the paired application could not be read : ", err);
  }
  return {};
}

Error RemoteClient::pair(const std::string& pairingCode) {
  auto [resp, err] = qor_device_client::CallDevicePair(*deviceClient_, pairingCode);
  if (err) return err;
  if (resp.StatusCode == 204) return {};
  return qor_client::StatusError("failed to pair app on remote api : " + resp.Body, resp.StatusCode);
}

bool RemoteClient::CheckIsPaired() {
  if (!state_.IsPaired) GetAppDetails(false);
  return state_.IsPaired;
}

void RemoteClient::GetAppDetails(bool report) {
  // Reported by the events; the outcome is only needed by Pair.
  (void)appDetails(report);  // failures already published as events
}

Error RemoteClient::appDetails(bool report) {
  Error lookupErr;
  bool errorReported = false;
  if (!(state_.IsPaired && state_.GetPairedAppId().has_value())) {
    AppLookup app = getApp();
    lookupErr = app.err;
    if (!app.err) {
      // The texts first, so that whoever sees IsPaired also sees the names.
      state_.SetPairedAppId(app.id);
      state_.SetPairedAppName(app.name);
      state_.IsPaired = true;
      jobSettled(kAppLookup);
      publish(events::MTLS__PAIRED);
    } else if (app.err.Text() != kErrNotPairedWithApp) {
      // The device wants to know its application, whoever asked first: an
      // outage is tried again by itself. Without an identity there is
      // nothing to look up later.
      if (mtls_->IsLoaded()) {
        jobFailed(kAppLookup, app.err);
      } else {
        jobSettled(kAppLookup);
      }
      publishText(events::MTLS__APP_DETAILS_RES_ERR, app.err.Text());
      errorReported = true;
    } else {
      jobSettled(kAppLookup);
    }
  } else {
    jobSettled(kAppLookup);
  }
  if (state_.IsPaired) return {};
  if (report && !errorReported) publish(events::MTLS__NOT_PAIRED);
  return lookupErr ? lookupErr : Error::New(kErrNotPairedWithApp);
}

RemoteClient::AppLookup RemoteClient::getApp() {
  AppLookup out;
  auto [resp, err] = qor_device_client::CallGetMyApp(*deviceClient_);
  if (err) {
    out.err = err;
    return out;
  }
  if (resp.StatusCode == 200) {
    auto [env, envErr] = qor_client::DecodeEnvelope(resp.Body);
    if (envErr) {
      out.err = Error::Wrap("unable to handle app envelope response : ", envErr);
      return out;
    }
    auto [app, appErr] = qor_client::DecodeApp(env.Data);
    if (appErr) {
      out.err = Error::Wrap("unable to handle envelope data content : ", appErr);
      return out;
    }
    out.id = app.Id;
    out.name = app.Name;
    out.found = true;
    return out;
  }
  if (resp.StatusCode == 412) {
    out.err = Error::New(kErrNotPairedWithApp);
    return out;
  }
  out.err = qor_client::StatusError("failed to get app on remote api : " + resp.Body, resp.StatusCode);
  return out;
}

// ---------------------------------------------------------------------------
// Releases

Result<std::vector<qor_client::Release>> RemoteClient::GetLatestReleases(const qor_client::RemoteState& state) {
  auto [resp, err] = qor_device_client::CallPostComponentsReleasesLatest(*deviceClient_, state);
  if (err) return {{}, err};
  // A service that cannot serve now has not said that nothing is to be
  // installed: the caller hears of the outage (and tries again later)
  // instead of taking the device for up to date.
  if (qor_client::IsUnavailableStatus(resp.StatusCode)) {
    return {{}, qor_client::StatusError("failed to get latest releases on remote api : " + resp.Body, resp.StatusCode)};
  }
  if (resp.StatusCode != 200) return {};
  auto [env, envErr] = qor_client::DecodeEnvelope(resp.Body);
  if (envErr) return {};
  // Elements that do not decode are left out; the others are kept.
  auto [releases, listErr] = qor_client::DecodeReleases(env.Data);
  (void)listErr;
  return {std::move(releases), {}};
}

Error RemoteClient::PostInstalledReleases(const qor_client::RemoteState& state) {
  auto [resp, err] = qor_device_client::CallPostComponentsReleasesInstalled(*deviceClient_, state);
  if (err) return err;
  if (resp.StatusCode == 204) return {};
  return qor_client::StatusError("unable to update last installed releases", resp.StatusCode);
}

Error RemoteClient::GetReleaseContentThroughMTLS(const std::string& releaseId,
                                                 const std::function<bool(const char*, size_t)>& sink) {
  // The id goes into the request path as it is: only a canonical UUID may.
  auto [id, idErr] = qor_client::UUID::Parse(releaseId);
  if (idErr || id.String() != releaseId) return Error::New("invalid release id : " + releaseId);
  auto [resp, err] = qor_device_client::CallGetComponentReleaseProxied(*deviceClient_, releaseId, sink);
  if (err) return err;
  if (resp.StatusCode != 200) return qor_client::StatusError("unable to get the release content", resp.StatusCode);
  return {};
}

}  // namespace qor::remote
