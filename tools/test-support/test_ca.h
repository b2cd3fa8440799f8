#pragma once

// A certificate authority for tests and simulators: makes authority, server
// and client certificates with their keys, in memory (PEM) or in files, so
// that tests run real HTTPS servers on loopback with an authority of their
// own. Not part of the product.

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/error.h"

namespace qor::testing {

enum class KeyKind {
  kRsa2048,  // what device identities use
  kEcP256,   // quick to make; enough for servers and authorities
};

struct PemPair {
  std::string CertPem;
  std::string KeyPem;  // "RSA PRIVATE KEY" (PKCS#1) for RSA, "PRIVATE KEY" (PKCS#8) otherwise
};

struct CertOptions {
  using Time = std::chrono::system_clock::time_point;

  std::string CommonName;
  // Full subject as (short name, value) pairs in order ("C", "FR"), each its
  // own RDN; when given, it replaces CommonName.
  std::vector<std::pair<std::string, std::string>> Subject;
  std::vector<std::string> DnsNames;
  std::vector<std::string> IpAddresses;  // text form, IPv4 or IPv6
  bool ServerAuth = false;
  bool ClientAuth = false;
  bool IsCa = false;
  Time NotBefore = std::chrono::system_clock::now() - std::chrono::hours(1);
  Time NotAfter = std::chrono::system_clock::now() + std::chrono::hours(24);
  // Decimal; empty: a random positive 127-bit number.
  std::string SerialDecimal;
  KeyKind Key = KeyKind::kEcP256;  // kind of a new key (Issue only)
};

// A fresh key as PEM.
Result<std::string> GenerateKeyPem(KeyKind kind);
// A random positive serial number wider than 64 bits, in decimal.
std::string RandomSerialDecimal();

class TestCa {
 public:
  // A new self-signed authority.
  static Result<TestCa> New(const std::string& commonName = "Qorvane Test CA", KeyKind kind = KeyKind::kEcP256,
                            std::chrono::hours validity = std::chrono::hours(24 * 3650));
  // An authority kept from an earlier run.
  static Result<TestCa> FromPem(const std::string& certPem, const std::string& keyPem);

  const std::string& CertPem() const { return certPem_; }
  const std::string& KeyPem() const { return keyPem_; }
  X509* Cert() const { return cert_.get(); }
  EVP_PKEY* Key() const { return key_.get(); }

  // A certificate for a new key.
  Result<PemPair> Issue(const CertOptions& options) const;
  // A certificate (PEM) for the public half of `subjectKey`.
  Result<std::string> IssueForKey(EVP_PKEY* subjectKey, const CertOptions& options) const;
  // A server certificate naming localhost, 127.0.0.1 and ::1 by default.
  Result<PemPair> IssueServer(std::vector<std::string> names = {"localhost", "127.0.0.1", "::1"}) const;
  // A client certificate (RSA 2048 by default, like device identities).
  Result<PemPair> IssueClient(const std::string& commonName, KeyKind kind = KeyKind::kRsa2048,
                              std::chrono::hours validity = std::chrono::hours(24)) const;

  // Writes the authority's certificate to `path` (mode 0644).
  Error WriteCertFile(const std::string& path) const;

 private:
  std::shared_ptr<X509> cert_;
  std::shared_ptr<EVP_PKEY> key_;
  std::string certPem_;
  std::string keyPem_;
};

// Writes a PEM pair as two files (certificate 0644, key 0600).
Error WritePemPair(const PemPair& pair, const std::string& certPath, const std::string& keyPath);

}  // namespace qor::testing
