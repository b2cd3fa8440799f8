#include "libs/base/log_mask.h"

#include <gtest/gtest.h>

#include "libs/base/log.h"
#include "libs/base/test_support.h"

namespace qor::log {
namespace {

constexpr const char* kPem =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIIEowIBAAKCAQEAs3cr3tK3y\n"
    "c2VjcmV0LWtleS1ib2R5\n"
    "-----END RSA PRIVATE KEY-----\n";

TEST(MaskSecretsTest, EveryKindOfSecretInEveryFormItTakes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      // The engine's arguments and the bus records, as JSON.
      {"usage token", R"({"code":405,"args":{"expires":"60","usage_token":"tok-s3cr3t"}})",
       R"({"code":405,"args":{"expires":"60","usage_token":"********"}})"},
      {"carrier code", R"({"args":{"carrier_code":"1234"}})", R"({"args":{"carrier_code":"********"}})"},
      {"pairing code of a pairing request", R"(QOR Manager Event [MTLS__PAIRING_REQ]: {"content":{"pc":"123456"}})",
       R"(QOR Manager Event [MTLS__PAIRING_REQ]: {"content":{"pc":"********"}})"},
      {"request bodies of the local API", R"({"pin_code":"1234","consent":true} {"pairing_code": "654321"})",
       R"({"pin_code":"********","consent":true} {"pairing_code": "********"})"},
      {"blanks around the colon", R"({"usage_token" :  "tok"})", R"({"usage_token" :  "********"})"},
      {"a number", R"({"pc":123456,"i":"dev"})", R"({"pc":********,"i":"dev"})"},
      {"an escaped quote inside", R"({"usage_token":"a\"b\"c","x":"y"})", R"({"usage_token":"********","x":"y"})"},
      // JSON carried inside a JSON string, once and twice.
      {"JSON in a JSON string", R"({"Content":"{\"usage_token\":\"tok\",\"k\":\"v\"}"})",
       R"({"Content":"{\"usage_token\":\"********\",\"k\":\"v\"}"})"},
      {"twice nested", R"("{\"a\":\"{\\\"carrier_code\\\":\\\"1234\\\"}\"}")",
       R"("{\"a\":\"{\\\"carrier_code\\\":\\\"********\\\"}\"}")"},
      // Outside JSON.
      {"key:value", "map[carrier_code:1234 other:x]", "map[carrier_code:******** other:x]"},
      {"key=value", "usage_token=tok&x=1", "usage_token=********&x=1"},
      {"single quotes", "pin_code='12 34' next", "pin_code='********' next"},
      {"a line cut inside the value", R"({"usage_token":"tok-cut)", R"({"usage_token":"********)"},
      // Key material.
      {"PEM private key", std::string("key: ") + kPem,
       "key: -----BEGIN RSA PRIVATE KEY-----********-----END RSA PRIVATE KEY-----\n"},
      {"PEM key with its lines joined", "[UI][Page] -----BEGIN PRIVATE KEY----- MIIE AAAA -----END PRIVATE KEY-----",
       "[UI][Page] -----BEGIN PRIVATE KEY-----********-----END PRIVATE KEY-----"},
      {"PEM key in a JSON string", R"({"k":"-----BEGIN EC PRIVATE KEY-----\nMHcC\n-----END EC PRIVATE KEY-----\n"})",
       R"({"k":"-----BEGIN EC PRIVATE KEY-----********-----END EC PRIVATE KEY-----\n"})"},
      {"PEM key without its end", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIF...",
       "-----BEGIN ENCRYPTED PRIVATE KEY-----********"},
      {"two secrets, one inside the other", R"({"usage_token":"x\"pc\":\"y"})", R"({"usage_token":"********"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaskSecrets(c.in), c.want);
  }
}

TEST(MaskSecretsTest, WhatIsNoSecretStaysAsItIs) {
  const char* kept[] = {
      "QOR Proc Event [RES__USAGE_TOKEN]: {\"code\":405,\"msg\":\"\",\"args\":null}",  // the code's name
      R"({"usage_token":"","carrier_code":null,"pc":true})",                         // nothing to hide
      "[TMP][IPC][CMD] : lib/qorproc/qorproc --name=qorproc --token=Xb3Q9 --path=lib/qorproc",
      "the carrier_code is wrong; pairing_code missing",  // names in a sentence
      "rpc:1 \"rpc\":\"2\" ipc=3 pc=4 my_usage_token=5 usage_tokens:6",
      "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",  // a certificate is public
      "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----",
      "",
      "2026/12/16 06:01:01 plain line",
  };
  for (const char* k : kept) EXPECT_EQ(MaskSecrets(k), k);
}

class MaskedOutputTest : public ::testing::Test {
 protected:
  void TearDown() override { SetOutput(nullptr); }
};

// The standard log masks every line itself, to its file and to standard
// error alike, whoever wrote it.
TEST_F(MaskedOutputTest, EveryLineOfTheStandardLogIsMasked) {
  auto cap = std::make_shared<qor::testing::LogCapture>();
  SetOutput(cap);
  QLOG("[UI][Page] New Event received triggered :", R"({"Pe":{"Content":{"Args":{"usage_token":"tok-s3cr3t"}}}})");
  QLOG("key", std::string(kPem));
  const std::string text = cap->Text();
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("usage_token":"********")"), std::string::npos) << text;

  SetOutput(nullptr);
  ::testing::internal::CaptureStderr();
  QLOG(R"({"carrier_code":"1234"})");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(R"({"carrier_code":"********"})"), std::string::npos) << err;
}

TEST(MaskedOutputDeathTest, AFatalMessageIsMaskedToo) {
  EXPECT_EXIT(QFATAL("bad body: ", R"({"pin_code":"9876"})"), ::testing::ExitedWithCode(1),
              R"(bad body: \{"pin_code":"\*\*\*\*\*\*\*\*"\})");
}

}  // namespace
}  // namespace qor::log
