#pragma once

// A small certificate authority for tests and simulators: issues X.509
// certificates (authorities, servers, devices) for given keys. Not part of
// the product.

#include <chrono>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/mtls/crypto.h"

namespace qor::mtls::testing {

struct CertificateProfile {
  using Time = std::chrono::system_clock::time_point;

  std::string CommonName;
  std::vector<std::string> DNSNames;
  std::vector<std::string> IPAddresses;  // text form
  // Decimal, may be wider than 64 bits or negative.
  std::string SerialNumber = "1";
  Time NotBefore = std::chrono::system_clock::now() - std::chrono::hours(1);
  Time NotAfter = std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
  bool IsCA = false;
  bool ServerAuth = false;
  bool ClientAuth = false;
};

// Issues a certificate for `subjectKey` signed with SHA-256 by `issuerKey`;
// with a null `issuer` it is self-signed (issuer name = subject name).
Result<X509Certificate> IssueCertificate(const CertificateProfile& profile, const PublicKey& subjectKey,
                                         const X509Certificate& issuer, const PrivateKey& issuerKey);

// A key of the given RSA size (tests use small ones where the size does not
// matter, to save time).
Result<PrivateKey> GenerateRsaKey(int bits);
// An elliptic-curve (P-256) key, for tests of keys of the wrong kind.
Result<PrivateKey> GenerateEcKey();

// A self-signed authority with its key, ready to issue.
struct Authority {
  X509Certificate Certificate;
  PrivateKey Key;
};
Result<Authority> NewAuthority(const std::string& commonName, int bits = 2048);

}  // namespace qor::mtls::testing
