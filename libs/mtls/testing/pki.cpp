#include "libs/mtls/testing/pki.h"

#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <memory>

#include "libs/mtls/pkg/helper/helper.h"

namespace qor::mtls::testing {

namespace {

struct Free {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(GENERAL_NAME* p) const { GENERAL_NAME_free(p); }
  void operator()(ASN1_STRING* p) const { ASN1_STRING_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

Error Fail(std::string_view what) { return Error::New(std::string(what) + ": " + OpenSslErrorText("failed")); }

Error AddExt(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  Ptr<X509_EXTENSION> ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) return Fail(std::string("extension ") + value);
  return {};
}

Error AddSan(X509* x, const CertificateProfile& profile) {
  if (profile.DNSNames.empty() && profile.IPAddresses.empty()) return {};
  Ptr<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
  auto push = [&](int type, int asnType, std::string_view bytes) -> bool {
    Ptr<ASN1_STRING> s(ASN1_STRING_type_new(asnType));
    Ptr<GENERAL_NAME> gn(GENERAL_NAME_new());
    if (!s || !gn || ASN1_STRING_set(s.get(), bytes.data(), static_cast<int>(bytes.size())) != 1) return false;
    GENERAL_NAME_set0_value(gn.get(), type, s.release());
    if (sk_GENERAL_NAME_push(names.get(), gn.get()) <= 0) return false;
    gn.release();
    return true;
  };
  for (const auto& d : profile.DNSNames) {
    if (!push(GEN_DNS, V_ASN1_IA5STRING, d)) return Fail("dns name");
  }
  for (const auto& ip : profile.IPAddresses) {
    unsigned char buf[16];
    size_t n = 0;
    if (::inet_pton(AF_INET, ip.c_str(), buf) == 1) {
      n = 4;
    } else if (::inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
      n = 16;
    } else {
      return Error::New("invalid ip address " + ip);
    }
    if (!push(GEN_IPADD, V_ASN1_OCTET_STRING, std::string_view(reinterpret_cast<char*>(buf), n))) {
      return Fail("ip address");
    }
  }
  if (X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return Fail("subject alternative names");
  }
  return {};
}

time_t ToTimeT(CertificateProfile::Time t) {
  return static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

Result<X509Certificate> IssueCertificate(const CertificateProfile& profile, const PublicKey& subjectKey,
                                         const X509Certificate& issuer, const PrivateKey& issuerKey) {
  if (!subjectKey || !issuerKey) return {{}, Error::New("missing key")};
  X509Certificate crt(X509_new());
  X509* x = crt.get();
  if (x == nullptr || X509_set_version(x, X509_VERSION_3) != 1) return {{}, Fail("certificate")};

  BIGNUM* bnRaw = nullptr;
  if (BN_dec2bn(&bnRaw, profile.SerialNumber.c_str()) == 0) return {{}, Error::New("invalid serial number")};
  Ptr<BIGNUM> bn(bnRaw);
  if (BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)) == nullptr) return {{}, Fail("serial number")};

  Ptr<X509_NAME> name(X509_NAME_new());
  if (!profile.CommonName.empty() &&
      X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(profile.CommonName.data()),
                                 static_cast<int>(profile.CommonName.size()), -1, 0) != 1) {
    return {{}, Fail("subject")};
  }
  if (X509_set_subject_name(x, name.get()) != 1 ||
      X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer.get()) : name.get()) != 1) {
    return {{}, Fail("names")};
  }
  if (ASN1_TIME_set(X509_getm_notBefore(x), ToTimeT(profile.NotBefore)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x), ToTimeT(profile.NotAfter)) == nullptr) {
    return {{}, Fail("validity")};
  }
  if (X509_set_pubkey(x, subjectKey.get()) != 1) return {{}, Fail("public key")};

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer.get() : x, x, nullptr, nullptr, 0);
  if (auto err = AddExt(x, &ctx, NID_basic_constraints, profile.IsCA ? "critical,CA:TRUE" : "critical,CA:FALSE")) {
    return {{}, err};
  }
  if (auto err = AddExt(x, &ctx, NID_key_usage,
                        profile.IsCA ? "critical,keyCertSign,cRLSign,digitalSignature"
                                  : "critical,digitalSignature,keyEncipherment")) {
    return {{}, err};
  }
  if (profile.ServerAuth || profile.ClientAuth) {
    std::string eku = profile.ServerAuth && profile.ClientAuth ? "serverAuth,clientAuth"
                      : profile.ServerAuth                  ? "serverAuth"
                                                         : "clientAuth";
    if (auto err = AddExt(x, &ctx, NID_ext_key_usage, eku.c_str())) return {{}, err};
  }
  if (auto err = AddExt(x, &ctx, NID_subject_key_identifier, "hash")) return {{}, err};
  if (issuer) {
    if (auto err = AddExt(x, &ctx, NID_authority_key_identifier, "keyid:always")) return {{}, err};
  }
  if (auto err = AddSan(x, profile)) return {{}, err};

  if (X509_sign(x, issuerKey.get(), EVP_sha256()) <= 0) return {{}, Fail("signature")};
  return {std::move(crt), {}};
}

Result<PrivateKey> GenerateRsaKey(int bits) {
  Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
      EVP_PKEY_generate(ctx.get(), &pkey) <= 0) {
    return {{}, Fail("rsa key")};
  }
  return {PrivateKey(pkey), {}};
}

Result<PrivateKey> GenerateEcKey() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (pkey == nullptr) return {{}, Fail("ec key")};
  return {PrivateKey(pkey), {}};
}

Result<Authority> NewAuthority(const std::string& commonName, int bits) {
  auto [key, err] = GenerateRsaKey(bits);
  if (err) return {{}, err};
  CertificateProfile profile;
  profile.CommonName = commonName;
  profile.IsCA = true;
  profile.SerialNumber = "1";
  profile.NotAfter = std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 10);
  auto [crt, crtErr] = IssueCertificate(profile, key.Public(), X509Certificate(), key);
  if (crtErr) return {{}, crtErr};
  return {Authority{crt, key}, {}};
}

}  // namespace qor::mtls::testing
