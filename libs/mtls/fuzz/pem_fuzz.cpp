// Certificate and key files as the identity store reads them: the key pair
// (PEM blocks, the DER inside them, the pair check), the leaf's fields, and
// the private key file alone. Input: the certificate file, a NUL byte, then
// the key file (without a NUL byte both files are the whole input).
//
// Each input goes through the paths the program takes, once: OpenSSL's
// decoders cost far more than everything of ours, so parsing the same
// block again would only slow the search down.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libs/mtls/crypto.h"

namespace {

void ReadFields(const qor::mtls::X509Certificate& crt) {
  (void)crt.SubjectCommonName();
  (void)crt.IssuerCommonName();
  (void)crt.DNSNames();
  (void)crt.IPAddresses();
  (void)crt.SerialNumber();
  (void)crt.NotBefore();
  (void)crt.NotAfter();
  (void)crt.GetPublicKey().Bits();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qor::mtls;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\0');
  const std::string_view crtFile = cut == std::string_view::npos ? in : in.substr(0, cut);
  const std::string_view keyFile = cut == std::string_view::npos ? in : in.substr(cut + 1);

  // Each parse either succeeds or returns its error; only crashes, leaks
  // and undefined behaviour matter here.
  auto [pair, err] = X509KeyPair(crtFile, keyFile);
  if (!err) {
    ReadFields(pair.Leaf);
  } else {
    // The leaf's fields also when the pair does not hold together.
    for (const PemBlock& block : PemDecodeAll(crtFile)) {
      if (block.Type != "CERTIFICATE") continue;
      auto [crt, crtErr] = ParseCertificate(block.Bytes);
      if (!crtErr) ReadFields(crt);
      break;
    }
  }

  // The private key file on its own: its first block, as PKCS#1.
  if (auto block = PemDecode(keyFile)) (void)ParsePKCS1PrivateKey(block->Bytes);
  return 0;
}
