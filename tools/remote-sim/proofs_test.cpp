#include "tools/remote-sim/proofs.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <string>

#include "libs/mtls/crypto.h"
#include "libs/mtls/pkg/helper/helper.h"
#include "libs/mtls/test_fixtures.h"

namespace qor::remote_sim {
namespace {

namespace helper = mtls::helper;
namespace fixtures = mtls::fixtures;

TEST(RequestSignatureTest, OnlyTheExactLowerCaseTextMatches) {
  const std::string sig = helper::CSR_Sign("dev", "ab", 5);
  EXPECT_TRUE(RequestSignatureMatches("dev", "ab", 5, sig));
  std::string upper = sig;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string text, salt;
    int64_t timestamp;
    std::string signature;
  } refused[] = {
      {"other device", "dev2", "ab", 5, sig},   {"other salt", "dev", "ba", 5, sig},
      {"other time", "dev", "ab", 6, sig},      {"cut short", "dev", "ab", 5, sig.substr(1)},
      {"empty", "dev", "ab", 5, ""},            {"upper case", "dev", "ab", 5, upper},
  };
  for (const auto& c : refused) EXPECT_FALSE(RequestSignatureMatches(c.text, c.salt, c.timestamp, c.signature)) << c.name;
}

TEST(CertificateRequestTest, RequestsThatDoNotVerifyAreRefused) {
  auto [pem, err] =
      helper::GeneratePemSignedCSR(helper::GenerateCertificateRequestTemplate("dev-7"), fixtures::RsaKey(0));
  ASSERT_FALSE(err);
  auto block = mtls::PemDecode(pem);
  ASSERT_TRUE(block);
  std::string der = block->Bytes;
  // The common name's last character, inside the signed part.
  size_t at = der.find("dev-7");
  ASSERT_NE(at, std::string::npos);
  der[at + 4] = '8';
  struct Case {
    const char* name;
    std::string pem, error;
  } cases[] = {
      {"tampered", mtls::PemEncode("CERTIFICATE REQUEST", der), "certificate request signature does not verify"},
      {"no block", "nothing", "no certificate request pem block found"},
      {"another type only", mtls::PemEncode("CERTIFICATE", block->Bytes), "no certificate request pem block found"},
      {"not a request", mtls::PemEncode("CERTIFICATE REQUEST", "junk"), "malformed certificate request"},
      {"trailing bytes", mtls::PemEncode("CERTIFICATE REQUEST", block->Bytes + "x"), "malformed certificate request"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadCertificateRequest(c.pem).err.Text(), c.error) << c.name;

  // Text and other blocks before the request are passed over.
  auto [parsed, readErr] = ReadCertificateRequest("junk\n" + mtls::PemEncode("OTHER", "x") + pem);
  ASSERT_FALSE(readErr) << readErr.Text();
  EXPECT_EQ(parsed.CommonName, "dev-7");
}

TEST(PreviousKeySignatureTest, NamesWhatIsWrong) {
  const mtls::PrivateKey& key = fixtures::RsaKey(0);
  const std::string signature = helper::CSR_Sign("dev-1", "ab", 5);
  auto [prev, err] = helper::GeneratePreviousKeySignature(signature, key);
  ASSERT_FALSE(err);
  const mtls::PublicKey keyPub = key.Public();
  EVP_PKEY* pub = keyPub.get();
  const mtls::PublicKey other = fixtures::RsaKey(1).Public();
  auto [ec, ecErr] = mtls::testing::GenerateEcKey();
  ASSERT_FALSE(ecErr);
  const mtls::PublicKey ecPub = ec.Public();
  EXPECT_FALSE(VerifyPreviousKeySignature(signature, prev, pub));

  struct Case {
    const char* name;
    std::string signature, previous;
    EVP_PKEY* key;
    std::string error;
  } cases[] = {
      {"other request", helper::CSR_Sign("dev-2", "ab", 5), prev, pub, "previous key signature does not verify"},
      {"other key", signature, prev, other.get(), "previous key signature does not verify"},
      {"not base64", signature, "%%%", pub,
       "invalid previous key signature encoding : illegal base64 data at input byte 0"},
      {"not hex", "zz", prev, pub, "invalid request signature : invalid byte: U+007A 'z'"},
      {"not a digest", "abcd", prev, pub, "invalid request signature : not a sha-512 digest"},
      {"no key", signature, prev, nullptr, "previous public key is not rsa"},
      {"not rsa", signature, prev, ecPub.get(), "previous public key is not rsa"},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyPreviousKeySignature(c.signature, c.previous, c.key).Text(), c.error) << c.name;
}

}  // namespace
}  // namespace qor::remote_sim
