#include "libs/mtls/internal/keypair-file-storage/keypair_file_storage.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "libs/base/test_support.h"
#include "libs/mtls/test_fixtures.h"

namespace qor::mtls {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.insert(n);
    }
    ::closedir(d);
  }
  return out;
}

class FileStorageTest : public ::testing::Test {
 protected:
  qor::testing::TempDir dir;
  std::string crtPath = dir.Sub("device_public_key.pem");
  std::string keyPath = dir.Sub("device_private_key.pem");
  KeyPairFileStorage storage{crtPath, keyPath};
  const PrivateKey& key = fixtures::RsaKey(0);
  X509Certificate crt = fixtures::DeviceCert(key, "dev-1");
};

TEST_F(FileStorageTest, AvailabilityFollowsTheFiles) {
  struct Case {
    bool crt, key;
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const auto& c : cases) {
    ::unlink(crtPath.c_str());
    ::unlink(keyPath.c_str());
    if (c.crt) fixtures::WriteFile(crtPath, "any");
    if (c.key) {
      ASSERT_EQ(::mkdir(keyPath.c_str(), 0700), 0);  // any entry counts
    }
    EXPECT_EQ(storage.IsCertAvailable(), c.crt);
    EXPECT_EQ(storage.IsKeyAvailable(), c.key);
    EXPECT_EQ(storage.IsAvailable(), c.crt && c.key);
    ::rmdir(keyPath.c_str());
  }
}

TEST_F(FileStorageTest, SetPrivateKeyWritesOnePkcs1BlockReadableByOwnerOnly) {
  // An older, wider file is replaced whole, with the narrow mode.
  fixtures::WriteFile(keyPath, std::string(10000, 'x'));
  ASSERT_EQ(::chmod(keyPath.c_str(), 0644), 0);

  ASSERT_FALSE(storage.SetPrivateKey(key));
  EXPECT_EQ(ModeOf(keyPath), 0600u);
  auto [content, err] = fs::ReadFile(keyPath);
  ASSERT_FALSE(err);
  EXPECT_EQ(content.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(content.find("-----BEGIN", 1), std::string::npos) << "one block";
  EXPECT_EQ(content.find(':'), std::string::npos) << "no headers";
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"device_private_key.pem"}) << "no temporary left";

  BIO* bio = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  EVP_PKEY* read = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(read, key.get()), 1);
  EVP_PKEY_free(read);

  // The cache answers from now on, even without the file.
  ::unlink(keyPath.c_str());
  auto [cached, getErr] = storage.GetPrivateKey();
  ASSERT_FALSE(getErr);
  EXPECT_EQ(cached.get(), key.get());
}

TEST_F(FileStorageTest, SetCertKeepsTheBytesAsReceived) {
  const std::string answer = "preamble from the service\r\n" + crt.Pem() + "trailer";
  ASSERT_FALSE(storage.SetCert(answer));
  EXPECT_EQ(ModeOf(crtPath), 0644u);
  EXPECT_EQ(fs::ReadFile(crtPath).value(), answer);
  ASSERT_FALSE(storage.SetCert("second"));
  EXPECT_EQ(fs::ReadFile(crtPath).value(), "second");
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"device_public_key.pem"});
}

TEST_F(FileStorageTest, ReadersNeverSeeAHalfWrittenCertificate) {
  const std::string a(200000, 'a');
  const std::string b(300000, 'b');
  ASSERT_FALSE(storage.SetCert(a));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      auto [content, err] = fs::ReadFile(crtPath);
      if (err || (content != a && content != b)) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 40; ++i) ASSERT_FALSE(storage.SetCert(i % 2 ? a : b));
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
}

TEST_F(FileStorageTest, WriteFailuresAreReported) {
  KeyPairFileStorage nowhere(dir.Sub("missing/crt.pem"), dir.Sub("missing/key.pem"));
  EXPECT_TRUE(nowhere.SetCert("x"));
  EXPECT_TRUE(nowhere.SetPrivateKey(key));
  auto [ec, ecErr] = testing::GenerateEcKey();
  ASSERT_FALSE(ecErr);
  EXPECT_EQ(storage.SetPrivateKey(ec).Text(), "private key is not rsa");
  EXPECT_FALSE(storage.IsKeyAvailable()) << "nothing written";
}

TEST_F(FileStorageTest, GetPrivateKeyErrors) {
  std::string pkcs8;
  {
    BIO* bio = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    pkcs8.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
  }
  struct Case {
    std::string name;
    std::string content;  // "" with dir: make a folder instead
    bool dir;
    std::string error;
  } cases[] = {
      {"no block", "just text\n", false, "pem decode error : no valid data found"},
      {"empty file", "", false, "pem decode error : no valid data found"},
      {"empty block", "-----BEGIN RSA PRIVATE KEY-----\n-----END RSA PRIVATE KEY-----\n", false,
       "pem decode error : no valid data found"},
      {"junk body", PemEncode("RSA PRIVATE KEY", "junk"), false, "key parse error : "},
      {"pkcs8 body", pkcs8, false, "key parse error : "},
      {"a folder", "", true, "key not found : "},
  };
  for (const auto& c : cases) {
    KeyPairFileStorage fresh(crtPath, keyPath);
    ::unlink(keyPath.c_str());
    ::rmdir(keyPath.c_str());
    if (c.dir) {
      ASSERT_EQ(::mkdir(keyPath.c_str(), 0700), 0);
    } else {
      fixtures::WriteFile(keyPath, c.content);
    }
    auto [got, err] = fresh.GetPrivateKey();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text().substr(0, c.error.size()), c.error) << c.name << ": " << err.Text();
    EXPECT_FALSE(got) << c.name;
  }
  ::rmdir(keyPath.c_str());
  KeyPairFileStorage fresh(crtPath, keyPath);
  EXPECT_EQ(fresh.GetPrivateKey().err.Text(), "key is not available");
}

TEST_F(FileStorageTest, GetPrivateKeyTakesTheFirstBlockWhateverItsType) {
  auto [der, err] = key.MarshalPKCS1();
  ASSERT_FALSE(err);
  fixtures::WriteFile(keyPath, "comment\n" + PemEncode("SOMETHING", der) + fixtures::KeyPem(fixtures::RsaKey(1)));
  auto [got, getErr] = storage.GetPrivateKey();
  ASSERT_FALSE(getErr) << getErr.Text();
  EXPECT_TRUE(got.Public().Equal(key.Public()));
}

TEST_F(FileStorageTest, LoadKeyPairCachesOnlySuccess) {
  fixtures::WriteFile(crtPath, crt.Pem());
  fixtures::WriteFile(keyPath, fixtures::KeyPem(fixtures::RsaKey(1)));
  auto [bad, badErr] = storage.GetCert();
  EXPECT_EQ(badErr.Text(), "error loading keypair : tls: private key does not match public key");
  EXPECT_FALSE(storage.IsKeyPairLoaded());
  EXPECT_TRUE(storage.LoadKeyPair());

  ASSERT_FALSE(storage.SetPrivateKey(key));
  ASSERT_FALSE(storage.LoadKeyPair());
  EXPECT_TRUE(storage.IsKeyPairLoaded());

  // A later certificate is stored but does not replace the cached pair.
  auto other = fixtures::DeviceCert(key, "dev-2");
  ASSERT_FALSE(storage.SetCert(other.Pem()));
  auto [pair, err] = storage.GetCert();
  ASSERT_FALSE(err);
  EXPECT_EQ(pair.Leaf.SubjectCommonName(), "dev-1");
  EXPECT_EQ(fs::ReadFile(crtPath).value(), other.Pem());
}

TEST_F(FileStorageTest, MissingFilesFailToLoad) {
  auto [pair, err] = storage.GetCert();
  EXPECT_EQ(err.Text().rfind("error loading keypair : open ", 0), 0u) << err.Text();
  EXPECT_TRUE(pair.Empty());
}

}  // namespace
}  // namespace qor::mtls
