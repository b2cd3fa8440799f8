#include "tools/test-support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "libs/base/fs.h"

namespace qor::testing {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

std::shared_ptr<X509> WrapX509(X509* x) { return std::shared_ptr<X509>(x, X509_free); }
std::shared_ptr<EVP_PKEY> WrapKey(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

Error SslError(const std::string& what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return Error::New(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return Error::New(what + ": " + buf);
}

std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

Result<std::shared_ptr<EVP_PKEY>> NewKey(KeyKind kind) {
  EVP_PKEY* k = kind == KeyKind::kRsa2048 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))
                                          : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!k) return {nullptr, SslError("key generation")};
  return {WrapKey(k), {}};
}

Result<std::string> KeyToPem(EVP_PKEY* key) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b) return {{}, SslError("bio")};
  int ok = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA
               ? PEM_write_bio_PrivateKey_traditional(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
               : PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  if (!ok) return {{}, SslError("write key")};
  return {BioText(b.get()), {}};
}

Result<std::string> CertPemOf(X509* x) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b || !PEM_write_bio_X509(b.get(), x)) return {{}, SslError("write certificate")};
  return {BioText(b.get()), {}};
}

Error AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return SslError("extension " + value);
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok ? Error() : SslError("add extension");
}

// Builds and signs a certificate; `issuer` null means self-signed.
Result<std::shared_ptr<X509>> Build(const CertOptions& o, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey) {
  auto cert = WrapX509(X509_new());
  if (!cert) return {nullptr, SslError("x509")};
  X509* x = cert.get();
  X509_set_version(x, 2);

  BIGNUM* bnRaw = nullptr;
  std::string serial = o.SerialDecimal.empty() ? RandomSerialDecimal() : o.SerialDecimal;
  int used = BN_dec2bn(&bnRaw, serial.c_str());
  BnPtr bn(bnRaw);
  if (used <= 0 || static_cast<size_t>(used) != serial.size()) {
    return {nullptr, Error::New("invalid serial number " + serial)};
  }
  if (!BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x))) return {nullptr, SslError("serial")};

  auto toTime = [](CertOptions::Time t) { return static_cast<time_t>(std::chrono::system_clock::to_time_t(t)); };
  if (!ASN1_TIME_set(X509_getm_notBefore(x), toTime(o.NotBefore)) ||
      !ASN1_TIME_set(X509_getm_notAfter(x), toTime(o.NotAfter))) {
    return {nullptr, SslError("validity")};
  }

  X509_NAME* name = X509_get_subject_name(x);
  auto subject = o.Subject;
  if (subject.empty()) subject.emplace_back("CN", o.CommonName);
  for (const auto& [field, value] : subject) {
    if (!X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0)) {
      return {nullptr, SslError("subject " + field)};
    }
  }
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  if (!X509_set_pubkey(x, subjectKey)) return {nullptr, SslError("public key")};

  X509* iss = issuer ? issuer : x;
  if (Error e = AddExt(x, iss, NID_basic_constraints, o.IsCa ? "critical,CA:TRUE" : "critical,CA:FALSE")) {
    return {nullptr, e};
  }
  std::string usage = o.IsCa ? "critical,keyCertSign,cRLSign,digitalSignature" : "critical,digitalSignature";
  if (!o.IsCa && EVP_PKEY_get_base_id(subjectKey) == EVP_PKEY_RSA) usage += ",keyEncipherment";
  if (Error e = AddExt(x, iss, NID_key_usage, usage)) return {nullptr, e};
  std::string eku;
  if (o.ServerAuth) eku = "serverAuth";
  if (o.ClientAuth) eku += eku.empty() ? "clientAuth" : ",clientAuth";
  if (!eku.empty()) {
    if (Error e = AddExt(x, iss, NID_ext_key_usage, eku)) return {nullptr, e};
  }
  std::string san;
  for (const auto& d : o.DnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : o.IpAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) {
    if (Error e = AddExt(x, iss, NID_subject_alt_name, san)) return {nullptr, e};
  }
  if (Error e = AddExt(x, iss, NID_subject_key_identifier, "hash")) return {nullptr, e};
  if (issuer) {
    if (Error e = AddExt(x, iss, NID_authority_key_identifier, "keyid:always")) return {nullptr, e};
  }
  if (!X509_sign(x, issuerKey, EVP_sha256())) return {nullptr, SslError("sign")};
  return {cert, {}};
}

}  // namespace

std::string RandomSerialDecimal() {
  unsigned char buf[16];
  if (RAND_bytes(buf, sizeof buf) != 1) {
    for (auto& b : buf) b = static_cast<unsigned char>(std::rand());
  }
  buf[0] &= 0x7f;  // positive
  buf[0] |= 0x40;  // always wider than 64 bits
  BnPtr bn(BN_bin2bn(buf, sizeof buf, nullptr));
  char* dec = bn ? BN_bn2dec(bn.get()) : nullptr;
  std::string out = dec ? dec : "1";
  OPENSSL_free(dec);
  return out;
}

Result<std::string> GenerateKeyPem(KeyKind kind) {
  auto [key, err] = NewKey(kind);
  if (err) return {{}, err};
  return KeyToPem(key.get());
}

Result<TestCa> TestCa::New(const std::string& commonName, KeyKind kind, std::chrono::hours validity) {
  auto [key, err] = NewKey(kind);
  if (err) return {{}, err};
  CertOptions o;
  o.CommonName = commonName;
  o.IsCa = true;
  o.NotAfter = std::chrono::system_clock::now() + validity;
  auto [cert, cerr] = Build(o, key.get(), nullptr, key.get());
  if (cerr) return {{}, cerr};
  TestCa ca;
  ca.cert_ = cert;
  ca.key_ = key;
  auto [cp, e1] = CertPemOf(cert.get());
  auto [kp, e2] = KeyToPem(key.get());
  if (e1 || e2) return {{}, e1 ? e1 : e2};
  ca.certPem_ = cp;
  ca.keyPem_ = kp;
  return {std::move(ca), {}};
}

Result<TestCa> TestCa::FromPem(const std::string& certPem, const std::string& keyPem) {
  BioPtr cb(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
  BioPtr kb(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  if (!cb || !kb) return {{}, SslError("bio")};
  auto cert = WrapX509(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!cert) return {{}, SslError("read authority certificate")};
  auto key = WrapKey(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!key) return {{}, SslError("read authority key")};
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return {{}, SslError("authority key does not match its certificate")};
  }
  TestCa ca;
  ca.cert_ = cert;
  ca.key_ = key;
  ca.certPem_ = certPem;
  ca.keyPem_ = keyPem;
  return {std::move(ca), {}};
}

Result<std::string> TestCa::IssueForKey(EVP_PKEY* subjectKey, const CertOptions& options) const {
  auto [cert, err] = Build(options, subjectKey, cert_.get(), key_.get());
  if (err) return {{}, err};
  return CertPemOf(cert.get());
}

Result<PemPair> TestCa::Issue(const CertOptions& options) const {
  auto [key, err] = NewKey(options.Key);
  if (err) return {{}, err};
  auto [cert, cerr] = IssueForKey(key.get(), options);
  if (cerr) return {{}, cerr};
  auto [kp, kerr] = KeyToPem(key.get());
  if (kerr) return {{}, kerr};
  return {PemPair{cert, kp}, {}};
}

Result<PemPair> TestCa::IssueServer(std::vector<std::string> names) const {
  CertOptions o;
  o.CommonName = names.empty() ? "localhost" : names.front();
  for (const auto& n : names) {
    bool ip = n.find(':') != std::string::npos ||
              (!n.empty() && n.find_first_not_of("0123456789.") == std::string::npos);
    (ip ? o.IpAddresses : o.DnsNames).push_back(n);
  }
  o.ServerAuth = true;
  o.Key = KeyKind::kEcP256;
  return Issue(o);
}

Result<PemPair> TestCa::IssueClient(const std::string& commonName, KeyKind kind, std::chrono::hours validity) const {
  CertOptions o;
  o.CommonName = commonName;
  o.DnsNames = {commonName + ".device.qor"};
  o.ClientAuth = true;
  o.Key = kind;
  o.NotAfter = std::chrono::system_clock::now() + validity;
  return Issue(o);
}

Error TestCa::WriteCertFile(const std::string& path) const { return fs::WriteFileAtomic(path, certPem_, 0644); }

Error WritePemPair(const PemPair& pair, const std::string& certPath, const std::string& keyPath) {
  if (Error e = fs::WriteFileAtomic(certPath, pair.CertPem, 0644)) return e;
  return fs::WriteFileAtomic(keyPath, pair.KeyPem, 0600);
}

}  // namespace qor::testing
