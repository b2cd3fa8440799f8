#include "tools/test-support/test_ca.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "libs/base/fs.h"
#include "libs/base/test_support.h"
#include "tools/test-support/https_server.h"

namespace qor::testing {
namespace {

std::shared_ptr<X509> ReadCert(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return std::shared_ptr<X509>(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr), X509_free);
}

// Verifies `leaf` against `ca` for a given purpose and host, as a TLS peer would.
int Verify(const std::string& caPem, const std::string& leafPem, int purpose, const char* host) {
  auto ca = ReadCert(caPem);
  auto leaf = ReadCert(leafPem);
  if (!ca || !leaf) return -1;
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(store.get(), ca.get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr);
  X509_STORE_CTX_set_purpose(ctx.get(), purpose);
  if (host) X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx.get()), host, 0);
  if (X509_verify_cert(ctx.get()) == 1) return X509_V_OK;
  return X509_STORE_CTX_get_error(ctx.get());
}

TEST(TestCaTest, IssuesCertificatesThatVerifyForTheirUse) {
  auto [ca, err] = TestCa::New();
  ASSERT_FALSE(err) << err.Text();
  auto [server, serr] = ca.IssueServer();
  ASSERT_FALSE(serr) << serr.Text();
  auto [client, cerr] = ca.IssueClient("device-1");
  ASSERT_FALSE(cerr) << cerr.Text();

  EXPECT_EQ(Verify(ca.CertPem(), server.CertPem, X509_PURPOSE_SSL_SERVER, "localhost"), X509_V_OK);
  EXPECT_EQ(Verify(ca.CertPem(), server.CertPem, X509_PURPOSE_SSL_SERVER, "other.example"),
            X509_V_ERR_HOSTNAME_MISMATCH);
  EXPECT_EQ(Verify(ca.CertPem(), client.CertPem, X509_PURPOSE_SSL_CLIENT, nullptr), X509_V_OK);
  // A server certificate is not a client one, and the reverse.
  EXPECT_NE(Verify(ca.CertPem(), server.CertPem, X509_PURPOSE_SSL_CLIENT, nullptr), X509_V_OK);
  EXPECT_NE(Verify(ca.CertPem(), client.CertPem, X509_PURPOSE_SSL_SERVER, nullptr), X509_V_OK);

  auto [other, oerr] = TestCa::New("Other CA");
  ASSERT_FALSE(oerr);
  EXPECT_EQ(Verify(other.CertPem(), server.CertPem, X509_PURPOSE_SSL_SERVER, "localhost"),
            X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  // Device keys are RSA in the product's own PKCS#1 form.
  EXPECT_NE(client.KeyPem.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
}

TEST(TestCaTest, ReloadsFromPemAndRefusesAMismatchedKey) {
  auto [ca, err] = TestCa::New();
  ASSERT_FALSE(err);
  auto [again, rerr] = TestCa::FromPem(ca.CertPem(), ca.KeyPem());
  ASSERT_FALSE(rerr) << rerr.Text();
  auto [leaf, lerr] = again.IssueClient("d");
  ASSERT_FALSE(lerr);
  EXPECT_EQ(Verify(ca.CertPem(), leaf.CertPem, X509_PURPOSE_SSL_CLIENT, nullptr), X509_V_OK);

  auto [other, oerr] = TestCa::New();
  ASSERT_FALSE(oerr);
  auto [bad, berr] = TestCa::FromPem(ca.CertPem(), other.KeyPem());
  EXPECT_TRUE(berr);
  auto [garbage, gerr] = TestCa::FromPem("not a pem", "nor this");
  EXPECT_TRUE(gerr);
}

TEST(TestCaTest, ExpiredAndWideSerial) {
  auto [ca, err] = TestCa::New();
  ASSERT_FALSE(err);
  CertOptions o;
  o.CommonName = "old";
  o.ClientAuth = true;
  o.NotBefore = std::chrono::system_clock::now() - std::chrono::hours(48);
  o.NotAfter = std::chrono::system_clock::now() - std::chrono::hours(24);
  o.SerialDecimal = "340282366920938463463374607431768211455";  // 2^128 - 1
  auto [old, oerr] = ca.Issue(o);
  ASSERT_FALSE(oerr) << oerr.Text();
  EXPECT_EQ(Verify(ca.CertPem(), old.CertPem, X509_PURPOSE_SSL_CLIENT, nullptr), X509_V_ERR_CERT_HAS_EXPIRED);
  auto x = ReadCert(old.CertPem);
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(x.get()), nullptr);
  char* dec = BN_bn2dec(bn);
  EXPECT_STREQ(dec, "340282366920938463463374607431768211455");
  OPENSSL_free(dec);
  BN_free(bn);

  o.SerialDecimal = "12x";
  auto [bad, berr] = ca.Issue(o);
  EXPECT_TRUE(berr);
}

TEST(HttpsServerTest, ServesOnLoopbackAndStops) {
  auto [ca, err] = TestCa::New();
  ASSERT_FALSE(err);
  auto [id, ierr] = ca.IssueServer();
  ASSERT_FALSE(ierr);
  HttpsServerOptions o;
  o.Identity = id;
  auto [server, serr] = HttpsServer::Start(o, [](httplib::Server& s) {
    s.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
  });
  ASSERT_FALSE(serr) << serr.Text();
  EXPECT_GT(server->Port(), 0);
  EXPECT_EQ(server->Url(), "https://127.0.0.1:" + std::to_string(server->Port()));

  qor::testing::TempDir dir;
  ASSERT_FALSE(ca.WriteCertFile(dir.Sub("ca.pem")));
  httplib::SSLClient client("127.0.0.1", server->Port());
  client.set_ca_cert_path(dir.Sub("ca.pem").c_str());
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  auto res = client.Get("/hello");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hi");
  server->Stop();
  server->Stop();  // idempotent
}

TEST(HttpsServerTest, BadIdentityIsAnError) {
  HttpsServerOptions o;
  o.Identity = {"garbage", "garbage"};
  auto [server, err] = HttpsServer::Start(o, nullptr);
  EXPECT_TRUE(err);
  EXPECT_FALSE(server);
}

}  // namespace
}  // namespace qor::testing
