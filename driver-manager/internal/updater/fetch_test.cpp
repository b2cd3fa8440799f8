// The digest check of downloaded archives: the method names accepted and the
// digest given piece by piece.

#include "driver-manager/internal/updater/fetch.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "libs/base/encoding.h"

namespace qor::updater {
namespace {

// Computes the reference digest in a single OpenSSL call over all the data.
std::string OpenSslHex(const std::string& data, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

TEST(UpdaterDigest, MethodNames) {
  const std::string data = "archive bytes";
  struct {
    const char* method;
    const EVP_MD* md;  // nullptr: refused
  } cases[] = {{"sha256", EVP_sha256()}, {"SHA-256", EVP_sha256()}, {"Sha-512", EVP_sha512()},
               {"sha512", EVP_sha512()}, {"md5", nullptr},          {"", nullptr},
               {"sha1", nullptr}};
  for (const auto& c : cases) {
    auto [d, err] = Digest::New(c.method);
    if (!c.md) {
      EXPECT_TRUE(err) << c.method;
      continue;
    }
    ASSERT_FALSE(err) << c.method;
    // The data is given in two pieces split at byte 5, so the result shows that Update accumulates
    // across calls.
    d->Update(data.data(), 5);
    d->Update(data.data() + 5, data.size() - 5);
    EXPECT_EQ(d->HexFinal(), OpenSslHex(data, c.md)) << c.method;
  }
}

}  // namespace
}  // namespace qor::updater
