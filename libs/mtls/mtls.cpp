#include "libs/mtls/mtls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "libs/base/encoding.h"
#include "libs/base/fs.h"
#include "libs/mtls/internal/keypair-file-storage/keypair_file_storage.h"
#include "libs/mtls/internal/keypair-oskeychain-storage/keypair_oskeychain_storage.h"

namespace qor::mtls {

namespace {

std::unique_ptr<KeyPairStorage> NewStorage(const MTlsOptions& o) {
  if (o.UseOsKeychain) return std::make_unique<KeyPairOsKeychainStorage>(o.OsKeychainPrefix);
  // An empty base folder leaves the names as given, relative to the working
  // folder; otherwise the name always stays under the base folder.
  auto path = [&](const std::string& name) {
    return o.BasePath.empty() ? name : fs::Join({o.BasePath, name});
  };
  return std::make_unique<KeyPairFileStorage>(path(o.CrtFilePath), path(o.KeyFilePath));
}

Error NotLoaded() { return Error::New("not loaded"); }

struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

// Sets up OAEP with SHA-256 for both hash and MGF1, and no label.
bool SetOaep(EVP_PKEY_CTX* ctx) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0;
}

}  // namespace

MTls::MTls(MTlsOptions opts) : options(std::move(opts)), keyPairStorage(NewStorage(options)) {}

Result<std::shared_ptr<MTls>> NewMTls(MTlsOptions options) {
  return {std::make_shared<MTls>(std::move(options)), {}};
}

bool MTls::CanLoad() { return keyPairStorage->IsAvailable(); }

Error MTls::readStored(TlsCertificate& pair, X509Certificate& leaf) {
  if (!keyPairStorage->IsAvailable()) return Error::New("key and/or cert are not available");
  auto [got, err] = keyPairStorage->GetCert();
  if (err) return Error::New("unable to load mtls crt and key : " + err.Text());
  if (got.Certificate.empty()) return Error::New("unable to load mtls crt and key : no certificate");
  auto [parsed, parseErr] = ParseCertificate(got.Certificate.front());
  if (parseErr) return Error::New("unable to parse mtls crt : " + parseErr.Text());
  pair = std::move(got);
  leaf = parsed;
  return {};
}

Error MTls::Load() {
  qor::WriterLock lock(mu);
  if (isLoaded) return Error::New("already loaded");
  TlsCertificate pair;
  X509Certificate leaf;
  if (Error err = readStored(pair, leaf)) return err;
  tlsCertificate = std::move(pair);
  x509Certificate = leaf;
  deviceId = leaf.SubjectCommonName();
  isLoaded = true;
  return {};
}

Error MTls::CheckStored() {
  // Taken for writing so that a Load cannot run beside it on the storage.
  qor::WriterLock lock(mu);
  TlsCertificate pair;
  X509Certificate leaf;
  return readStored(pair, leaf);
}

Result<std::vector<std::string>> MTls::KeepStoredAside() {
  qor::WriterLock lock(mu);
  if (isLoaded) return {{}, Error::New("already loaded")};
  return keyPairStorage->KeepAside();
}

bool MTls::IsLoaded() const {
  qor::ReaderLock lock(mu);
  return isLoaded;
}

std::string MTls::GetDeviceId() const {
  qor::ReaderLock lock(mu);
  return deviceId;
}

Result<TlsCertificate> MTls::GetTlsCertificate() const {
  qor::ReaderLock lock(mu);
  if (!isLoaded) return {{}, NotLoaded()};
  return {tlsCertificate, {}};
}

X509Certificate MTls::GetX509Certificate() const {
  qor::ReaderLock lock(mu);
  return x509Certificate;
}

Result<PublicKey> MTls::GetPublicKey() const {
  qor::ReaderLock lock(mu);
  if (!isLoaded) return {{}, NotLoaded()};
  PublicKey key = x509Certificate.GetPublicKey();
  if (!key.IsRsa()) return {{}, Error::New("public key is not rsa")};
  return {key, {}};
}

Result<PrivateKey> MTls::GetPrivateKey() const {
  qor::ReaderLock lock(mu);
  if (!isLoaded) return {{}, NotLoaded()};
  if (!tlsCertificate.Key.IsRsa()) return {{}, Error::New("private key is not rsa")};
  return {tlsCertificate.Key, {}};
}

Result<Bytes> MTls::EncryptOAEPWithPublicKey(std::string_view plaintext) const {
  auto [key, keyErr] = GetPublicKey();
  if (keyErr) return {{}, keyErr};
  // RFC 8017 7.1.1: at most k - 2 hLen - 2 bytes fit.
  const size_t k = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
  if (plaintext.size() + 2 * 32 + 2 > k) return {{}, Error::New("message too long for rsa key size")};
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  size_t outLen = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !SetOaep(ctx.get()) ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &outLen, in, plaintext.size()) <= 0) {
    return {{}, Error::New(OpenSslErrorText("encryption error"))};
  }
  Bytes out(outLen, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen, in, plaintext.size()) <= 0) {
    return {{}, Error::New(OpenSslErrorText("encryption error"))};
  }
  out.resize(outLen);
  return {std::move(out), {}};
}

Result<std::string> MTls::EncryptOAEPWithPublicKeyToBase64(std::string_view plaintext) const {
  auto [ciphertext, err] = EncryptOAEPWithPublicKey(plaintext);
  if (err) return {{}, err};
  return {encoding::Base64Encode(ciphertext), {}};
}

Result<Bytes> MTls::DecryptOAEPWithPrivateKey(std::string_view ciphertext) const {
  auto [key, keyErr] = GetPrivateKey();
  if (keyErr) return {{}, keyErr};
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  size_t outLen = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(ciphertext.data());
  // One text for every failure, so that callers cannot learn why a
  // ciphertext was refused.
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || !SetOaep(ctx.get()) ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, in, ciphertext.size()) <= 0) {
    ERR_clear_error();
    return {{}, Error::New("decryption error")};
  }
  Bytes out(outLen, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen, in, ciphertext.size()) <= 0) {
    ERR_clear_error();
    return {{}, Error::New("decryption error")};
  }
  out.resize(outLen);
  return {std::move(out), {}};
}

Result<Bytes> MTls::DecryptOAEPWithPrivateKeyFromBase64(std::string_view text) const {
  auto [ciphertext, err] = encoding::Base64Decode(text);
  if (err) return {{}, Error::Wrap("unable to decode base64 input : ", err)};
  return DecryptOAEPWithPrivateKey(ciphertext);
}

Result<std::string> MTls::DecryptOAEPToStringWithPrivateKeyFromBase64(std::string_view text) const {
  auto [plaintext, err] = DecryptOAEPWithPrivateKeyFromBase64(text);
  if (err) return {{}, Error::Wrap("unable decrypt input : ", err)};
  return {std::move(plaintext), {}};
}

Result<bool> MTls::IsExpiringOrExpired(Time t) const {
  qor::ReaderLock lock(mu);
  if (!isLoaded) return {true, NotLoaded()};
  return {t > x509Certificate.NotAfter(), {}};
}

Result<bool> MTls::IsUsable(Time t) const {
  qor::ReaderLock lock(mu);
  if (!isLoaded) return {true, NotLoaded()};
  return {t > x509Certificate.NotBefore() && t < x509Certificate.NotAfter(), {}};
}

}  // namespace qor::mtls
