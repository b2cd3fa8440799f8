#pragma once

// Certificate requests and the two proofs that go with them: the request
// signature (binds a device id to a fresh salt and a time) and the
// previous-key signature (proves possession of the key being replaced).
// The device builds them; the remote service checks them with code of its
// own (the simulated service's is in tools/remote-sim/proofs.h).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/mtls/crypto.h"

namespace qor::mtls::helper {

inline constexpr int kRsaKeyBits = 2048;
inline constexpr std::string_view kSaltCharset = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
inline constexpr int kSaltLength = 64;
inline constexpr std::string_view kDeviceDnsNameFormat = "%s.device.qor";

// Subject of a request. Each value becomes its own relative distinguished
// name, in the order C, ST, L, O, OU, CN; empty values are left out.
struct Name {
  std::vector<std::string> Country;
  std::vector<std::string> Province;
  std::vector<std::string> Locality;
  std::vector<std::string> Organization;
  std::vector<std::string> OrganizationalUnit;
  std::string CommonName;
};

struct CertificateRequest {
  Name Subject;
  std::vector<std::string> DNSNames;
  // Text form ("127.0.0.1", "::1"); IPv4 addresses are encoded in 4 bytes,
  // IPv6 ones in 16.
  std::vector<std::string> IPAddresses;
};

// A 2048-bit RSA key with public exponent 65537.
Result<PrivateKey> GeneratePrivateKey();

// Subject C=FR, ST=Val-Serein, L=Mont-Ardel, O=Tarvel, OU=Nimbra, CN=deviceId;
// alternative names "<deviceId>.device.qor", 127.0.0.1, ::1.
CertificateRequest GenerateCertificateRequestTemplate(std::string_view deviceId);

// The PKCS#10 request (version 0) for the template and the key's public
// half, signed with SHA-256 with RSA, as one "CERTIFICATE REQUEST" PEM block.
// Fails only on a template that cannot be encoded (a name that is not valid
// UTF-8, a DNS name that is not ASCII, an IP address that does not parse) or
// a key that cannot sign.
Result<std::string> GeneratePemSignedCSR(const CertificateRequest& tmpl, const PrivateKey& key);

struct CSRSignature {
  std::string Signature;  // 128 lower-case hexadecimal characters
  std::string Salt;       // 64 characters of kSaltCharset
  int64_t Timestamp = 0;  // whole seconds since the epoch
};

// A fresh salt, the current time and their CSR_Sign; fails only when the
// random source does.
Result<CSRSignature> CSR_NewSign(std::string_view text);
// SHA-512, in lower-case hexadecimal, of CSR_SignMessage(text, salt, timestamp).
std::string CSR_Sign(std::string_view text, std::string_view salt, int64_t timestamp);
// "<first half of salt>+<text>+<second half of salt>+<timestamp>"; a salt of
// n >= 2 bytes splits after n/2 bytes, a shorter one is all first half.
std::string CSR_SignMessage(std::string_view text, std::string_view salt, int64_t timestamp);

// `length` bytes drawn uniformly from `charset` (indexed by byte) with
// OpenSSL's cryptographic random source. An empty charset gives "".
Result<std::string> randomStringWithCharset(int length, std::string_view charset);

struct PreviousCrtInfo {
  std::string DeviceId;
  std::string SerialNumber;  // full-precision decimal
  Error err;
};

// Device id (subject common name) and serial number of the certificate being
// renewed; fails with "no previous cert provided" or
// "unable to extract device type : no dns names".
PreviousCrtInfo ExtractDeviceIdDeviceTypeAndSerialNumberFromPreviousCrt(const X509Certificate& crt);

// RSASSA-PSS (SHA-512, MGF1 SHA-512, longest salt) of the hex-decoded request
// signature, taken as a SHA-512 digest and not hashed again; Base64.
// Fails with "unable to decode signature : <cause>" or
// "unable to sign with previous private key :<cause>".
Result<std::string> GeneratePreviousKeySignature(std::string_view signature, const PrivateKey& previousKey);

}  // namespace qor::mtls::helper
