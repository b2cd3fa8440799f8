#include "libs/mtls/internal/keypair-oskeychain-storage/keypair_oskeychain_storage.h"

namespace qor::mtls {

// Nothing is kept on this platform: the reads fail, the writes are accepted
// and dropped, so the identity is never available.

Result<TlsCertificate> KeyPairOsKeychainStorage::GetCert() { return {{}, Error::New("not implemented yet")}; }

Result<PrivateKey> KeyPairOsKeychainStorage::GetPrivateKey() { return {{}, Error::New("not implemented yet")}; }

bool KeyPairOsKeychainStorage::IsAvailable() { return false; }

bool KeyPairOsKeychainStorage::IsCertAvailable() { return false; }

bool KeyPairOsKeychainStorage::IsKeyAvailable() { return false; }

Error KeyPairOsKeychainStorage::LoadKeyPair() { return {}; }

Error KeyPairOsKeychainStorage::SetCert(std::string_view) { return {}; }

Error KeyPairOsKeychainStorage::SetPrivateKey(const PrivateKey&) { return {}; }

Result<std::vector<std::string>> KeyPairOsKeychainStorage::KeepAside() {
  return {{}, Error::New("not implemented yet")};
}

}  // namespace qor::mtls
