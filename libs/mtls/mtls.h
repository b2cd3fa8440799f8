#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/base/thread_annotations.h"
#include "libs/mtls/crypto.h"
#include "libs/mtls/keypair_storage.h"

namespace qor::mtls {

struct MTlsOptions {
  bool UseOsKeychain = false;
  std::string OsKeychainPrefix;  // name prefix of keychain entries
  std::string BasePath;          // folder of the two files
  std::string CrtFilePath;       // certificate file name, relative to BasePath
  std::string KeyFilePath;       // private key file name, relative to BasePath
};

// The device identity: the key pair kept by a KeyPairStorage, loaded once per
// process. Shared by its users (std::shared_ptr); every operation may be
// called from any thread, and readers see either the identity before or
// after a Load, never a mix.
class MTls {
 public:
  using Time = std::chrono::system_clock::time_point;

  explicit MTls(MTlsOptions options);
  MTls(const MTls&) = delete;
  MTls& operator=(const MTls&) = delete;

  // The storage's IsAvailable.
  bool CanLoad();
  // Reads the pair from the storage and parses the leaf; fails with
  // "already loaded", "key and/or cert are not available",
  // "unable to load mtls crt and key : <cause>", "unable to parse mtls crt : <cause>".
  Error Load();
  // Whether the stored pair would load: Load's errors, without loading it.
  Error CheckStored();
  // Moves a stored identity that is not loaded out of the way (the
  // storage's KeepAside), so that a registration can store a new one.
  // Fails with "already loaded" when the store is loaded: the identity in
  // use is never moved.
  Result<std::vector<std::string>> KeepStoredAside();

  bool IsLoaded() const;
  bool IsOsKeychainEnabled() const { return options.UseOsKeychain; }
  const MTlsOptions& Options() const { return options; }
  // Subject common name of the leaf; empty until loaded.
  std::string GetDeviceId() const;

  // A copy of the loaded pair (chain, key and their PEM forms); "not loaded" before.
  Result<TlsCertificate> GetTlsCertificate() const;
  // The parsed leaf; null until loaded.
  X509Certificate GetX509Certificate() const;
  // The leaf's RSA public key; fails with "not loaded" or "public key is not rsa".
  Result<PublicKey> GetPublicKey() const;
  // The pair's RSA private key; fails with "not loaded" or "private key is not rsa".
  Result<PrivateKey> GetPrivateKey() const;

  // RSAES-OAEP with SHA-256 (hash and MGF1) and an empty label.
  Result<Bytes> EncryptOAEPWithPublicKey(std::string_view plaintext) const;
  Result<std::string> EncryptOAEPWithPublicKeyToBase64(std::string_view plaintext) const;
  Result<Bytes> DecryptOAEPWithPrivateKey(std::string_view ciphertext) const;
  // Fails with "unable to decode base64 input : <cause>" on bad Base64.
  Result<Bytes> DecryptOAEPWithPrivateKeyFromBase64(std::string_view text) const;
  // Fails with "unable decrypt input : <cause>".
  Result<std::string> DecryptOAEPToStringWithPrivateKeyFromBase64(std::string_view text) const;

  // True when t is strictly later than NotAfter. Not loaded: true and "not loaded".
  Result<bool> IsExpiringOrExpired(Time t) const;
  // True when NotBefore < t < NotAfter. Not loaded: true and "not loaded".
  Result<bool> IsUsable(Time t) const;

  // The storage chosen at construction, owned by this store.
  KeyPairStorage& GetKeyPairStorage() { return *keyPairStorage; }

 private:
  // Reads and parses the stored pair: the steps of Load after its first.
  Error readStored(TlsCertificate& pair, X509Certificate& leaf);

  const MTlsOptions options;
  const std::unique_ptr<KeyPairStorage> keyPairStorage;

  mutable qor::SharedMutex mu;
  bool isLoaded QOR_GUARDED_BY(mu) = false;
  TlsCertificate tlsCertificate QOR_GUARDED_BY(mu);
  X509Certificate x509Certificate QOR_GUARDED_BY(mu);
  std::string deviceId QOR_GUARDED_BY(mu);
};

// Never fails: with UseOsKeychain the storage is the keychain placeholder,
// otherwise the file storage with BasePath joined to each file name.
Result<std::shared_ptr<MTls>> NewMTls(MTlsOptions options);

}  // namespace qor::mtls
