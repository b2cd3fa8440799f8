#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/mtls/crypto.h"

namespace qor::mtls {

// Where the identity's certificate and private key are kept. Implementations
// are safe to call from several threads.
class KeyPairStorage {
 public:
  virtual ~KeyPairStorage() = default;

  // The loaded key pair (certificate chain and key).
  virtual Result<TlsCertificate> GetCert() = 0;
  // The private key alone.
  virtual Result<PrivateKey> GetPrivateKey() = 0;
  // Both certificate and key are present.
  virtual bool IsAvailable() = 0;
  virtual bool IsCertAvailable() = 0;
  virtual bool IsKeyAvailable() = 0;
  // Reads certificate and key as a pair.
  virtual Error LoadKeyPair() = 0;
  // Stores the certificate bytes unchanged.
  virtual Error SetCert(std::string_view crt) = 0;
  // Stores the private key.
  virtual Error SetPrivateKey(const PrivateKey& key) = 0;
  // Moves what is stored (certificate, key, whichever is there) out of the
  // way and forgets what was cached, so that a new identity can be stored
  // while the old one stays for a look; returns where it went.
  virtual Result<std::vector<std::string>> KeepAside() = 0;
};

}  // namespace qor::mtls
