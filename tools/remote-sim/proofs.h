#pragma once

// How the simulated service checks what a device sends to its public API:
// the certificate request, the request signature and, for a renewal, the
// previous-key signature. Written from the wire format with OpenSSL alone,
// on purpose apart from the product's own helpers, so that a mistake on the
// device's side fails here instead of being mirrored.

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace qor::remote_sim {

inline constexpr size_t kSaltLength = 64;
inline constexpr std::string_view kSaltAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// A certificate request as read from its PEM form, its own signature checked.
struct CertificateRequest {
  struct Attribute {
    std::string Type;    // short name: "C", "ST", "L", "O", "OU", "CN", ...
    std::string Value;   // UTF-8
    int StringType = 0;  // ASN.1 tag, e.g. V_ASN1_PRINTABLESTRING, V_ASN1_UTF8STRING
  };
  std::vector<Attribute> Subject;  // in encoding order
  bool OneAttributePerRdn = true;
  std::string CommonName;  // the last one, as certificate libraries read it
  std::vector<std::string> DNSNames;
  std::vector<std::string> IPAddresses;  // text form
  std::vector<size_t> IPAddressLengths;  // encoded length of each (4 or 16)
  bool SubjectAltNameCritical = false;
  long Version = 0;
  int SignatureNid = 0;            // e.g. NID_sha256WithRSAEncryption
  std::shared_ptr<EVP_PKEY> Key;   // the subject public key
};

// The first "CERTIFICATE REQUEST" block of `pem`; fails with
// "no certificate request pem block found", "malformed certificate request",
// "certificate request signature does not verify", ...
Result<CertificateRequest> ReadCertificateRequest(std::string_view pem);

// The request signature that the device must send for (device id, salt,
// timestamp): SHA-512 of "<salt's first half>+<device id>+<second half>+<timestamp>",
// the halves split after n/2 bytes of an n-byte salt (n >= 2; a shorter salt
// is all first half), as 128 lower-case hexadecimal digits.
std::string RequestSignature(std::string_view deviceId, std::string_view salt, int64_t timestamp);
// `signature` is exactly that text (compared in constant time).
bool RequestSignatureMatches(std::string_view deviceId, std::string_view salt, int64_t timestamp,
                             std::string_view signature);

// Checks a previous-key signature (standard Base64 of RSASSA-PSS with
// SHA-512 and MGF1 SHA-512, any salt length, over the request signature's
// 64 bytes taken as the digest) with the public key of the certificate being
// replaced. Empty on success; otherwise "invalid request signature : ...",
// "invalid previous key signature encoding : ...",
// "previous public key is not rsa" or "previous key signature does not verify".
Error VerifyPreviousKeySignature(std::string_view signature, std::string_view previousKeySignature,
                                 EVP_PKEY* previousPublicKey);

// The subject common name (the last one) of a certificate, as UTF-8.
std::string CommonNameOf(X509* certificate);

}  // namespace qor::remote_sim
