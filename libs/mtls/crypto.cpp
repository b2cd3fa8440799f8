#include "libs/mtls/crypto.h"

#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>

#include "libs/base/encoding.h"
#include "libs/base/fs.h"

namespace qor::mtls {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct CtxFree {
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
  void operator()(OSSL_ENCODER_CTX* p) const { OSSL_ENCODER_CTX_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};

// A decoder context for one structure and key type, kept by each thread.
// OpenSSL 3.0 builds a context by walking every decoder of every provider,
// which costs about a millisecond, while a built context decodes any number
// of inputs; the context writes each key it decodes into `out`, which
// therefore stays at one address for the context's life.
struct CachedDecoder {
  EVP_PKEY* out = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, CtxFree> ctx;
};

OSSL_DECODER_CTX* DecoderFor(const char* structure, const char* keytype, EVP_PKEY**& out) {
  thread_local std::map<std::string, std::unique_ptr<CachedDecoder>> cache;
  auto& slot = cache[std::string(structure) + "/" + (keytype ? keytype : "")];
  if (!slot) {
    auto made = std::make_unique<CachedDecoder>();
    made->ctx.reset(
        OSSL_DECODER_CTX_new_for_pkey(&made->out, "DER", structure, keytype, EVP_PKEY_KEYPAIR, nullptr, nullptr));
    if (!made->ctx) return nullptr;
    slot = std::move(made);
  }
  out = &slot->out;
  return slot->ctx.get();
}

// Decodes a DER private key of the given structure and type; the whole input
// must be consumed.
EVP_PKEY* DecodePrivateDer(std::string_view der, const char* structure, const char* keytype) {
  EVP_PKEY** out = nullptr;
  OSSL_DECODER_CTX* ctx = DecoderFor(structure, keytype, out);
  if (ctx == nullptr) return nullptr;
  *out = nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  const bool decoded = OSSL_DECODER_from_data(ctx, &p, &left) == 1;
  EVP_PKEY* pkey = *out;
  *out = nullptr;
  if (!decoded || pkey == nullptr || left != 0) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return pkey;
}

Result<Bytes> EncodePkey(EVP_PKEY* pkey, int selection, const char* type, const char* structure) {
  std::unique_ptr<OSSL_ENCODER_CTX, CtxFree> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(pkey, selection, type, structure, nullptr));
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) {
    ERR_clear_error();
    return {{}, Error::New("no encoder for this key")};
  }
  unsigned char* data = nullptr;
  size_t len = 0;
  if (OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1) {
    return {{}, Error::New(OpenSslErrorText("unable to encode key"))};
  }
  Bytes out(reinterpret_cast<char*>(data), len);
  OPENSSL_clear_free(data, len);
  return {std::move(out), {}};
}

std::string NameEntryText(const X509_NAME_ENTRY* entry) {
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
  if (n < 0) {
    ERR_clear_error();
    return {};
  }
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

std::string LastCommonName(const X509_NAME* name) {
  if (name == nullptr) return {};
  std::string cn;
  int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)) == NID_commonName) cn = NameEntryText(e);
  }
  return cn;
}

X509Certificate::Time AsnTimeToPoint(const ASN1_TIME* t) {
  using namespace std::chrono;
  using Time = X509Certificate::Time;
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return {};
  }
  sys_days day = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                 std::chrono::day{static_cast<unsigned>(tm.tm_mday)};
  sys_seconds secs = day + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
  // Certificates may say 9999-12-31 ("no well-defined expiration"), beyond
  // what the clock's nanosecond count holds: keep such times at the ends.
  constexpr auto kMax = duration_cast<seconds>(Time::duration::max());
  constexpr auto kMin = duration_cast<seconds>(Time::duration::min());
  if (secs.time_since_epoch() >= kMax) return Time::max();
  if (secs.time_since_epoch() <= kMin) return Time::min();
  return time_point_cast<Time::duration>(secs);
}

std::string IpText(const ASN1_OCTET_STRING* ip) {
  const unsigned char* d = ASN1_STRING_get0_data(ip);
  int n = ASN1_STRING_length(ip);
  char buf[INET6_ADDRSTRLEN];
  if (n == 4 && ::inet_ntop(AF_INET, d, buf, sizeof buf) != nullptr) return buf;
  if (n == 16 && ::inet_ntop(AF_INET6, d, buf, sizeof buf) != nullptr) return buf;
  // Not an address: show the bytes rather than drop the entry.
  return "?" + encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(d), n < 0 ? 0 : static_cast<size_t>(n)));
}

}  // namespace

// ---------------------------------------------------------------------------

namespace {

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

}  // namespace

std::optional<PemBlock> PemDecode(std::string_view data, std::string_view* rest) {
  if (rest) *rest = data;
  if (data.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) {
    ERR_clear_error();
    return std::nullopt;
  }
  auto consumed = [&] { return data.size() - static_cast<size_t>(BIO_pending(bio.get())); };
  size_t before = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* bytes = nullptr;
    long len = 0;
    // The secure flag keeps key material in memory that is wiped when freed.
    const int ok = PEM_read_bio_ex(bio.get(), &name, &header, &bytes, &len, PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE);
    std::optional<PemBlock> block;
    if (ok == 1) {
      block.emplace();
      block->Type = name;
      block->Bytes.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(len));
    }
    OPENSSL_secure_free(name);
    OPENSSL_secure_free(header);
    OPENSSL_secure_clear_free(bytes, static_cast<size_t>(len));
    if (block) {
      if (rest) *rest = data.substr(consumed());
      return block;
    }
    // OpenSSL stops reading a broken block where it found the fault (or at
    // the end of the input); the next block, if any, starts after that.
    // Each attempt consumes input, so hostile text costs one pass.
    const bool noMoreBlocks = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    const size_t now = consumed();
    if (noMoreBlocks || now == before || now == data.size()) return std::nullopt;
    before = now;
  }
}

std::vector<PemBlock> PemDecodeAll(std::string_view data) {
  std::vector<PemBlock> out;
  std::string_view rest = data;
  while (auto block = PemDecode(rest, &rest)) out.push_back(std::move(*block));
  return out;
}

std::string PemEncode(std::string_view type, std::string_view der) {
  // Secure memory: the bytes may be a private key, wiped when the BIO goes.
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_secmem()));
  const std::string name(type);
  if (!bio || der.size() > static_cast<size_t>(std::numeric_limits<long>::max()) ||
      PEM_write_bio(bio.get(), name.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                    static_cast<long>(der.size())) <= 0) {
    ERR_clear_error();
    return {};
  }
  char* text = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &text);
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

// ---------------------------------------------------------------------------

PublicKey::PublicKey(EVP_PKEY* pkey) : p_(pkey, PkeyFree{}) {
  if (pkey == nullptr) p_.reset();
}

bool PublicKey::IsRsa() const { return p_ && EVP_PKEY_get_base_id(p_.get()) == EVP_PKEY_RSA; }

int PublicKey::Bits() const { return IsRsa() ? EVP_PKEY_get_bits(p_.get()) : 0; }

Result<Bytes> PublicKey::MarshalPKIX() const {
  if (!p_) return {{}, Error::New("no public key")};
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(p_.get(), &der);
  if (n <= 0) return {{}, Error::New(OpenSslErrorText("unable to encode public key"))};
  Bytes out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return {std::move(out), {}};
}

bool PublicKey::Equal(const PublicKey& other) const {
  if (!p_ || !other.p_) return !p_ && !other.p_;
  bool eq = EVP_PKEY_eq(p_.get(), other.p_.get()) == 1;
  ERR_clear_error();
  return eq;
}

PrivateKey::PrivateKey(EVP_PKEY* pkey) : p_(pkey, PkeyFree{}) {
  if (pkey == nullptr) p_.reset();
}

bool PrivateKey::IsRsa() const { return p_ && EVP_PKEY_get_base_id(p_.get()) == EVP_PKEY_RSA; }

int PrivateKey::Bits() const { return IsRsa() ? EVP_PKEY_get_bits(p_.get()) : 0; }

PublicKey PrivateKey::Public() const {
  if (!p_) return {};
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(p_.get(), &der);
  if (n <= 0) {
    ERR_clear_error();
    return {};
  }
  const unsigned char* p = der;
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, n);
  OPENSSL_free(der);
  if (pub == nullptr) ERR_clear_error();
  return PublicKey(pub);
}

Result<Bytes> PrivateKey::MarshalPKCS1() const {
  if (!p_) return {{}, Error::New("no private key")};
  if (!IsRsa()) return {{}, Error::New("private key is not rsa")};
  return EncodePkey(p_.get(), EVP_PKEY_KEYPAIR, "DER", "type-specific");
}

Result<std::string> PrivateKey::PemPKCS1() const {
  auto [der, err] = MarshalPKCS1();
  if (err) return {{}, err};
  std::string pem = PemEncode("RSA PRIVATE KEY", der);
  OPENSSL_cleanse(der.data(), der.size());
  return {std::move(pem), {}};
}

// True when `der` opens like a PKCS#1 RSAPrivateKey: a SEQUENCE whose first
// two members are INTEGERs (version, modulus). OpenSSL's decoders would also
// take a PKCS#8 wrapping (INTEGER, then a SEQUENCE), which is another format.
static bool LooksLikePkcs1(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  long len = 0;
  int tag = 0, cls = 0;
  long total = static_cast<long>(der.size());
  int r = ASN1_get_object(&p, &len, &tag, &cls, total);
  if ((r & 0x80) || tag != V_ASN1_SEQUENCE || cls != V_ASN1_UNIVERSAL || !(r & V_ASN1_CONSTRUCTED)) return false;
  for (int i = 0; i < 2; ++i) {
    long left = static_cast<long>(reinterpret_cast<const unsigned char*>(der.data()) + der.size() - p);
    r = ASN1_get_object(&p, &len, &tag, &cls, left);
    if ((r & 0x80) || tag != V_ASN1_INTEGER || cls != V_ASN1_UNIVERSAL || (r & V_ASN1_CONSTRUCTED)) return false;
    p += len;
  }
  return true;
}

Result<PrivateKey> ParsePKCS1PrivateKey(std::string_view der) {
  if (!LooksLikePkcs1(der)) {
    ERR_clear_error();
    return {{}, Error::New("malformed pkcs#1 rsa private key")};
  }
  EVP_PKEY* pkey = DecodePrivateDer(der, "type-specific", "RSA");
  if (pkey == nullptr) {
    ERR_clear_error();
    return {{}, Error::New("malformed pkcs#1 rsa private key")};
  }
  return {PrivateKey(pkey), {}};
}

Result<PrivateKey> ParsePrivateKey(std::string_view der) {
  struct Form {
    const char* structure;
    const char* type;
  };
  for (Form f : {Form{"type-specific", "RSA"}, Form{"PrivateKeyInfo", nullptr}, Form{"type-specific", "EC"}}) {
    if (EVP_PKEY* pkey = DecodePrivateDer(der, f.structure, f.type)) {
      ERR_clear_error();
      return {PrivateKey(pkey), {}};
    }
  }
  ERR_clear_error();
  return {{}, Error::New("malformed private key")};
}

// ---------------------------------------------------------------------------

X509Certificate::X509Certificate(X509* x509) : p_(x509, X509Free{}) {
  if (x509 == nullptr) p_.reset();
}

Bytes X509Certificate::Der() const {
  if (!p_) return {};
  unsigned char* der = nullptr;
  int n = i2d_X509(p_.get(), &der);
  if (n <= 0) {
    ERR_clear_error();
    return {};
  }
  Bytes out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string X509Certificate::Pem() const {
  if (!p_) return {};
  return PemEncode("CERTIFICATE", Der());
}

std::string X509Certificate::SubjectCommonName() const {
  return p_ ? LastCommonName(X509_get_subject_name(p_.get())) : std::string();
}

std::string X509Certificate::IssuerCommonName() const {
  return p_ ? LastCommonName(X509_get_issuer_name(p_.get())) : std::string();
}

namespace {

// Calls `visit` for each subject alternative name of the certificate.
template <class Visit>
void ForEachAltName(X509* cert, Visit visit) {
  if (!cert) return;
  std::unique_ptr<GENERAL_NAMES, CtxFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  ERR_clear_error();
  if (!names) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) visit(*sk_GENERAL_NAME_value(names.get(), i));
}

}  // namespace

std::vector<std::string> X509Certificate::DNSNames() const {
  std::vector<std::string> out;
  ForEachAltName(p_.get(), [&](const GENERAL_NAME& gn) {
    if (gn.type != GEN_DNS) return;
    const ASN1_IA5STRING* s = gn.d.dNSName;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
  });
  return out;
}

std::vector<std::string> X509Certificate::IPAddresses() const {
  std::vector<std::string> out;
  ForEachAltName(p_.get(), [&](const GENERAL_NAME& gn) {
    if (gn.type == GEN_IPADD) out.push_back(IpText(gn.d.iPAddress));
  });
  return out;
}

std::string X509Certificate::SerialNumber() const {
  if (!p_) return {};
  std::unique_ptr<BIGNUM, CtxFree> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(p_.get()), nullptr));
  if (!bn) {
    ERR_clear_error();
    return {};
  }
  char* dec = BN_bn2dec(bn.get());
  if (dec == nullptr) {
    ERR_clear_error();
    return {};
  }
  std::string out(dec);
  OPENSSL_free(dec);
  return out;
}

X509Certificate::Time X509Certificate::NotBefore() const {
  return p_ ? AsnTimeToPoint(X509_get0_notBefore(p_.get())) : Time{};
}

X509Certificate::Time X509Certificate::NotAfter() const {
  return p_ ? AsnTimeToPoint(X509_get0_notAfter(p_.get())) : Time{};
}

PublicKey X509Certificate::GetPublicKey() const {
  if (!p_) return {};
  EVP_PKEY* pkey = X509_get_pubkey(p_.get());
  if (pkey == nullptr) ERR_clear_error();
  return PublicKey(pkey);
}

Result<X509Certificate> ParseCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) {
    return {{}, Error::New("malformed certificate: " + OpenSslErrorText("unable to decode"))};
  }
  X509Certificate crt(x);
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return {{}, Error::New("malformed certificate: trailing data")};
  }
  return {std::move(crt), {}};
}

// ---------------------------------------------------------------------------

Result<TlsCertificate> X509KeyPair(std::string_view certPem, std::string_view keyPem) {
  TlsCertificate out;
  std::vector<std::string> skipped;
  for (auto& block : PemDecodeAll(certPem)) {
    if (block.Type == "CERTIFICATE") {
      out.Certificate.push_back(std::move(block.Bytes));
    } else {
      skipped.push_back(block.Type);
    }
  }
  auto endsWithPrivateKey = [](std::string_view t) {
    return t == "PRIVATE KEY" || (t.size() > 12 && t.substr(t.size() - 12) == " PRIVATE KEY");
  };
  auto list = [](const std::vector<std::string>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
    return s + "]";
  };
  if (out.Certificate.empty()) {
    if (skipped.empty()) return {{}, Error::New("tls: failed to find any PEM data in certificate input")};
    if (skipped.size() == 1 && endsWithPrivateKey(skipped[0])) {
      return {{}, Error::New("tls: failed to find certificate PEM data in certificate input, but did find a "
                             "private key; PEM inputs may have been switched")};
    }
    return {{}, Error::New("tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping "
                           "PEM blocks of the following types: " + list(skipped))};
  }

  std::optional<PemBlock> keyBlock;
  skipped.clear();
  for (auto& block : PemDecodeAll(keyPem)) {
    if (endsWithPrivateKey(block.Type)) {
      keyBlock = std::move(block);
      break;
    }
    skipped.push_back(block.Type);
  }
  if (!keyBlock) {
    if (skipped.empty()) return {{}, Error::New("tls: failed to find any PEM data in key input")};
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
      return {{}, Error::New("tls: found a certificate rather than a key in the PEM for the private key")};
    }
    return {{}, Error::New("tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
                           "skipping PEM blocks of the following types: " + list(skipped))};
  }

  auto [leaf, leafErr] = ParseCertificate(out.Certificate.front());
  if (leafErr) return {{}, leafErr};
  auto [key, keyErr] = ParsePrivateKey(keyBlock->Bytes);
  OPENSSL_cleanse(keyBlock->Bytes.data(), keyBlock->Bytes.size());
  if (keyErr) return {{}, Error::New("tls: failed to parse private key")};

  PublicKey pub = leaf.GetPublicKey();
  if (!pub || EVP_PKEY_get_base_id(pub.get()) != EVP_PKEY_get_base_id(key.get())) {
    return {{}, Error::New("tls: private key type does not match public key type")};
  }
  // The public halves compared directly: deriving the key's public half
  // through its encoding would cost two more trips through the decoders.
  const bool same = EVP_PKEY_eq(pub.get(), key.get()) == 1;
  ERR_clear_error();
  if (!same) return {{}, Error::New("tls: private key does not match public key")};

  for (const auto& der : out.Certificate) out.CertificatePem += PemEncode("CERTIFICATE", der);
  if (key.IsRsa()) {
    auto [pem, err] = key.PemPKCS1();
    if (err) return {{}, err};
    out.KeyPem = std::move(pem);
  } else {
    auto [der, err] = EncodePkey(key.get(), EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo");
    if (err) return {{}, err};
    out.KeyPem = PemEncode("PRIVATE KEY", der);
    OPENSSL_cleanse(der.data(), der.size());
  }
  out.Key = std::move(key);
  out.Leaf = std::move(leaf);
  return {std::move(out), {}};
}

Result<TlsCertificate> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
  auto [certPem, certErr] = fs::ReadFile(certFile, kMaxIdentityFileSize);
  if (certErr) return {{}, certErr};
  auto [keyPem, keyErr] = fs::ReadFile(keyFile, kMaxIdentityFileSize);
  if (keyErr) return {{}, keyErr};
  auto result = X509KeyPair(certPem, keyPem);
  OPENSSL_cleanse(keyPem.data(), keyPem.size());
  return result;
}

std::string OpenSslErrorText(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  std::string text;
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    if (reason != nullptr) {
      text = reason;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      text = buf;
    }
  }
  ERR_clear_error();
  return text.empty() ? std::string(fallback) : text;
}

}  // namespace qor::mtls
