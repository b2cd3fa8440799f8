#pragma once

#include <string>

#include "libs/mtls/keypair_storage.h"

namespace qor::mtls {

// Placeholder for the operating system's keychain: it stores nothing on this
// platform, so an identity kept here never loads.
class KeyPairOsKeychainStorage : public KeyPairStorage {
 public:
  explicit KeyPairOsKeychainStorage(std::string prefix) : prefix(std::move(prefix)) {}

  // Both fail with "not implemented yet".
  Result<TlsCertificate> GetCert() override;
  Result<PrivateKey> GetPrivateKey() override;
  // Always false.
  bool IsAvailable() override;
  bool IsCertAvailable() override;
  bool IsKeyAvailable() override;
  // Succeed and do nothing.
  Error LoadKeyPair() override;
  Error SetCert(std::string_view crt) override;
  Error SetPrivateKey(const PrivateKey& key) override;
  // Fails with "not implemented yet": there is nothing to move.
  Result<std::vector<std::string>> KeepAside() override;

  const std::string& Prefix() const { return prefix; }

 private:
  const std::string prefix;
};

}  // namespace qor::mtls
