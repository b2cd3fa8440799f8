#include "libs/mtls/internal/keypair-file-storage/keypair_file_storage.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include "libs/base/fs.h"

namespace qor::mtls {

namespace {

bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

KeyPairFileStorage::KeyPairFileStorage(std::string crtFilePath, std::string keyFilePath)
    : crtFilePath(std::move(crtFilePath)), keyFilePath(std::move(keyFilePath)) {}

bool KeyPairFileStorage::IsCertAvailable() { return Exists(crtFilePath); }

bool KeyPairFileStorage::IsKeyAvailable() { return Exists(keyFilePath); }

bool KeyPairFileStorage::IsAvailable() { return IsCertAvailable() && IsKeyAvailable(); }

bool KeyPairFileStorage::IsKeyPairLoaded() {
  qor::MutexLock lock(mu);
  return tlsCertificate.has_value();
}

Error KeyPairFileStorage::loadKeyPairLocked() {
  if (tlsCertificate) return {};
  auto [pair, err] = LoadX509KeyPair(crtFilePath, keyFilePath);
  if (err) return err;
  tlsCertificate = std::move(pair);
  return {};
}

Error KeyPairFileStorage::LoadKeyPair() {
  qor::MutexLock lock(mu);
  return loadKeyPairLocked();
}

Result<TlsCertificate> KeyPairFileStorage::GetCert() {
  qor::MutexLock lock(mu);
  if (!tlsCertificate) {
    if (auto err = loadKeyPairLocked()) return {{}, Error::Wrap("error loading keypair : ", err)};
  }
  return {*tlsCertificate, {}};
}

Error KeyPairFileStorage::SetCert(std::string_view crt) {
  // The service's answer is kept exactly as received; it is read back (and
  // checked) by the next load.
  return fs::WriteFileAtomic(crtFilePath, crt, kCrtFileMode);
}

Result<PrivateKey> KeyPairFileStorage::GetPrivateKey() {
  qor::MutexLock lock(mu);
  if (privateKey) return {privateKey, {}};
  if (!Exists(keyFilePath)) return {{}, Error::New("key is not available")};
  auto [content, readErr] = fs::ReadFile(keyFilePath, kMaxIdentityFileSize);
  if (readErr) return {{}, Error::Wrap("key not found : ", readErr)};
  auto block = PemDecode(content);
  OPENSSL_cleanse(content.data(), content.size());
  if (!block || block->Bytes.empty()) return {{}, Error::New("pem decode error : no valid data found")};
  auto [key, parseErr] = ParsePKCS1PrivateKey(block->Bytes);
  OPENSSL_cleanse(block->Bytes.data(), block->Bytes.size());
  if (parseErr) return {{}, Error::Wrap("key parse error : ", parseErr)};
  privateKey = key;
  return {key, {}};
}

Error KeyPairFileStorage::SetPrivateKey(const PrivateKey& key) {
  auto [pem, encErr] = key.PemPKCS1();
  if (encErr) return encErr;
  qor::MutexLock lock(mu);
  privateKey = key;
  Error err = fs::WriteFileAtomic(keyFilePath, pem, kKeyFileMode);
  OPENSSL_cleanse(pem.data(), pem.size());
  return err;
}

}  // namespace qor::mtls

namespace qor::mtls {

Result<std::vector<std::string>> KeyPairFileStorage::KeepAside() {
  qor::MutexLock lock(mu);
  privateKey = PrivateKey();
  tlsCertificate.reset();
  std::vector<std::string> moved;
  for (const std::string* path : {&crtFilePath, &keyFilePath}) {
    struct stat st{};
    if (::lstat(path->c_str(), &st) != 0) continue;
    auto [aside, err] = fs::KeepUnreadable(*path);
    if (err) return {std::move(moved), err};
    moved.push_back(std::move(aside));
  }
  return {std::move(moved), {}};
}

}  // namespace qor::mtls
