#include "libs/base/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace qor::encoding {
namespace {

TEST(Base64Test, EncodesAndDecodesStandardPaddedForm) {
  std::string large;
  for (int i = 0; i < 100000; ++i) large += static_cast<char>(i * 7);
  struct Case {
    std::string raw, text;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\xfb\xff\xbf", 3), "+/+/"}, {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.text);
    auto [raw, err] = Base64Decode(c.text);
    EXPECT_FALSE(err) << c.text << ": " << err.Text();
    EXPECT_EQ(raw, c.raw);
  }
  // Longer than the pieces handed to OpenSSL, and not a whole number of groups.
  for (size_t size : {large.size(), large.size() - 1, large.size() - 2}) {
    const std::string raw = large.substr(0, size);
    const std::string text = Base64Encode(raw);
    EXPECT_EQ(text.size(), (size + 2) / 3 * 4);
    EXPECT_EQ(text.find_first_of("\n "), std::string::npos);
    auto [back, err] = Base64Decode(text);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(back, raw);
  }
}

TEST(Base64Test, RejectsMalformedTextWithItsPosition) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"Zm9", "illegal base64 data at input byte 3"},       // truncated group
      {"Zm9v!A==", "illegal base64 data at input byte 4"},  // bad character
      {"Zg=", "illegal base64 data at input byte 3"},       // half padding
      {"Z===", "illegal base64 data at input byte 1"},      // too much padding
      {"Zg==Zg==", "illegal base64 data at input byte 4"},  // data after padding
      {"Zg=a", "illegal base64 data at input byte 3"},      // data inside padding
      {"Zm 9v", "illegal base64 data at input byte 2"},     // no blanks allowed
      {"Zm9v\nZm9v", "illegal base64 data at input byte 4"},  // nor line breaks
      {"Zm9v-_==", "illegal base64 data at input byte 4"},  // URL alphabet
      {std::string("Zm\0v", 4), "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    auto [raw, err] = Base64Decode(c.text);
    EXPECT_EQ(err.Text(), c.error) << c.text;
    EXPECT_TRUE(raw.empty());
  }
}

TEST(HexTest, DecodesBothCasesAndNamesTheFault) {
  auto [raw, err] = HexDecode("00fFaB");
  ASSERT_FALSE(err);
  EXPECT_EQ(raw, std::string("\x00\xff\xab", 3));
  EXPECT_EQ(HexEncode(raw), "00ffab");
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_FALSE(HexDecode("").err);

  struct Case {
    std::string text, error;
  } cases[] = {
      {"abc", "odd length hex string"},
      {"zz", "invalid byte: U+007A 'z'"},
      {"0g1", "invalid byte: U+0067 'g'"},  // a bad digit is named before the odd length
      {std::string("\x01", 1), "invalid byte: U+0001"},
      {std::string("00\0" "0", 4), "invalid byte: U+0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexDecode(c.text).err.Text(), c.error) << c.text;
}

}  // namespace
}  // namespace qor::encoding
