#include "libs/mtls/pkg/helper/helper.h"

#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>

#include "libs/base/encoding.h"

namespace qor::mtls::helper {

namespace {

struct Free {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(GENERAL_NAME* p) const { GENERAL_NAME_free(p); }
  void operator()(ASN1_STRING* p) const { ASN1_STRING_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(STACK_OF(X509_EXTENSION) * p) const { sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// Characters that an ASN.1 PrintableString may hold; anything else makes the
// value a UTF8String.
bool IsPrintableStringChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '\'' ||
         c == '(' || c == ')' || c == '+' || c == ',' || c == '-' || c == '.' || c == '/' || c == ':' || c == '=' ||
         c == '?';
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

Error AddNameEntry(X509_NAME* name, int nid, const std::string& value) {
  int type = V_ASN1_PRINTABLESTRING;
  for (unsigned char c : value) {
    if (!IsPrintableStringChar(c)) {
      type = V_ASN1_UTF8STRING;
      break;
    }
  }
  if (type == V_ASN1_UTF8STRING && !IsValidUtf8(value)) {
    return Error::New("subject value is not valid utf-8");
  }
  // set 0: a relative distinguished name of its own for every value.
  if (X509_NAME_add_entry_by_NID(name, nid, type, reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    return Error::New(OpenSslErrorText("unable to add subject attribute"));
  }
  return {};
}

Result<Ptr<GENERAL_NAMES>> SubjectAltNames(const CertificateRequest& tmpl) {
  Ptr<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
  if (!names) return {nullptr, Error::New("out of memory")};
  auto push = [&](int type, int asnType, std::string_view bytes) -> Error {
    Ptr<ASN1_STRING> s(ASN1_STRING_type_new(asnType));
    Ptr<GENERAL_NAME> gn(GENERAL_NAME_new());
    if (!s || !gn || ASN1_STRING_set(s.get(), bytes.data(), static_cast<int>(bytes.size())) != 1) {
      return Error::New("out of memory");
    }
    GENERAL_NAME_set0_value(gn.get(), type, s.release());
    if (sk_GENERAL_NAME_push(names.get(), gn.get()) <= 0) return Error::New("out of memory");
    gn.release();
    return {};
  };
  for (const auto& dns : tmpl.DNSNames) {
    for (unsigned char c : dns) {
      if (c >= 0x80) return {nullptr, Error::New("\"" + dns + "\" cannot be encoded as an IA5String")};
    }
    if (auto err = push(GEN_DNS, V_ASN1_IA5STRING, dns)) return {nullptr, err};
  }
  for (const auto& ip : tmpl.IPAddresses) {
    unsigned char buf[16];
    std::string_view bytes;
    if (::inet_pton(AF_INET, ip.c_str(), buf) == 1) {
      bytes = std::string_view(reinterpret_cast<char*>(buf), 4);
    } else if (::inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
      bytes = std::string_view(reinterpret_cast<char*>(buf), 16);
    } else {
      return {nullptr, Error::New("invalid ip address \"" + ip + "\"")};
    }
    if (auto err = push(GEN_IPADD, V_ASN1_OCTET_STRING, bytes)) return {nullptr, err};
  }
  return {std::move(names), {}};
}

// Sets RSASSA-PSS with SHA-512 for the digest and MGF1.
bool SetPss(EVP_PKEY_CTX* ctx, int saltLen) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha512()) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha512()) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, saltLen) > 0;
}

constexpr size_t kSha512Size = 64;

}  // namespace

Result<PrivateKey> GeneratePrivateKey() {
  Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  Ptr<BIGNUM> e(BN_new());
  EVP_PKEY* pkey = nullptr;
  if (!ctx || !e || BN_set_word(e.get(), RSA_F4) != 1 || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kRsaKeyBits) <= 0 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) <= 0 || EVP_PKEY_generate(ctx.get(), &pkey) <= 0) {
    return {{}, Error::New(OpenSslErrorText("rsa key generation failed"))};
  }
  return {PrivateKey(pkey), {}};
}

CertificateRequest GenerateCertificateRequestTemplate(std::string_view deviceId) {
  CertificateRequest t;
  t.Subject.Country = {"FR"};
  t.Subject.Province = {"Val-Serein"};
  t.Subject.Locality = {"Mont-Ardel"};
  t.Subject.Organization = {"Tarvel"};
  t.Subject.OrganizationalUnit = {"Nimbra"};
  t.Subject.CommonName = std::string(deviceId);
  std::string dns(kDeviceDnsNameFormat);
  dns.replace(dns.find("%s"), 2, deviceId);
  t.DNSNames = {dns};
  t.IPAddresses = {"127.0.0.1", "::1"};
  return t;
}

Result<std::string> GeneratePemSignedCSR(const CertificateRequest& tmpl, const PrivateKey& key) {
  if (!key) return {{}, Error::New("no private key")};
  Ptr<X509_REQ> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) {
    return {{}, Error::New(OpenSslErrorText("unable to create certificate request"))};
  }
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  struct Attr {
    int nid;
    const std::vector<std::string>* values;
  };
  for (Attr a : {Attr{NID_countryName, &tmpl.Subject.Country}, Attr{NID_stateOrProvinceName, &tmpl.Subject.Province},
                 Attr{NID_localityName, &tmpl.Subject.Locality}, Attr{NID_organizationName, &tmpl.Subject.Organization},
                 Attr{NID_organizationalUnitName, &tmpl.Subject.OrganizationalUnit}}) {
    for (const auto& v : *a.values) {
      if (v.empty()) continue;
      if (auto err = AddNameEntry(name, a.nid, v)) return {{}, err};
    }
  }
  if (!tmpl.Subject.CommonName.empty()) {
    if (auto err = AddNameEntry(name, NID_commonName, tmpl.Subject.CommonName)) return {{}, err};
  }

  if (!tmpl.DNSNames.empty() || !tmpl.IPAddresses.empty()) {
    auto [names, err] = SubjectAltNames(tmpl);
    if (err) return {{}, err};
    Ptr<STACK_OF(X509_EXTENSION)> exts(sk_X509_EXTENSION_new_null());
    Ptr<X509_EXTENSION> san(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
    if (!exts || !san || sk_X509_EXTENSION_push(exts.get(), san.get()) <= 0) {
      return {{}, Error::New(OpenSslErrorText("unable to encode subject alternative names"))};
    }
    san.release();
    if (X509_REQ_add_extensions(req.get(), exts.get()) != 1) {
      return {{}, Error::New(OpenSslErrorText("unable to add extension request"))};
    }
  }

  if (X509_REQ_set_pubkey(req.get(), key.get()) != 1 || X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    return {{}, Error::New(OpenSslErrorText("unable to sign certificate request"))};
  }
  unsigned char* der = nullptr;
  int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) return {{}, Error::New(OpenSslErrorText("unable to encode certificate request"))};
  std::string pem = PemEncode("CERTIFICATE REQUEST", std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
  OPENSSL_free(der);
  return {std::move(pem), {}};
}

std::string CSR_SignMessage(std::string_view text, std::string_view salt, int64_t timestamp) {
  std::string_view first = salt;
  std::string_view second;
  if (salt.size() >= 2) {
    size_t h = salt.size() / 2;
    first = salt.substr(0, h);
    second = salt.substr(h);
  }
  std::string msg;
  msg.reserve(first.size() + text.size() + second.size() + 24);
  msg.append(first).append("+").append(text).append("+").append(second).append("+").append(std::to_string(timestamp));
  return msg;
}

std::string CSR_Sign(std::string_view text, std::string_view salt, int64_t timestamp) {
  std::string msg = CSR_SignMessage(text, salt, timestamp);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(msg.data(), msg.size(), md, &len, EVP_sha512(), nullptr) != 1) {
    // SHA-512 over memory does not fail short of a broken library.
    ERR_clear_error();
    return {};
  }
  return encoding::HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

Result<CSRSignature> CSR_NewSign(std::string_view text) {
  CSRSignature s;
  auto [salt, err] = randomStringWithCharset(kSaltLength, kSaltCharset);
  if (err) return {{}, err};
  s.Salt = std::move(salt);
  s.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  s.Signature = CSR_Sign(text, s.Salt, s.Timestamp);
  return {std::move(s), {}};
}

Result<std::string> randomStringWithCharset(int length, std::string_view charset) {
  if (length <= 0 || charset.empty()) return {};
  // The salt is what makes a request signature unique, so it comes from
  // OpenSSL's generator: seeded from the system, safe across threads, and
  // reseeded in a forked child, which a generator seeded once from the
  // clock is not. A 32-bit draw is used only below the largest multiple of
  // the alphabet's size, so that every character is equally likely.
  const uint64_t n = charset.size();
  const uint64_t limit = (uint64_t{1} << 32) / n * n;
  std::string out;
  out.reserve(static_cast<size_t>(length));
  uint32_t draws[64];
  while (out.size() < static_cast<size_t>(length)) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(draws), sizeof draws) != 1) {
      return {{}, Error::New("unable to draw random bytes : " + OpenSslErrorText("random source failed"))};
    }
    for (uint32_t v : draws) {
      if (v >= limit) continue;
      out += charset[v % n];
      if (out.size() == static_cast<size_t>(length)) break;
    }
  }
  return {std::move(out), {}};
}

PreviousCrtInfo ExtractDeviceIdDeviceTypeAndSerialNumberFromPreviousCrt(const X509Certificate& crt) {
  if (!crt) return {{}, {}, Error::New("no previous cert provided")};
  if (crt.DNSNames().empty()) return {{}, {}, Error::New("unable to extract device type : no dns names")};
  return {crt.SubjectCommonName(), crt.SerialNumber(), {}};
}

Result<std::string> GeneratePreviousKeySignature(std::string_view signature, const PrivateKey& previousKey) {
  auto [digest, decodeErr] = encoding::HexDecode(signature);
  if (decodeErr) return {{}, Error::Wrap("unable to decode signature : ", decodeErr)};
  auto fail = [](const std::string& cause) {
    return Result<std::string>{{}, Error::Wrap("unable to sign with previous private key :", Error::New(cause))};
  };
  if (!previousKey) return fail("no previous private key");
  if (!previousKey.IsRsa()) return fail("previous private key is not rsa");
  if (digest.size() != kSha512Size) return fail("input must be a sha-512 digest of 64 bytes");

  Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, previousKey.get(), nullptr));
  const auto* in = reinterpret_cast<const unsigned char*>(digest.data());
  size_t sigLen = 0;
  // RSA_PSS_SALTLEN_MAX: the longest salt the key allows (emLen - hLen - 2).
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 || !SetPss(ctx.get(), RSA_PSS_SALTLEN_MAX) ||
      EVP_PKEY_sign(ctx.get(), nullptr, &sigLen, in, digest.size()) <= 0) {
    return fail(OpenSslErrorText("signing failed"));
  }
  std::string sig(sigLen, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &sigLen, in, digest.size()) <= 0) {
    return fail(OpenSslErrorText("signing failed"));
  }
  sig.resize(sigLen);
  return {encoding::Base64Encode(sig), {}};
}

}  // namespace qor::mtls::helper
