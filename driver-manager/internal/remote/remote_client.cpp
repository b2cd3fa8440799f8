#include "driver-manager/internal/remote/remote_client.h"

#include <chrono>
#include <cstdint>
#include <utility>

#include <openssl/crypto.h>

#include "libs/base/fs.h"
#include "libs/mtls/crypto.h"
#include "libs/mtls/pkg/helper/helper.h"

namespace qor::remote {

namespace {

using events::ManagerEvent;
using std::chrono::system_clock;

constexpr std::chrono::hours kDefaultRenewDelay{360};

bool Is2xx(long status) { return status >= 200 && status <= 299; }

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
                                              std::shared_ptr<events::ManagerEventHandlerInterface> bus) {
  std::unique_ptr<RemoteClient> rc(new RemoteClient(std::move(config), std::move(deviceType), state, std::move(bus)));
  rc->start();
  return rc;
}

RemoteClient::RemoteClient(std::shared_ptr<config::Config> config, std::string deviceType, state::State& state,
                           std::shared_ptr<events::ManagerEventHandlerInterface> bus)
    : config_(std::move(config)), deviceType_(std::move(deviceType)), state_(state), h_(std::move(bus)) {
  subscriber_.Events = events::NewEventQueue(kQueueCapacity);
  subscriber_.Subscriptions = SubscribedTypes();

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

  client_ = std::make_unique<qor_client::QorClient>(apiUri, bearer, config_->GetUserAgent(), transport);

  mtls::MTlsOptions options;
  options.UseOsKeychain = osKeychain;
  options.OsKeychainPrefix = "";
  options.BasePath = config_->GetBasePath();
  options.CrtFilePath = crtFile;
  options.KeyFilePath = keyFile;
  mtls_ = mtls::NewMTls(std::move(options)).value;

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
  pumpThread_ = std::jthread([this](std::stop_token stop) { pump(std::move(stop)); });
  listenThread_ = std::jthread([this](std::stop_token stop) { listen(std::move(stop)); });
}

RemoteClient::~RemoteClient() { Stop(); }

void RemoteClient::Stop() {
  std::call_once(stopOnce_, [this] {
    pumpThread_.request_stop();
    listenThread_.request_stop();  // wakes the listening task (see listen)
    {
      qor::MutexLock lock(mu_);
      pending_.clear();
    }
    // Leaving the bus closes the queue, which ends the pump.
    h_->Unsubscribe(subscriber_);
    if (pumpThread_.joinable()) pumpThread_.join();
    if (listenThread_.joinable()) listenThread_.join();
  });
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
    {
      qor::MutexLock lock(mu_);
      while (!stop.stop_requested() && !pumpDone_ && pending_.empty()) lock.Wait(cv_);
      if (stop.stop_requested() || pending_.empty()) return;
      e = std::move(pending_.front());
      pending_.pop_front();
    }
    handle(e, stop);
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
  if (state_.IsRegistered || mtls_->GetKeyPairStorage().IsAvailable()) return Error::New("already registered");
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

Error RemoteClient::registerDevice(const std::string& deviceId) {
  auto& storage = mtls_->GetKeyPairStorage();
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
  if (!Is2xx(resp.StatusCode)) return Error::New("failed to sign csr on remote api : " + resp.Body);
  if (Error bad = CheckCertificateForKey(resp.Body, key)) return bad;
  return storage.SetCert(resp.Body);
}

void RemoteClient::Renew(bool onRequest, bool force) {
  auto& sec = section();
  const bool enabled = onRequest || force || sec.Key("mtls_auto_renew").MustBool(true);
  if (!enabled) {
    publish(events::MTLS__AUTO_RENEW_DISABLED);
    return;
  }
  qor::MutexLock renewing(renewMu_);
  const auto limit = LimitFromNow(sec.Key("mtls_auto_renew_delay").MustDuration(kDefaultRenewDelay));
  auto [expiring, checkErr] = mtls_->IsExpiringOrExpired(limit);
  if (checkErr) {
    publishText(events::MTLS__RENEWING_CHECK_ERR, checkErr.Text());
    return;
  }
  if (!expiring && !force) {
    publish(events::MTLS__RENEW_NOT_REQUIRED);
    return;
  }
  publish(events::MTLS__RENEWING);
  const bool newKey = sec.Key("mtls_auto_renew_privatekey").MustBool(false);
  auto [refused, err] = renew(newKey);
  if (!err) {
    publish(events::MTLS__RENEWED);
  } else if (refused) {
    publishText(events::MTLS__RENEWING_RES_ERR, err.Text());
  } else {
    publishText(events::MTLS__RENEWING_ERR, err.Text());
  }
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
  if (!Is2xx(resp.StatusCode)) return {true, Error::New("failed to sign csr on remote api : " + resp.Body)};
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
  return Error::New("failed to pair app on remote api : " + resp.Body);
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
      publish(events::MTLS__PAIRED);
    } else if (app.err.Text() != kErrNotPairedWithApp) {
      publishText(events::MTLS__APP_DETAILS_RES_ERR, app.err.Text());
      errorReported = true;
    }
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
  out.err = Error::New("failed to get app on remote api : " + resp.Body);
  return out;
}

// ---------------------------------------------------------------------------
// Releases

Result<std::vector<qor_client::Release>> RemoteClient::GetLatestReleases(const qor_client::RemoteState& state) {
  auto [resp, err] = qor_device_client::CallPostComponentsReleasesLatest(*deviceClient_, state);
  if (err) return {{}, err};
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
  return Error::New("unable to update last installed releases");
}

Error RemoteClient::GetReleaseContentThroughMTLS(const std::string& releaseId,
                                                 const std::function<bool(const char*, size_t)>& sink) {
  // The id goes into the request path as it is: only a canonical UUID may.
  auto [id, idErr] = qor_client::UUID::Parse(releaseId);
  if (idErr || id.String() != releaseId) return Error::New("invalid release id : " + releaseId);
  auto [resp, err] = qor_device_client::CallGetComponentReleaseProxied(*deviceClient_, releaseId, sink);
  if (err) return err;
  if (resp.StatusCode != 200) return Error::New("unable to get the release content");
  return {};
}

}  // namespace qor::remote
