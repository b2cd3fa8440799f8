#pragma once

// Key, certificate and encoding primitives of the device identity, on top of
// OpenSSL 3's EVP interfaces. Every value here is an immutable handle: copies
// share the same OpenSSL object, which OpenSSL allows to be used read-only
// from several threads at once.

#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace qor::mtls {

// Bytes travel as std::string throughout (like fs::ReadFile).
using Bytes = std::string;

// ---------------------------------------------------------------------------
// PEM

// OpenSSL's PEM reader underneath: text outside blocks is skipped, a block
// needs its begin and end lines of the same type and a Base64 body that
// OpenSSL accepts, and a block with an empty body is not a block. Headers
// ("Proc-Type: ...") are read over, not kept.
struct PemBlock {
  std::string Type;   // "CERTIFICATE", "RSA PRIVATE KEY", ...
  std::string Bytes;  // the decoded body
};

// Finds the first well-formed PEM block in `data`; a broken block before it
// is passed over. `rest` (when given) receives what follows the block, or
// all of `data` when there is none.
std::optional<PemBlock> PemDecode(std::string_view data, std::string_view* rest = nullptr);
// Every well-formed block, in order.
std::vector<PemBlock> PemDecodeAll(std::string_view data);
// "-----BEGIN T-----\n", the Base64 body in lines of 64 characters,
// "-----END T-----\n"; headers are not written.
std::string PemEncode(std::string_view type, std::string_view der);

// ---------------------------------------------------------------------------
// Keys

class PublicKey {
 public:
  PublicKey() = default;
  // Takes over one reference of `pkey` (may be null).
  explicit PublicKey(EVP_PKEY* pkey);

  explicit operator bool() const { return p_ != nullptr; }
  EVP_PKEY* get() const { return p_.get(); }
  bool IsRsa() const;
  // Modulus size in bits (0 when not RSA).
  int Bits() const;
  // DER SubjectPublicKeyInfo.
  Result<Bytes> MarshalPKIX() const;
  bool Equal(const PublicKey& other) const;

 private:
  std::shared_ptr<EVP_PKEY> p_;
};

// A private key as loaded; the identity's keys are RSA, but a key pair loaded
// from files may hold another kind, which callers test with IsRsa.
class PrivateKey {
 public:
  PrivateKey() = default;
  // Takes over one reference of `pkey` (may be null).
  explicit PrivateKey(EVP_PKEY* pkey);

  explicit operator bool() const { return p_ != nullptr; }
  EVP_PKEY* get() const { return p_.get(); }
  bool IsRsa() const;
  int Bits() const;
  PublicKey Public() const;
  // PKCS#1 RSAPrivateKey DER (RSA keys only).
  Result<Bytes> MarshalPKCS1() const;
  // One "RSA PRIVATE KEY" PEM block of MarshalPKCS1 (a secret: never log it).
  Result<std::string> PemPKCS1() const;

 private:
  std::shared_ptr<EVP_PKEY> p_;
};

// PKCS#1 RSAPrivateKey DER, the whole input.
Result<PrivateKey> ParsePKCS1PrivateKey(std::string_view der);
// PKCS#1, PKCS#8 or a type-specific EC key, the whole input.
Result<PrivateKey> ParsePrivateKey(std::string_view der);

// ---------------------------------------------------------------------------
// X.509 certificates

class X509Certificate {
 public:
  using Time = std::chrono::system_clock::time_point;

  X509Certificate() = default;
  // Takes over `x509` (may be null).
  explicit X509Certificate(X509* x509);

  explicit operator bool() const { return p_ != nullptr; }
  X509* get() const { return p_.get(); }

  Bytes Der() const;
  std::string Pem() const;
  // The subject's common name; with several, the last one, as common
  // certificate libraries read it. Empty when there is none.
  std::string SubjectCommonName() const;
  std::string IssuerCommonName() const;
  // DNS names and IP addresses (as text) of the subject alternative names.
  std::vector<std::string> DNSNames() const;
  std::vector<std::string> IPAddresses() const;
  // Full-precision decimal text, "-" first when negative.
  std::string SerialNumber() const;
  Time NotBefore() const;
  Time NotAfter() const;
  PublicKey GetPublicKey() const;

 private:
  std::shared_ptr<X509> p_;
};

// One DER certificate, the whole input.
Result<X509Certificate> ParseCertificate(std::string_view der);

// ---------------------------------------------------------------------------
// TLS client identity

// A certificate chain with the private key of its leaf, in the forms that
// its users need: DER blocks, the parsed leaf, and PEM text for TLS stacks
// that take the identity from memory (libcurl's CURLOPT_SSLCERT_BLOB and
// CURLOPT_SSLKEY_BLOB with type "PEM").
struct TlsCertificate {
  std::vector<Bytes> Certificate;  // DER blocks, leaf first
  PrivateKey Key;
  X509Certificate Leaf;
  std::string CertificatePem;  // the chain as "CERTIFICATE" blocks, leaf first
  std::string KeyPem;          // the key as one PEM block; a secret, never log it

  bool Empty() const { return Certificate.empty(); }
};

// Identity files (a certificate chain, a key) are a few kilobytes; a larger
// file is refused instead of being read whole.
inline constexpr std::size_t kMaxIdentityFileSize = 1u << 20;

// Reads a key pair from PEM data: every "CERTIFICATE" block of `certPem`
// forms the chain, the first "... PRIVATE KEY" block of `keyPem` holds the
// key, which must be the private half of the leaf's public key.
Result<TlsCertificate> X509KeyPair(std::string_view certPem, std::string_view keyPem);
// The same from two regular files of at most kMaxIdentityFileSize bytes.
Result<TlsCertificate> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile);

// The text of OpenSSL's oldest queued error (or `fallback`); clears the queue.
std::string OpenSslErrorText(std::string_view fallback);

}  // namespace qor::mtls
