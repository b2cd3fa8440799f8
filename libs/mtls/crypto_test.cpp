#include "libs/mtls/crypto.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <thread>
#include <vector>

#include "libs/mtls/test_fixtures.h"
#include "libs/mtls/testing/pki.h"

namespace qor::mtls {
namespace {

using namespace std::chrono_literals;

TEST(PemTest, FindsBlocksAmongOtherTextAndPassesOverBrokenOnes) {
  const std::string text =
      "leading words\n"
      "-----BEGIN BROKEN-----\n"
      "not base64 !!!\n"
      "-----END BROKEN-----\n"
      "-----BEGIN FIRST-----\r\n"
      "Zm9vYmFy\r\n"
      "-----END FIRST-----\r\n"
      "between\n"
      "-----BEGIN EMPTY-----\n"
      "-----END EMPTY-----\n"
      "-----BEGIN MISMATCH-----\n"
      "Zm9v\n"
      "-----END OTHER-----\n"
      "-----BEGIN SECOND-----\n"
      "Proc-Type: 4,ENCRYPTED\n"
      "DEK-Info: AES-128-CBC,00\n"
      "\n"
      "YmFy\n"
      "-----END SECOND-----\n"
      "trailing words\n";
  auto blocks = PemDecodeAll(text);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].Type, "FIRST");
  EXPECT_EQ(blocks[0].Bytes, "foobar");
  EXPECT_EQ(blocks[1].Type, "SECOND");
  EXPECT_EQ(blocks[1].Bytes, "bar");

  std::string_view rest;
  auto first = PemDecode(text, &rest);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Type, "FIRST");
  EXPECT_EQ(rest.substr(0, 8), "between\n") << "rest starts right after the block";

  for (std::string bad : {"no pem here", "-----BEGIN X-----\nZm9v\n", "", "-----BEGIN X-----\n-----END X-----\n"}) {
    EXPECT_FALSE(PemDecode(bad, &rest)) << bad;
    EXPECT_EQ(rest, bad) << "nothing found leaves the whole input";
  }
}

TEST(PemTest, FindsTheRealBlockBehindManyBrokenOnes) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "-----BEGIN X-----\n@@\n-----END X-----\n";
  text += "-----BEGIN REAL-----\nZm9v\n-----END REAL-----\n";
  std::string_view rest;
  auto block = PemDecode(text, &rest);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->Type, "REAL");
  EXPECT_EQ(block->Bytes, "foo");
  EXPECT_TRUE(rest.empty());

  // Without the end line nothing is found.
  text.resize(text.find("-----END REAL"));
  EXPECT_FALSE(PemDecode(text));
}

TEST(PemTest, EncodesIn64CharacterLinesThatOpenSslReads) {
  std::string der(100, '\x5a');
  std::string pem = PemEncode("TEST DATA", der);
  EXPECT_EQ(pem.substr(0, 26), "-----BEGIN TEST DATA-----\n");
  EXPECT_EQ(pem.substr(pem.size() - 24), "-----END TEST DATA-----\n");
  size_t start = 0;
  std::vector<size_t> lengths;
  while (start < pem.size()) {
    size_t nl = pem.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << "every line ends with a line feed";
    lengths.push_back(nl - start);
    start = nl + 1;
  }
  // begin, 64, 64, 8, end: 100 bytes are 136 Base64 characters.
  ASSERT_EQ(lengths.size(), 5u);
  EXPECT_EQ(lengths[1], 64u);
  EXPECT_EQ(lengths[2], 64u);
  EXPECT_EQ(lengths[3], 8u);

  // OpenSSL's own PEM reader gets the bytes back.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  ASSERT_EQ(PEM_read_bio(bio, &name, &header, &data, &len), 1);
  EXPECT_STREQ(name, "TEST DATA");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len)), der);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(bio);
}

TEST(KeyTest, Pkcs1RoundTripAndStrictParsing) {
  const PrivateKey& key = fixtures::RsaKey(0);
  ASSERT_TRUE(key.IsRsa());
  EXPECT_EQ(key.Bits(), 2048);
  auto [der, err] = key.MarshalPKCS1();
  ASSERT_FALSE(err);
  auto [back, parseErr] = ParsePKCS1PrivateKey(der);
  ASSERT_FALSE(parseErr) << parseErr.Text();
  EXPECT_TRUE(back.Public().Equal(key.Public()));

  EXPECT_TRUE(ParsePKCS1PrivateKey(der + "x").err) << "trailing bytes";
  EXPECT_TRUE(ParsePKCS1PrivateKey(der.substr(0, der.size() - 1)).err) << "truncated";
  EXPECT_TRUE(ParsePKCS1PrivateKey("").err);

  auto [ec, ecErr] = testing::GenerateEcKey();
  ASSERT_FALSE(ecErr);
  EXPECT_FALSE(ec.IsRsa());
  EXPECT_EQ(ec.MarshalPKCS1().err.Text(), "private key is not rsa");
  EXPECT_EQ(PrivateKey().MarshalPKCS1().err.Text(), "no private key");
}

// The decoders are kept from one parse to the next in each thread: every
// parse still gives its own key, whatever came before it (another form, a
// failure), in every thread at once.
TEST(KeyTest, ParsesGiveTheirOwnKeyWhateverCameBefore) {
  auto made = testing::GenerateEcKey();
  ASSERT_FALSE(made.err);
  const PrivateKey ec = made.value();
  unsigned char* raw = nullptr;
  const int n = i2d_PrivateKey(ec.get(), &raw);
  ASSERT_GT(n, 0);
  const std::string ecDer(reinterpret_cast<char*>(raw), static_cast<size_t>(n));
  OPENSSL_free(raw);
  std::vector<std::string> rsaDer;
  for (int i = 0; i < 2; ++i) rsaDer.push_back(fixtures::RsaKey(i).MarshalPKCS1().value());

  auto run = [&](int seed) {
    for (int round = 0; round < 6; ++round) {
      const int i = (round + seed) % 2;
      auto [rsa, rsaErr] = ParsePrivateKey(rsaDer[i]);
      ASSERT_FALSE(rsaErr);
      EXPECT_TRUE(rsa.Public().Equal(fixtures::RsaKey(i).Public()));
      EXPECT_TRUE(ParsePrivateKey(rsaDer[i].substr(0, 100)).err);
      auto [e, eErr] = ParsePrivateKey(ecDer);
      ASSERT_FALSE(eErr);
      EXPECT_EQ(EVP_PKEY_eq(e.get(), ec.get()), 1);
      auto [p1, p1Err] = ParsePKCS1PrivateKey(rsaDer[1 - i]);
      ASSERT_FALSE(p1Err);
      EXPECT_TRUE(p1.Public().Equal(fixtures::RsaKey(1 - i).Public()));
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back(run, t);
  run(3);
  for (auto& t : threads) t.join();
}

TEST(CertificateTest, ReadsNamesSerialAndValidity) {
  testing::CertificateProfile profile;
  profile.CommonName = "device-1";
  profile.DNSNames = {"device-1.device.qor", "other.example"};
  profile.IPAddresses = {"127.0.0.1", "::1"};
  profile.SerialNumber = "-123456789012345678901234567890";
  profile.NotBefore = fixtures::Seconds(1700000000);
  profile.NotAfter = fixtures::Seconds(1800000000);
  const auto& ca = fixtures::Ca();
  auto [crt, err] = testing::IssueCertificate(profile, fixtures::RsaKey(0).Public(), ca.Certificate, ca.Key);
  ASSERT_FALSE(err) << err.Text();

  EXPECT_EQ(crt.SubjectCommonName(), "device-1");
  EXPECT_EQ(crt.IssuerCommonName(), "Qorvane Test Device CA");
  EXPECT_EQ(crt.DNSNames(), (std::vector<std::string>{"device-1.device.qor", "other.example"}));
  EXPECT_EQ(crt.IPAddresses(), (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(crt.SerialNumber(), "-123456789012345678901234567890");
  EXPECT_EQ(crt.NotBefore(), fixtures::Seconds(1700000000));
  EXPECT_EQ(crt.NotAfter(), fixtures::Seconds(1800000000));
  EXPECT_TRUE(crt.GetPublicKey().Equal(fixtures::RsaKey(0).Public()));

  auto [again, parseErr] = ParseCertificate(crt.Der());
  ASSERT_FALSE(parseErr);
  EXPECT_EQ(again.Der(), crt.Der());
  EXPECT_EQ(ParseCertificate(crt.Der() + std::string(1, '\0')).err.Text(), "malformed certificate: trailing data");
  EXPECT_TRUE(ParseCertificate("garbage").err);
}

TEST(CertificateTest, FarFutureExpiryStaysAtTheEndOfTime) {
  // 9999-12-31T23:59:59Z is how certificates say "no expiry"; it lies past
  // what a nanosecond clock holds.
  testing::CertificateProfile profile;
  profile.CommonName = "forever";
  auto [key, keyErr] = testing::GenerateEcKey();
  ASSERT_FALSE(keyErr);
  X509Certificate crt;
  {
    auto [c, err] = testing::IssueCertificate(profile, key.Public(), X509Certificate(), key);
    ASSERT_FALSE(err) << err.Text();
    crt = c;
  }
  ASSERT_TRUE(ASN1_TIME_set_string_X509(X509_getm_notAfter(crt.get()), "99991231235959Z"));
  EXPECT_EQ(crt.NotAfter(), std::chrono::system_clock::time_point::max());
  EXPECT_LT(crt.NotBefore(), std::chrono::system_clock::now());
}

class KeyPairTest : public ::testing::Test {
 protected:
  const PrivateKey& key = fixtures::RsaKey(0);
  const PrivateKey& other = fixtures::RsaKey(1);
  X509Certificate leaf = fixtures::DeviceCert(key, "leaf-device");
};

TEST_F(KeyPairTest, LoadsChainLeafFirstWithPemForms) {
  std::string certPem = "issued by the service\n" + leaf.Pem() + fixtures::Ca().Certificate.Pem();
  auto [pair, err] = X509KeyPair(certPem, fixtures::KeyPem(key));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(pair.Certificate.size(), 2u);
  EXPECT_EQ(pair.Certificate[0], leaf.Der());
  EXPECT_EQ(pair.Certificate[1], fixtures::Ca().Certificate.Der());
  EXPECT_EQ(pair.Leaf.SubjectCommonName(), "leaf-device");
  EXPECT_EQ(pair.CertificatePem, leaf.Pem() + fixtures::Ca().Certificate.Pem());
  EXPECT_EQ(pair.KeyPem, fixtures::KeyPem(key));
  EXPECT_TRUE(pair.Key.Public().Equal(key.Public()));

  // The in-memory PEM forms are what a TLS stack reads.
  BIO* bio = BIO_new_mem_buf(pair.KeyPem.data(), static_cast<int>(pair.KeyPem.size()));
  EVP_PKEY* read = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(read, key.get()), 1);
  EVP_PKEY_free(read);
}

TEST_F(KeyPairTest, AcceptsPkcs8Keys) {
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pkcs8(data, static_cast<size_t>(n));
  BIO_free(bio);
  ASSERT_NE(pkcs8.find("BEGIN PRIVATE KEY"), std::string::npos);
  auto [pair, err] = X509KeyPair(leaf.Pem(), pkcs8);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(pair.Key.IsRsa());
}

TEST_F(KeyPairTest, RefusesMismatchedOrMissingParts) {
  auto [ec, ecErr] = testing::GenerateEcKey();
  ASSERT_FALSE(ecErr);
  auto [ecDer, ecDerErr] = ec.MarshalPKCS1();  // not RSA: encode as PKCS#8 instead
  ASSERT_TRUE(ecDerErr);
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio, ec.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string ecPem(data, static_cast<size_t>(n));
  BIO_free(bio);

  struct Case {
    std::string name, cert, key, error;
  } cases[] = {
      {"another key", leaf.Pem(), fixtures::KeyPem(other), "tls: private key does not match public key"},
      {"another kind of key", leaf.Pem(), ecPem, "tls: private key type does not match public key type"},
      {"no certificate", "", fixtures::KeyPem(key), "tls: failed to find any PEM data in certificate input"},
      {"inputs switched", fixtures::KeyPem(key), leaf.Pem(),
       "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs may "
       "have been switched"},
      {"no key", leaf.Pem(), "nothing", "tls: failed to find any PEM data in key input"},
      {"certificate as key", leaf.Pem(), leaf.Pem(),
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"broken key body", leaf.Pem(), PemEncode("RSA PRIVATE KEY", "junk"), "tls: failed to parse private key"},
      {"broken certificate body", PemEncode("CERTIFICATE", "junk"), fixtures::KeyPem(key),
       "malformed certificate: "},
  };
  for (const auto& c : cases) {
    auto [pair, err] = X509KeyPair(c.cert, c.key);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text().substr(0, c.error.size()), c.error) << c.name << ": " << err.Text();
    EXPECT_TRUE(pair.Empty()) << c.name;
  }
}

}  // namespace
}  // namespace qor::mtls
