#include "libs/mtls/internal/keypair-oskeychain-storage/keypair_oskeychain_storage.h"

#include <gtest/gtest.h>

#include "libs/mtls/test_fixtures.h"

namespace qor::mtls {
namespace {

TEST(OsKeychainStorageTest, StoresNothingAndNeverLoads) {
  KeyPairOsKeychainStorage storage("prefix.");
  EXPECT_EQ(storage.Prefix(), "prefix.");
  EXPECT_FALSE(storage.SetPrivateKey(fixtures::RsaKey(0)));
  EXPECT_FALSE(storage.SetCert("certificate"));
  EXPECT_FALSE(storage.LoadKeyPair());
  EXPECT_FALSE(storage.IsAvailable());
  EXPECT_FALSE(storage.IsCertAvailable());
  EXPECT_FALSE(storage.IsKeyAvailable());
  EXPECT_EQ(storage.GetCert().err.Text(), "not implemented yet");
  EXPECT_EQ(storage.GetPrivateKey().err.Text(), "not implemented yet");
}

}  // namespace
}  // namespace qor::mtls
