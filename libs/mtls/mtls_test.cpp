#include "libs/mtls/mtls.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "libs/base/encoding.h"
#include "libs/base/test_support.h"
#include "libs/mtls/internal/keypair-file-storage/keypair_file_storage.h"
#include "libs/mtls/internal/keypair-oskeychain-storage/keypair_oskeychain_storage.h"
#include "libs/mtls/test_fixtures.h"

namespace qor::mtls {
namespace {

using namespace std::chrono_literals;
using fixtures::Seconds;

TEST(NewMTlsTest, ChoosesTheStorageAndItsPaths) {
  struct Case {
    std::string base, crt, key, wantCrt, wantKey;
  } cases[] = {
      {"/var/qor", "device_public_key.pem", "device_private_key.pem", "/var/qor/device_public_key.pem",
       "/var/qor/device_private_key.pem"},
      {"/var/qor/", "/abs.pem", "./k//key.pem", "/var/qor/abs.pem", "/var/qor/k/key.pem"},
      {"/var/qor", "../up.pem", "a/../b.pem", "/var/up.pem", "/var/qor/b.pem"},
      {"", "crt.pem", "./key.pem", "crt.pem", "./key.pem"},
  };
  for (const auto& c : cases) {
    auto [m, err] = NewMTls({false, "", c.base, c.crt, c.key});
    ASSERT_FALSE(err);
    auto* files = dynamic_cast<KeyPairFileStorage*>(&m->GetKeyPairStorage());
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(files->CrtFilePath(), c.wantCrt);
    EXPECT_EQ(files->KeyFilePath(), c.wantKey);
    EXPECT_FALSE(m->IsOsKeychainEnabled());
    EXPECT_FALSE(m->IsLoaded());
    EXPECT_EQ(m->GetDeviceId(), "");
  }

  auto [kc, err] = NewMTls({true, "pre.", "/var/qor", "a.pem", "b.pem"});
  ASSERT_FALSE(err);
  auto* chain = dynamic_cast<KeyPairOsKeychainStorage*>(&kc->GetKeyPairStorage());
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(chain->Prefix(), "pre.");
  EXPECT_TRUE(kc->IsOsKeychainEnabled());
  EXPECT_FALSE(kc->CanLoad());
  EXPECT_EQ(kc->Load().Text(), "key and/or cert are not available");
}

class MTlsTest : public ::testing::Test {
 protected:
  std::shared_ptr<MTls> Store() {
    auto [m, err] = NewMTls({false, "", dir.path(), "device_public_key.pem", "device_private_key.pem"});
    EXPECT_FALSE(err);
    return m;
  }
  void WriteIdentity(const X509Certificate& leaf, const PrivateKey& k, const std::string& extra = "") {
    fixtures::WriteFile(crtPath, leaf.Pem() + extra);
    fixtures::WriteFile(keyPath, fixtures::KeyPem(k));
  }

  qor::testing::TempDir dir;
  std::string crtPath = dir.Sub("device_public_key.pem");
  std::string keyPath = dir.Sub("device_private_key.pem");
  const PrivateKey& key = fixtures::RsaKey(0);
  X509Certificate leaf = fixtures::DeviceCert(key, "dev-1", {"dev-1.device.qor"}, "77", Seconds(1700000000),
                                              Seconds(1800000000));
};

TEST_F(MTlsTest, LoadsOnceFromTheFiles) {
  WriteIdentity(leaf, key, fixtures::Ca().Certificate.Pem());
  auto m = Store();
  ASSERT_TRUE(m->CanLoad());
  ASSERT_FALSE(m->Load());
  EXPECT_TRUE(m->IsLoaded());
  EXPECT_EQ(m->GetDeviceId(), "dev-1");
  EXPECT_EQ(m->GetX509Certificate().Der(), leaf.Der());

  auto [tls, err] = m->GetTlsCertificate();
  ASSERT_FALSE(err);
  ASSERT_EQ(tls.Certificate.size(), 2u) << "chain presented with the leaf";
  EXPECT_EQ(tls.CertificatePem, leaf.Pem() + fixtures::Ca().Certificate.Pem());
  EXPECT_EQ(tls.KeyPem, fixtures::KeyPem(key));
  EXPECT_TRUE(m->GetPublicKey().value().Equal(key.Public()));
  EXPECT_TRUE(m->GetPrivateKey().value().Public().Equal(key.Public()));

  // A second load changes nothing, even with other files in place.
  WriteIdentity(fixtures::DeviceCert(fixtures::RsaKey(1), "dev-2"), fixtures::RsaKey(1));
  EXPECT_EQ(m->Load().Text(), "already loaded");
  EXPECT_EQ(m->GetDeviceId(), "dev-1");
  EXPECT_EQ(m->GetX509Certificate().Der(), leaf.Der());
}

TEST_F(MTlsTest, DeviceIdComesFromTheFirstCertificateBlock) {
  auto second = fixtures::DeviceCert(fixtures::RsaKey(1), "other-device");
  WriteIdentity(leaf, key, second.Pem());
  auto m = Store();
  ASSERT_FALSE(m->Load());
  EXPECT_EQ(m->GetDeviceId(), "dev-1");
}

TEST_F(MTlsTest, EmptyBasePathReadsFromTheWorkingFolder) {
  WriteIdentity(leaf, key);
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto [m, err] = NewMTls({false, "", "", "device_public_key.pem", "device_private_key.pem"});
  Error loadErr = m->Load();
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_FALSE(loadErr) << loadErr.Text();
  EXPECT_EQ(m->GetDeviceId(), "dev-1");
}

TEST_F(MTlsTest, FailedLoadsLeaveTheStoreUnloadedAndRetryable) {
  auto m = Store();
  EXPECT_EQ(m->Load().Text(), "key and/or cert are not available");

  fixtures::WriteFile(crtPath, leaf.Pem());
  EXPECT_FALSE(m->CanLoad()) << "key missing";
  EXPECT_EQ(m->Load().Text(), "key and/or cert are not available");

  fixtures::WriteFile(keyPath, fixtures::KeyPem(fixtures::RsaKey(1)));
  EXPECT_EQ(m->Load().Text(),
            "unable to load mtls crt and key : error loading keypair : tls: private key does not match public key");
  fixtures::WriteFile(crtPath, "not a certificate");
  EXPECT_EQ(m->Load().Text(),
            "unable to load mtls crt and key : error loading keypair : tls: failed to find any PEM data in "
            "certificate input");
  EXPECT_FALSE(m->IsLoaded());
  EXPECT_EQ(m->GetDeviceId(), "");
  EXPECT_FALSE(m->GetX509Certificate());
  EXPECT_EQ(m->GetTlsCertificate().err.Text(), "not loaded");

  WriteIdentity(leaf, key);
  ASSERT_FALSE(m->Load());
  EXPECT_EQ(m->GetDeviceId(), "dev-1");
}

// A damaged identity is told apart without being loaded, and moved out of
// the way so that a new one can take its place; a loaded one never moves.
TEST_F(MTlsTest, ADamagedStoredIdentityCanBeCheckedAndKeptAside) {
  WriteIdentity(leaf, fixtures::RsaKey(1));  // swapped key
  auto m = Store();
  EXPECT_EQ(m->CheckStored().Text(),
            "unable to load mtls crt and key : error loading keypair : tls: private key does not match public key");
  EXPECT_FALSE(m->IsLoaded());
  ASSERT_FALSE(m->GetKeyPairStorage().GetPrivateKey().err);  // the key alone reads: now cached
  auto [moved, err] = m->KeepStoredAside();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(moved, (std::vector<std::string>{crtPath + ".unreadable", keyPath + ".unreadable"}));
  EXPECT_EQ(fs::ReadFile(crtPath + ".unreadable").value(), leaf.Pem());
  EXPECT_EQ(fs::ReadFile(keyPath + ".unreadable").value(), fixtures::KeyPem(fixtures::RsaKey(1)));
  EXPECT_FALSE(m->CanLoad());
  EXPECT_EQ(m->CheckStored().Text(), "key and/or cert are not available");

  // The storage forgot the key it had read: the new pair is the one loaded.
  auto [cached, cacheErr] = m->GetKeyPairStorage().GetPrivateKey();
  EXPECT_TRUE(cacheErr);
  WriteIdentity(leaf, key);
  ASSERT_FALSE(m->CheckStored());
  ASSERT_FALSE(m->Load());
  EXPECT_EQ(m->GetDeviceId(), "dev-1");
  EXPECT_EQ(m->KeepStoredAside().err.Text(), "already loaded");
  EXPECT_TRUE(m->CanLoad());

  // A second damaged pair goes beside the first one.
  auto other = Store();
  fixtures::WriteFile(keyPath, "truncated");
  auto [again, againErr] = other->KeepStoredAside();
  ASSERT_FALSE(againErr);
  EXPECT_EQ(again, (std::vector<std::string>{crtPath + ".unreadable-1", keyPath + ".unreadable-1"}));
}

TEST_F(MTlsTest, ExpiryComparisonsAreStrict) {
  WriteIdentity(leaf, key);
  auto m = Store();
  ASSERT_FALSE(m->Load());
  const auto nb = Seconds(1700000000);
  const auto na = Seconds(1800000000);
  struct Case {
    std::chrono::system_clock::time_point t;
    bool expiring, usable;
  } cases[] = {
      {nb - 1s, false, false}, {nb, false, false},     {nb + 1ns, false, true}, {nb + 1s, false, true},
      {na - 1s, false, true},  {na - 1ns, false, true}, {na, false, false},     {na + 1ns, true, false},
      {na + 1s, true, false},
  };
  for (const auto& c : cases) {
    auto [expiring, err] = m->IsExpiringOrExpired(c.t);
    EXPECT_FALSE(err);
    EXPECT_EQ(expiring, c.expiring) << (c.t - na).count();
    auto [usable, usableErr] = m->IsUsable(c.t);
    EXPECT_FALSE(usableErr);
    EXPECT_EQ(usable, c.usable) << (c.t - nb).count();
  }
}

TEST_F(MTlsTest, UnloadedStoreAnswersTrueWithAnError) {
  auto m = Store();
  auto now = std::chrono::system_clock::now();
  auto [expiring, err] = m->IsExpiringOrExpired(now);
  EXPECT_TRUE(expiring);
  EXPECT_EQ(err.Text(), "not loaded");
  auto [usable, usableErr] = m->IsUsable(now);
  EXPECT_TRUE(usable);
  EXPECT_EQ(usableErr.Text(), "not loaded");
  EXPECT_EQ(m->GetPublicKey().err.Text(), "not loaded");
  EXPECT_EQ(m->GetPrivateKey().err.Text(), "not loaded");
  EXPECT_EQ(m->EncryptOAEPWithPublicKey("x").err.Text(), "not loaded");
  EXPECT_EQ(m->DecryptOAEPToStringWithPrivateKeyFromBase64("AAAA").err.Text(), "unable decrypt input : not loaded");
}

struct CtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// OAEP decryption written out with OpenSSL, to check the parameters of the
// store's encryption from outside.
std::string DecryptWith(const PrivateKey& k, const std::string& in, const EVP_MD* md) {
  std::unique_ptr<EVP_PKEY_CTX, CtxDeleter> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k.get(), nullptr));
  size_t len = 0;
  if (EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(in.data()), in.size()) != 1) {
    return "<failed>";
  }
  std::string out(len, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                       reinterpret_cast<const unsigned char*>(in.data()), in.size()) != 1) {
    return "<failed>";
  }
  out.resize(len);
  return out;
}

TEST_F(MTlsTest, OaepRoundTripsWithSha256) {
  WriteIdentity(leaf, key);
  auto m = Store();
  ASSERT_FALSE(m->Load());

  const std::string secret = "carrier-code 1234";
  auto [ct, err] = m->EncryptOAEPWithPublicKey(secret);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ct.size(), 256u);
  EXPECT_EQ(DecryptWith(key, ct, EVP_sha256()), secret);
  EXPECT_EQ(DecryptWith(key, ct, EVP_sha1()), "<failed>");
  EXPECT_EQ(m->DecryptOAEPWithPrivateKey(ct).value(), secret);

  auto [b64, b64Err] = m->EncryptOAEPWithPublicKeyToBase64(secret);
  ASSERT_FALSE(b64Err);
  EXPECT_EQ(b64.size(), 344u);
  EXPECT_NE(b64, encoding::Base64Encode(ct)) << "random padding";
  auto [text, textErr] = m->DecryptOAEPToStringWithPrivateKeyFromBase64(b64);
  ASSERT_FALSE(textErr);
  EXPECT_EQ(text, secret);

  // The longest message that fits, and one byte more.
  EXPECT_FALSE(m->EncryptOAEPWithPublicKey(std::string(190, 'm')).err);
  EXPECT_EQ(m->EncryptOAEPWithPublicKey(std::string(191, 'm')).err.Text(), "message too long for rsa key size");
  EXPECT_FALSE(m->EncryptOAEPWithPublicKey("").err);
}

TEST_F(MTlsTest, OaepDecryptionFailuresAreWrapped) {
  WriteIdentity(leaf, key);
  auto m = Store();
  ASSERT_FALSE(m->Load());
  auto [ct, err] = m->EncryptOAEPWithPublicKeyToBase64("hello");
  ASSERT_FALSE(err);
  std::string tampered = ct;
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';

  struct Case {
    std::string input, error;
  } cases[] = {
      {"not*base64", "unable decrypt input : unable to decode base64 input : illegal base64 data at input byte 3"},
      {tampered, "unable decrypt input : decryption error"},
      {"", "unable decrypt input : decryption error"},
      {encoding::Base64Encode("short"), "unable decrypt input : decryption error"},
  };
  for (const auto& c : cases) {
    auto [out, decErr] = m->DecryptOAEPToStringWithPrivateKeyFromBase64(c.input);
    EXPECT_EQ(decErr.Text(), c.error);
    EXPECT_TRUE(out.empty());
  }
  auto [raw, rawErr] = m->DecryptOAEPWithPrivateKeyFromBase64("%");
  EXPECT_EQ(rawErr.Text(), "unable to decode base64 input : illegal base64 data at input byte 0");
}

TEST_F(MTlsTest, NonRsaIdentityLoadsButRefusesRsaUses) {
  auto [ec, ecErr] = testing::GenerateEcKey();
  ASSERT_FALSE(ecErr);
  auto ecLeaf = fixtures::DeviceCert(ec, "ec-device");
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio, ec.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  fixtures::WriteFile(keyPath, std::string(data, static_cast<size_t>(n)));
  BIO_free(bio);
  fixtures::WriteFile(crtPath, ecLeaf.Pem());

  auto m = Store();
  ASSERT_FALSE(m->Load());
  EXPECT_EQ(m->GetDeviceId(), "ec-device");
  EXPECT_EQ(m->GetPublicKey().err.Text(), "public key is not rsa");
  EXPECT_EQ(m->GetPrivateKey().err.Text(), "private key is not rsa");
  EXPECT_EQ(m->EncryptOAEPWithPublicKey("x").err.Text(), "public key is not rsa");
  EXPECT_EQ(m->DecryptOAEPWithPrivateKey("x").err.Text(), "private key is not rsa");
}

TEST_F(MTlsTest, ReadersSeeBeforeOrAfterALoadNeverAMix) {
  WriteIdentity(leaf, key);
  auto m = Store();
  constexpr int kReaders = 3;
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::atomic<int> readsBefore{0};  // rounds that saw nothing loaded
  std::atomic<int> readsAfter{0};   // rounds that saw the identity
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto [tls, err] = m->GetTlsCertificate();
        std::string id = m->GetDeviceId();
        X509Certificate crt = m->GetX509Certificate();
        auto [expiring, expErr] = m->IsExpiringOrExpired(Seconds(1750000000));
        if (!err && (tls.CertificatePem.empty() || tls.KeyPem.empty() || !tls.Key)) ++mixed;
        if (!expErr && expiring) ++mixed;
        if (crt && crt.SubjectCommonName() != "dev-1") ++mixed;
        if (!id.empty() && id != "dev-1") ++mixed;
        ++(err ? readsBefore : readsAfter);
      }
    });
  }
  // The readers are running before the load, and each of them has gone on
  // reading after it.
  EXPECT_TRUE(qor::testing::PollUntil([&] { return readsBefore >= 10 * kReaders; }));
  ASSERT_FALSE(m->Load());
  const int after = readsAfter;
  EXPECT_TRUE(qor::testing::PollUntil([&] { return readsAfter >= after + 10 * kReaders; }));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(m->GetDeviceId(), "dev-1");
}

// A certificate or key file that is a device, a FIFO or far too large must
// fail cleanly and at once: never block on a FIFO nobody writes, never read
// /dev/zero until memory runs out.
TEST_F(MTlsTest, SpecialOrOversizedIdentityFilesAreRefused) {
  enum Kind { kZeroDevice, kFifo, kOversized };
  struct Case {
    const char* name;
    bool isKey;
    Kind kind;
    std::string want;
  } cases[] = {
      {"certificate is /dev/zero", false, kZeroDevice, "not a regular file"},
      {"certificate is a FIFO", false, kFifo, "not a regular file"},
      {"certificate is too large", false, kOversized, "file too large"},
      {"key is /dev/zero", true, kZeroDevice, "not a regular file"},
      {"key is a FIFO", true, kFifo, "not a regular file"},
      {"key is too large", true, kOversized, "file too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteIdentity(leaf, key);
    const std::string& path = c.isKey ? keyPath : crtPath;
    ASSERT_EQ(::unlink(path.c_str()), 0);
    switch (c.kind) {
      case kZeroDevice:
        ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
        break;
      case kFifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
      case kOversized:
        fixtures::WriteFile(path, (c.isKey ? fixtures::KeyPem(key) : leaf.Pem()) +
                                      std::string(kMaxIdentityFileSize, '\n'));
        break;
    }

    auto m = Store();
    Error loadErr, keyErr;
    // Run on a task of its own with a deadline: a read that blocks on the
    // FIFO is released by opening its other end, and the test fails.
    std::promise<void> done;
    auto finished = done.get_future();
    std::thread reader([&] {
      loadErr = m->Load();
      keyErr = m->GetKeyPairStorage().GetPrivateKey().err;
      done.set_value();
    });
    const bool inTime = finished.wait_for(10s) == std::future_status::ready;
    if (!inTime && c.kind == kFifo) ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
    reader.join();
    ASSERT_TRUE(inTime) << "reading the identity blocked";

    EXPECT_THAT(loadErr.Text(), ::testing::StartsWith("unable to load mtls crt and key : error loading keypair : read " +
                                                      path + ": " + c.want));
    EXPECT_FALSE(m->IsLoaded());
    if (c.isKey) {
      EXPECT_EQ(keyErr.Text().rfind("key not found : read " + path + ": " + c.want, 0), 0u) << keyErr.Text();
    } else {
      EXPECT_FALSE(keyErr) << keyErr.Text();
    }
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
}

}  // namespace
}  // namespace qor::mtls
