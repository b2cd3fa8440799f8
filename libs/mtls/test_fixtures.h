#pragma once

// Keys and certificates shared by the identity tests.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "libs/base/fs.h"
#include "libs/mtls/crypto.h"
#include "libs/mtls/test_keys.h"
#include "libs/mtls/testing/pki.h"

namespace qor::mtls::fixtures {

inline PrivateKey FixedKey(size_t i) {
  auto block = PemDecode(kTestRsaKeys.at(i));
  if (!block) {
    ADD_FAILURE() << "test key " << i;
    return {};
  }
  auto [key, err] = ParsePKCS1PrivateKey(block->Bytes);
  if (err) ADD_FAILURE() << err.Text();
  return key;
}

// Three distinct 2048-bit RSA keys.
inline const PrivateKey& RsaKey(size_t i) {
  static const std::array<PrivateKey, 3> keys = {FixedKey(0), FixedKey(1), FixedKey(2)};
  return keys.at(i);
}

// A self-signed authority that issues the test certificates.
inline const testing::Authority& Ca() {
  static const testing::Authority ca = [] {
    testing::Authority a;
    a.Key = FixedKey(3);
    testing::CertificateProfile profile;
    profile.CommonName = "Qorvane Test Device CA";
    profile.IsCA = true;
    auto [crt, err] = testing::IssueCertificate(profile, a.Key.Public(), X509Certificate(), a.Key);
    if (err) ADD_FAILURE() << err.Text();
    a.Certificate = crt;
    return a;
  }();
  return ca;
}

inline std::chrono::system_clock::time_point Seconds(int64_t s) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(s));
}

// A device certificate for `key`, issued by the test authority.
inline X509Certificate DeviceCert(const PrivateKey& key, const std::string& cn,
                                  std::vector<std::string> dns = {"dev.device.qor"}, std::string serial = "4242",
                                  std::chrono::system_clock::time_point notBefore = Seconds(1700000000),
                                  std::chrono::system_clock::time_point notAfter = Seconds(2000000000)) {
  testing::CertificateProfile profile;
  profile.CommonName = cn;
  profile.DNSNames = std::move(dns);
  profile.SerialNumber = std::move(serial);
  profile.NotBefore = notBefore;
  profile.NotAfter = notAfter;
  profile.ClientAuth = true;
  auto [crt, err] = testing::IssueCertificate(profile, key.Public(), Ca().Certificate, Ca().Key);
  EXPECT_FALSE(err) << err.Text();
  return crt;
}

inline std::string KeyPem(const PrivateKey& key) {
  auto [pem, err] = key.PemPKCS1();
  EXPECT_FALSE(err) << err.Text();
  return pem;
}

inline void WriteFile(const std::string& path, const std::string& data) {
  ASSERT_FALSE(fs::WriteFileAtomic(path, data, 0600)) << path;
}

}  // namespace qor::mtls::fixtures
