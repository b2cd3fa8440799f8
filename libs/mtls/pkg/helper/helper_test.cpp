#include "libs/mtls/pkg/helper/helper.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>

#include "libs/base/encoding.h"
#include "libs/base/test_support.h"
#include "libs/mtls/test_fixtures.h"
#include "tools/remote-sim/proofs.h"

namespace qor::mtls::helper {
namespace {

// ---------------------------------------------------------------------------
// Request signature

TEST(CSRSignTest, MessageSplitsTheSaltAroundTheText) {
  const std::string salt64 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789AB";
  struct Case {
    std::string salt, text;
    int64_t ts;
    std::string message, sha512;
  } cases[] = {
      {"", "dev", 5, "+dev++5",
       "7cb924bf01bdb8893ba8d5e7ee226d5f96a607c2d4bdc69064f51ebc51f930720c7a9ed26c32a227cca70e422e6baea62927bb50ed87a0"
       "13993add92b457bf60"},
      {"x", "dev", 5, "x+dev++5",
       "d1c678a74ffc5a88f7a94da5b973780504cdb43673b1c1070938ed8384be3da1fdf93b9975ad28c5eed83df055b9c8803c063af9db266a"
       "f89d8558ad6882f74a"},
      {"ab", "dev", 5, "a+dev+b+5",
       "fc5b0675f3d9cb0120d6087db2d9c3d483f9a8d8d39426e26d5dea24a434fc369a1f2d720d649fc04981ab8580256beb864f5ce8888200"
       "e0ba67edb09eabbe6b"},
      {"abcde", "device-42", 1700000000, "ab+device-42+cde+1700000000",
       "d62860e8ae0eaed53961938627aa08bcee4dedf17976bcc8f255ec2110a0a2ef858593f4514f4acbd6900142b9b59a424b926bb2d10547"
       "bf3af678f4bcc6e1fe"},
      {salt64, "d1", 1765870000, "abcdefghijklmnopqrstuvwxyzABCDEF+d1+GHIJKLMNOPQRSTUVWXYZ0123456789AB+1765870000",
       "6008a0ad66c6afeabcccf59ce950019d2dd114cf6b4a562e91f40b6dbf69ccd8a0d51183d8ac7a9302a9b46bf152c5d066d63be759f6ba"
       "2a14f7cb364f07521c"},
      {"", "dev", -7, "+dev++-7",
       "536df44910d516beb1736c2dc14502f29c0500cd1e8ae3ad73be7c200ba6bcdd90b614d8cf8fac349d0afd9533b076dfb957bf5925ccd3"
       "4bf2cdeb5645bdc2f0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CSR_SignMessage(c.text, c.salt, c.ts), c.message) << "salt of " << c.salt.size();
    // Digests computed elsewhere (Python's hashlib), and what the simulated
    // service expects.
    EXPECT_EQ(CSR_Sign(c.text, c.salt, c.ts), c.sha512) << c.message;
    EXPECT_TRUE(remote_sim::RequestSignatureMatches(c.text, c.salt, c.ts, CSR_Sign(c.text, c.salt, c.ts)));
  }
}

TEST(CSRSignTest, NewSignGivesAFreshSaltAndTheCurrentSecond) {
  auto before = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  auto [a, aErr] = CSR_NewSign("device-1");
  auto [b, bErr] = CSR_NewSign("device-1");
  ASSERT_FALSE(aErr);
  ASSERT_FALSE(bErr);
  auto after = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  for (const auto* s : {&a, &b}) {
    EXPECT_GE(s->Timestamp, before);
    EXPECT_LE(s->Timestamp, after);
    ASSERT_EQ(s->Salt.size(), 64u);
    EXPECT_EQ(s->Salt.find_first_not_of(kSaltCharset), std::string::npos);
    EXPECT_EQ(s->Signature.size(), 128u);
    EXPECT_EQ(s->Signature, CSR_Sign("device-1", s->Salt, s->Timestamp));
  }
  EXPECT_NE(a.Salt, b.Salt);
  EXPECT_NE(a.Signature, b.Signature);
}

// A process that forks (to start a helper, say) must not hand its child the
// salts that it is about to use itself: two requests signed in the same
// second would then carry the same signature, which the service refuses as
// a replay.
TEST(CSRSignTest, ForkedProcessesDrawDifferentSalts) {
  ASSERT_FALSE(CSR_NewSign("warm-up").err);  // the source exists before the fork
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    auto [s, err] = CSR_NewSign("device-1");
    const std::string salt = err ? std::string() : s.Salt;
    ssize_t n = ::write(fds[1], salt.data(), salt.size());
    ::_exit(n == static_cast<ssize_t>(salt.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  auto [mine, err] = CSR_NewSign("device-1");
  ASSERT_FALSE(err);
  std::string theirs;
  char buf[128];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) theirs.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(theirs.size(), 64u);
  EXPECT_NE(mine.Salt, theirs);
}

TEST(RandomStringTest, DrawsEveryCharacterOfTheAlphabetFromManyThreads) {
  struct Case {
    int length;
    std::string_view charset;
    std::string want;
  } cases[] = {{0, kSaltCharset, ""}, {-3, kSaltCharset, ""}, {5, "", ""}, {4, "z", "zzzz"}};
  for (const auto& c : cases) {
    auto [s, err] = randomStringWithCharset(c.length, c.charset);
    EXPECT_FALSE(err);
    EXPECT_EQ(s, c.want) << c.length << " of \"" << c.charset << "\"";
  }

  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) results[i] += randomStringWithCharset(16, kSaltCharset).value();
    });
  }
  for (auto& t : threads) t.join();
  std::set<char> seen;
  for (const auto& r : results) {
    ASSERT_EQ(r.size(), 3200u);
    EXPECT_EQ(r.find_first_not_of(kSaltCharset), std::string::npos);
    seen.insert(r.begin(), r.end());
  }
  // 12800 draws over 62 characters: every one shows up.
  EXPECT_EQ(seen.size(), kSaltCharset.size());
}

// ---------------------------------------------------------------------------
// Certificate request

struct ReqDeleter {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};

// Reads the request with OpenSSL's own PEM reader, not ours.
std::unique_ptr<X509_REQ, ReqDeleter> ReadReq(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::unique_ptr<X509_REQ, ReqDeleter>(req);
}

TEST(CertificateRequestTest, TemplateHoldsTheSubjectAndNames) {
  auto t = GenerateCertificateRequestTemplate("dev-7");
  EXPECT_EQ(t.Subject.Country, std::vector<std::string>{"FR"});
  EXPECT_EQ(t.Subject.Province, std::vector<std::string>{"Val-Serein"});
  EXPECT_EQ(t.Subject.Locality, std::vector<std::string>{"Mont-Ardel"});
  EXPECT_EQ(t.Subject.Organization, std::vector<std::string>{"Tarvel"});
  EXPECT_EQ(t.Subject.OrganizationalUnit, std::vector<std::string>{"Nimbra"});
  EXPECT_EQ(t.Subject.CommonName, "dev-7");
  EXPECT_EQ(t.DNSNames, std::vector<std::string>{"dev-7.device.qor"});
  EXPECT_EQ(t.IPAddresses, (std::vector<std::string>{"127.0.0.1", "::1"}));
}

TEST(CertificateRequestTest, SignedRequestReadsBackWithOpenSsl) {
  const PrivateKey& key = fixtures::RsaKey(0);
  auto [pem, err] = GeneratePemSignedCSR(GenerateCertificateRequestTemplate("dev-7"), key);
  ASSERT_FALSE(err) << err.Text();

  // PEM: one block, lines of at most 64 characters, each ended by a line feed.
  ASSERT_EQ(pem.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
  ASSERT_EQ(pem.substr(pem.size() - 34), "-----END CERTIFICATE REQUEST-----\n");
  size_t start = 0, lines = 0;
  while (start < pem.size()) {
    size_t nl = pem.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    std::string line = pem.substr(start, nl - start);
    if (line.rfind("-----", 0) != 0) {
      EXPECT_LE(line.size(), 64u);
      ++lines;
    }
    start = nl + 1;
  }
  EXPECT_GT(lines, 4u);

  auto req = ReadReq(pem);
  ASSERT_TRUE(req);
  EXPECT_EQ(X509_REQ_get_version(req.get()), 0);
  EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_sha256WithRSAEncryption);
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(pub, key.get()), 1);
  EXPECT_EQ(X509_REQ_verify(req.get(), pub), 1);

  // Subject: six attributes, each its own RDN, in order, printable strings.
  const X509_NAME* name = X509_REQ_get_subject_name(req.get());
  struct Want {
    int nid;
    const char* value;
  } want[] = {{NID_countryName, "FR"},         {NID_stateOrProvinceName, "Val-Serein"},
              {NID_localityName, "Mont-Ardel"}, {NID_organizationName, "Tarvel"},
              {NID_organizationalUnitName, "Nimbra"}, {NID_commonName, "dev-7"}};
  ASSERT_EQ(X509_NAME_entry_count(name), 6);
  for (int i = 0; i < 6; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), want[i].nid) << i;
    EXPECT_EQ(X509_NAME_ENTRY_set(e), i) << "attribute " << i << " shares an RDN";
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    EXPECT_EQ(ASN1_STRING_type(v), V_ASN1_PRINTABLESTRING) << i;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                          static_cast<size_t>(ASN1_STRING_length(v))),
              want[i].value);
  }

  // Extension request: one non-critical subject-alternative-name extension
  // with the DNS name, then 127.0.0.1 in 4 bytes, then ::1 in 16.
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  ASSERT_NE(exts, nullptr);
  ASSERT_EQ(sk_X509_EXTENSION_num(exts), 1);
  X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_subject_alt_name);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 0);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 3);
  const GENERAL_NAME* dns = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(dns->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns->d.dNSName))), "dev-7.device.qor");
  const GENERAL_NAME* ip4 = sk_GENERAL_NAME_value(names, 1);
  ASSERT_EQ(ip4->type, GEN_IPADD);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ip4->d.iPAddress)),
                        static_cast<size_t>(ASN1_STRING_length(ip4->d.iPAddress))),
            std::string("\x7f\x00\x00\x01", 4));
  const GENERAL_NAME* ip6 = sk_GENERAL_NAME_value(names, 2);
  ASSERT_EQ(ip6->type, GEN_IPADD);
  std::string loop6(16, '\0');
  loop6[15] = 1;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ip6->d.iPAddress)),
                        static_cast<size_t>(ASN1_STRING_length(ip6->d.iPAddress))),
            loop6);
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);

  // The simulated service reads the same.
  auto [parsed, parseErr] = remote_sim::ReadCertificateRequest(pem);
  ASSERT_FALSE(parseErr) << parseErr.Text();
  EXPECT_EQ(parsed.CommonName, "dev-7");
  EXPECT_TRUE(parsed.OneAttributePerRdn);
  EXPECT_EQ(parsed.DNSNames, std::vector<std::string>{"dev-7.device.qor"});
  EXPECT_EQ(parsed.IPAddresses, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(parsed.IPAddressLengths, (std::vector<size_t>{4, 16}));
  EXPECT_FALSE(parsed.SubjectAltNameCritical);
  EXPECT_EQ(EVP_PKEY_eq(parsed.Key.get(), key.get()), 1);
}

std::string RunCapture(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

TEST(CertificateRequestTest, OpenSslCommandLineAcceptsTheRequest) {
  qor::testing::TempDir dir;
  auto [pem, err] = GeneratePemSignedCSR(GenerateCertificateRequestTemplate("dev-cli"), fixtures::RsaKey(1));
  ASSERT_FALSE(err);
  std::string path = dir.Sub("req.pem");
  fixtures::WriteFile(path, pem);
  int status = -1;
  std::string out = RunCapture("openssl req -in '" + path + "' -noout -verify -text -nameopt RFC2253 2>&1", &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
  EXPECT_NE(out.find("Subject: CN=dev-cli,OU=Nimbra,O=Tarvel,L=Mont-Ardel,ST=Val-Serein,C=FR"), std::string::npos)
      << out;
  EXPECT_NE(out.find("DNS:dev-cli.device.qor, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"), std::string::npos)
      << out;
  EXPECT_NE(out.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos) << out;
  EXPECT_NE(out.find("Public-Key: (2048 bit)"), std::string::npos) << out;
  EXPECT_EQ(out.find("critical"), std::string::npos) << out;
}

TEST(CertificateRequestTest, ValueEncodingFollowsTheCharacters) {
  struct Case {
    std::string deviceId;
    int cnType;  // 0: the request cannot be built
  } cases[] = {
      {"dev-1", V_ASN1_PRINTABLESTRING},
      {"Dev 1 (a+b,c.d/e:f=g?h')", V_ASN1_PRINTABLESTRING},
      {"dev_1", V_ASN1_UTF8STRING},  // "_" is not printable
      {"dev*1", V_ASN1_UTF8STRING},
      {"dev@1", V_ASN1_UTF8STRING},
      {"", -1},  // no common name at all
  };
  for (const auto& c : cases) {
    auto [pem, err] = GeneratePemSignedCSR(GenerateCertificateRequestTemplate(c.deviceId), fixtures::RsaKey(0));
    ASSERT_FALSE(err) << c.deviceId << ": " << err.Text();
    auto [parsed, parseErr] = remote_sim::ReadCertificateRequest(pem);
    ASSERT_FALSE(parseErr) << parseErr.Text();
    if (c.cnType < 0) {
      EXPECT_EQ(parsed.Subject.size(), 5u);
      continue;
    }
    ASSERT_EQ(parsed.Subject.size(), 6u);
    EXPECT_EQ(parsed.Subject[5].Type, "CN");
    EXPECT_EQ(parsed.Subject[5].Value, c.deviceId);
    EXPECT_EQ(parsed.Subject[5].StringType, c.cnType) << c.deviceId;
  }
}

TEST(CertificateRequestTest, NonAsciiDeviceIdIsRefusedCleanly) {
  // The common name may be UTF-8, but the DNS name cannot.
  auto [pem, err] = GeneratePemSignedCSR(GenerateCertificateRequestTemplate("équipe"), fixtures::RsaKey(0));
  EXPECT_EQ(err.Text(), "\"équipe.device.qor\" cannot be encoded as an IA5String");
  EXPECT_TRUE(pem.empty());

  CertificateRequest t;
  t.Subject.CommonName = "équipe";
  auto [utf8Pem, utf8Err] = GeneratePemSignedCSR(t, fixtures::RsaKey(0));
  ASSERT_FALSE(utf8Err) << utf8Err.Text();
  auto [parsed, parseErr] = remote_sim::ReadCertificateRequest(utf8Pem);
  ASSERT_FALSE(parseErr);
  EXPECT_EQ(parsed.CommonName, "équipe");
  EXPECT_EQ(parsed.Subject.back().StringType, V_ASN1_UTF8STRING);

  t.Subject.CommonName = std::string("bad\xff utf8");
  EXPECT_EQ(GeneratePemSignedCSR(t, fixtures::RsaKey(0)).err.Text(), "subject value is not valid utf-8");
  t.Subject.CommonName = "x";
  t.IPAddresses = {"300.1.1.1"};
  EXPECT_EQ(GeneratePemSignedCSR(t, fixtures::RsaKey(0)).err.Text(), "invalid ip address \"300.1.1.1\"");
  EXPECT_EQ(GeneratePemSignedCSR(GenerateCertificateRequestTemplate("x"), PrivateKey()).err.Text(), "no private key");
}

TEST(GeneratePrivateKeyTest, Rsa2048WithExponent65537) {
  auto [key, err] = GeneratePrivateKey();
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(key.IsRsa());
  EXPECT_EQ(key.Bits(), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), "e", &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
}

// ---------------------------------------------------------------------------
// Previous certificate

TEST(PreviousCrtTest, ExtractsDeviceIdAndFullSerial) {
  const auto& key = fixtures::RsaKey(0);
  struct Case {
    std::string serial;
  } cases[] = {{"1"}, {"18446744073709551617"}, {"340282366920938463463374607431768211455"}, {"-98765432109876543210"}};
  for (const auto& c : cases) {
    auto crt = fixtures::DeviceCert(key, "dev-9", {"dev-9.device.qor"}, c.serial);
    auto [id, serial, err] = ExtractDeviceIdDeviceTypeAndSerialNumberFromPreviousCrt(crt);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(id, "dev-9");
    EXPECT_EQ(serial, c.serial);
  }
}

TEST(PreviousCrtTest, NeedsACertificateWithADnsName) {
  auto none = ExtractDeviceIdDeviceTypeAndSerialNumberFromPreviousCrt(X509Certificate());
  EXPECT_EQ(none.err.Text(), "no previous cert provided");
  auto crt = fixtures::DeviceCert(fixtures::RsaKey(0), "dev-9", {});
  auto noDns = ExtractDeviceIdDeviceTypeAndSerialNumberFromPreviousCrt(crt);
  EXPECT_EQ(noDns.err.Text(), "unable to extract device type : no dns names");
  EXPECT_TRUE(noDns.DeviceId.empty());
}

// ---------------------------------------------------------------------------
// Previous-key signature

struct CtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// Independent check with OpenSSL: PSS over the raw digest, SHA-512 for hash
// and MGF1, and the given salt length rule.
bool PssVerifies(const PublicKey& pub, const std::string& digest, const std::string& sig, int saltLen) {
  std::unique_ptr<EVP_PKEY_CTX, CtxDeleter> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pub.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1) return false;
  if (EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha512()) != 1) return false;
  if (EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha512()) != 1) return false;
  if (EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), saltLen) != 1) return false;
  return EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
}

TEST(PreviousKeySignatureTest, PssWithTheLongestSaltOverTheDecodedDigest) {
  const PrivateKey& key = fixtures::RsaKey(0);
  const std::string signature = CSR_Sign("dev-1", "ab", 5);
  auto [a, errA] = GeneratePreviousKeySignature(signature, key);
  auto [b, errB] = GeneratePreviousKeySignature(signature, key);
  ASSERT_FALSE(errA) << errA.Text();
  ASSERT_FALSE(errB);
  EXPECT_EQ(a.size(), 344u);
  EXPECT_NE(a, b) << "random PSS salt";

  auto [digest, hexErr] = encoding::HexDecode(signature);
  ASSERT_FALSE(hexErr);
  for (const auto& b64 : {a, b}) {
    auto [sig, decErr] = encoding::Base64Decode(b64);
    ASSERT_FALSE(decErr);
    EXPECT_EQ(sig.size(), 256u);
    EXPECT_TRUE(PssVerifies(key.Public(), digest, sig, RSA_PSS_SALTLEN_AUTO));
    EXPECT_TRUE(PssVerifies(key.Public(), digest, sig, 190)) << "salt of 256 - 64 - 2 bytes";
    EXPECT_FALSE(PssVerifies(key.Public(), digest, sig, 32));
    EXPECT_FALSE(PssVerifies(fixtures::RsaKey(1).Public(), digest, sig, RSA_PSS_SALTLEN_AUTO));
    std::string otherDigest = digest;
    otherDigest[0] ^= 1;
    EXPECT_FALSE(PssVerifies(key.Public(), otherDigest, sig, RSA_PSS_SALTLEN_AUTO));
    EXPECT_FALSE(remote_sim::VerifyPreviousKeySignature(signature, b64, key.Public().get()));
  }

  // Upper-case hexadecimal is the same digest.
  std::string upper = signature;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto [u, errU] = GeneratePreviousKeySignature(upper, key);
  ASSERT_FALSE(errU);
  EXPECT_FALSE(remote_sim::VerifyPreviousKeySignature(signature, u, key.Public().get()));
}

TEST(PreviousKeySignatureTest, FailuresCarryTheirCause) {
  const PrivateKey& key = fixtures::RsaKey(0);
  auto [ec, ecErr] = testing::GenerateEcKey();
  ASSERT_FALSE(ecErr);
  const std::string good = CSR_Sign("d", "s", 1);
  struct Case {
    std::string signature;
    PrivateKey key;
    std::string error;
  } cases[] = {
      {"xyz", key, "unable to decode signature : invalid byte: U+0078 'x'"},
      {"abc", key, "unable to decode signature : odd length hex string"},
      {"abcd", key, "unable to sign with previous private key :input must be a sha-512 digest of 64 bytes"},
      {"", key, "unable to sign with previous private key :input must be a sha-512 digest of 64 bytes"},
      {good, ec, "unable to sign with previous private key :previous private key is not rsa"},
      {good, PrivateKey(), "unable to sign with previous private key :no previous private key"},
  };
  for (const auto& c : cases) {
    auto [sig, err] = GeneratePreviousKeySignature(c.signature, c.key);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_TRUE(sig.empty());
  }
}

}  // namespace
}  // namespace qor::mtls::helper
