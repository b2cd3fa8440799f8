#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "libs/base/thread_annotations.h"
#include "libs/mtls/keypair_storage.h"

namespace qor::mtls {

// Keeps the certificate and the private key in two PEM files. The
// certificate file holds the service's answer as received; the key file one
// "RSA PRIVATE KEY" block (PKCS#1, unencrypted). Both are replaced whole, so
// that a crash leaves either the old or the new file.
class KeyPairFileStorage : public KeyPairStorage {
 public:
  static constexpr mode_t kCrtFileMode = 0644;
  static constexpr mode_t kKeyFileMode = 0600;

  KeyPairFileStorage(std::string crtFilePath, std::string keyFilePath);

  Result<TlsCertificate> GetCert() override;
  Result<PrivateKey> GetPrivateKey() override;
  bool IsAvailable() override;
  bool IsCertAvailable() override;
  bool IsKeyAvailable() override;
  Error LoadKeyPair() override;
  Error SetCert(std::string_view crt) override;
  Error SetPrivateKey(const PrivateKey& key) override;
  // Each file present becomes "<file>.unreadable" ("-N" added when that
  // name is taken). On failure the files already moved stay moved and the
  // error says which one could not follow.
  Result<std::vector<std::string>> KeepAside() override;

  // The pair is cached (a LoadKeyPair succeeded).
  bool IsKeyPairLoaded();

  const std::string& CrtFilePath() const { return crtFilePath; }
  const std::string& KeyFilePath() const { return keyFilePath; }

 private:
  Error loadKeyPairLocked() QOR_REQUIRES(mu);

  const std::string crtFilePath;
  const std::string keyFilePath;

  qor::Mutex mu;
  PrivateKey privateKey QOR_GUARDED_BY(mu);
  std::optional<TlsCertificate> tlsCertificate QOR_GUARDED_BY(mu);
};

}  // namespace qor::mtls
