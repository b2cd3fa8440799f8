#include "tools/remote-sim/proofs.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <limits>

#include "libs/base/encoding.h"

namespace qor::remote_sim {

namespace {

struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(STACK_OF(X509_EXTENSION) * p) const { sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

std::string Utf8Of(const ASN1_STRING* s) {
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) {
    ERR_clear_error();
    return {};
  }
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

Error Refused(const char* text) {
  ERR_clear_error();
  return Error::New(text);
}

}  // namespace

Result<CertificateRequest> ReadCertificateRequest(std::string_view pem) {
  if (pem.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return {{}, Refused("no certificate request pem block found")};
  }
  Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // The first block of the right type, others passed over.
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  bool found = false;
  while (bio && !found) {
    name = header = nullptr;
    der = nullptr;
    const size_t before = BIO_pending(bio.get());
    if (PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) {
      // A broken block: the next one starts where OpenSSL stopped reading.
      const size_t left = BIO_pending(bio.get());
      const bool end = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE || left == 0 || left == before;
      ERR_clear_error();
      if (end) break;
      continue;
    }
    found = std::string_view(name) == "CERTIFICATE REQUEST";
    if (!found) {
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(der);
    }
  }
  if (!found) return {{}, Refused("no certificate request pem block found")};
  const unsigned char* p = der;
  Ptr<X509_REQ> req(d2i_X509_REQ(nullptr, &p, len));
  const bool whole = req && p == der + len;
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  if (!whole) return {{}, Refused("malformed certificate request")};

  CertificateRequest out;
  out.Key = std::shared_ptr<EVP_PKEY>(X509_REQ_get_pubkey(req.get()), EVP_PKEY_free);
  if (!out.Key) return {{}, Refused("certificate request has no usable public key")};
  if (X509_REQ_verify(req.get(), out.Key.get()) != 1) return {{}, Refused("certificate request signature does not verify")};
  out.Version = X509_REQ_get_version(req.get());
  out.SignatureNid = X509_REQ_get_signature_nid(req.get());

  const X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  const int count = X509_NAME_entry_count(subject);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, i);
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(e);
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    const char* sn = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
    out.Subject.push_back({sn ? sn : "?", Utf8Of(data), ASN1_STRING_type(data)});
    if (X509_NAME_ENTRY_set(e) != i) out.OneAttributePerRdn = false;
    if (nid == NID_commonName) out.CommonName = out.Subject.back().Value;
  }

  Ptr<STACK_OF(X509_EXTENSION)> exts(X509_REQ_get_extensions(req.get()));
  ERR_clear_error();
  for (int i = 0; exts && i < sk_X509_EXTENSION_num(exts.get()); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts.get(), i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name) continue;
    out.SubjectAltNameCritical = X509_EXTENSION_get_critical(ext) == 1;
    Ptr<GENERAL_NAMES> names(static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext)));
    if (!names) return {{}, Refused("malformed subject alternative names")};
    for (int k = 0; k < sk_GENERAL_NAME_num(names.get()); ++k) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), k);
      if (gn->type == GEN_DNS) {
        out.DNSNames.push_back(Utf8Of(gn->d.dNSName));
      } else if (gn->type == GEN_IPADD) {
        const int n = ASN1_STRING_length(gn->d.iPAddress);
        char buf[INET6_ADDRSTRLEN] = {};
        const int af = n == 4 ? AF_INET : n == 16 ? AF_INET6 : -1;
        if (af < 0 || ::inet_ntop(af, ASN1_STRING_get0_data(gn->d.iPAddress), buf, sizeof buf) == nullptr) {
          return {{}, Refused("malformed ip address in subject alternative names")};
        }
        out.IPAddresses.emplace_back(buf);
        out.IPAddressLengths.push_back(static_cast<size_t>(n));
      }
    }
  }
  return {std::move(out), {}};
}

std::string RequestSignature(std::string_view deviceId, std::string_view salt, int64_t timestamp) {
  const size_t half = salt.size() >= 2 ? salt.size() / 2 : salt.size();
  std::string message(salt.substr(0, half));
  message += '+';
  message += deviceId;
  message += '+';
  message += salt.substr(half);
  message += '+';
  message += std::to_string(timestamp);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(message.data(), message.size(), md, &n, EVP_sha512(), nullptr) != 1) {
    ERR_clear_error();
    return {};
  }
  return encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

bool RequestSignatureMatches(std::string_view deviceId, std::string_view salt, int64_t timestamp,
                             std::string_view signature) {
  const std::string want = RequestSignature(deviceId, salt, timestamp);
  return !want.empty() && signature.size() == want.size() &&
         CRYPTO_memcmp(signature.data(), want.data(), want.size()) == 0;
}

Error VerifyPreviousKeySignature(std::string_view signature, std::string_view previousKeySignature,
                                 EVP_PKEY* previousPublicKey) {
  auto [digest, hexErr] = encoding::HexDecode(signature);
  if (hexErr) return Error::Wrap("invalid request signature : ", hexErr);
  if (digest.size() != 64) return Error::New("invalid request signature : not a sha-512 digest");
  auto [sig, b64Err] = encoding::Base64Decode(previousKeySignature);
  if (b64Err) return Error::Wrap("invalid previous key signature encoding : ", b64Err);
  if (previousPublicKey == nullptr || EVP_PKEY_get_base_id(previousPublicKey) != EVP_PKEY_RSA) {
    return Error::New("previous public key is not rsa");
  }
  Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, previousPublicKey, nullptr));
  int ok = 0;
  if (ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) > 0 &&
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha512()) > 0 &&
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha512()) > 0 &&
      EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_AUTO) > 0) {
    ok = EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
  }
  ERR_clear_error();
  if (ok != 1) return Error::New("previous key signature does not verify");
  return {};
}

std::string CommonNameOf(X509* certificate) {
  if (certificate == nullptr) return {};
  const X509_NAME* name = X509_get_subject_name(certificate);
  int last = -1;
  for (int i = -1; (i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) >= 0;) last = i;
  if (last < 0) return {};
  return Utf8Of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last)));
}

}  // namespace qor::remote_sim
