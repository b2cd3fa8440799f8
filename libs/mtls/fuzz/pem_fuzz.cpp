// Certificate and key files as the identity store reads them: PEM blocks,
// the DER inside them, the pair check, and the leaf's fields. Input: the
// certificate file, a NUL byte, then the key file (without a NUL byte both
// files are the whole input).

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

  for (const PemBlock& block : PemDecodeAll(crtFile)) {
    // Each parse either succeeds or returns its error; only crashes,
    // leaks and undefined behaviour matter here.
    auto [crt, crtErr] = ParseCertificate(block.Bytes);
    if (!crtErr) ReadFields(crt);
    (void)ParsePrivateKey(block.Bytes);
    (void)ParsePKCS1PrivateKey(block.Bytes);
  }
  auto [pair, err] = X509KeyPair(crtFile, keyFile);
  if (!err) {
    ReadFields(pair.Leaf);
    (void)pair.Key.MarshalPKCS1();
  }
  return 0;
}
