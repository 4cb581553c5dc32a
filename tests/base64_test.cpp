/*
 * Checks base64 decoding in its two forms: TryDecodeBase64, which gives an empty optional for bad
 * text, and DecodeBase64, which throws FormatError for it. The tables of good and bad text go
 * through both forms, so the two must agree on what is valid. The last test decodes text from a
 * separate encoder and expects the starting bytes back.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/errors.h"
#include "support/minisign_forge.h"

namespace nivalet::platform {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

TEST(Base64, DecodesPaddedTextAndSkipsWhiteSpace) {
  struct Case {
    std::string_view text;
    std::string_view bytes;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      {" Zm 9v\tYg\r\n= =\n", "foob"},
      {"Zm9vYmE=\r\n", "fooba"},
      {"\n\nZ\nm\n9\nv\n", "foo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    std::optional<std::vector<std::uint8_t>> decoded = TryDecodeBase64(c.text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, Bytes(c.bytes));
    EXPECT_EQ(DecodeBase64(c.text), Bytes(c.bytes));
  }
}

TEST(Base64, RefusesEverythingElse) {
  // An 'h' is 33, or 100001 in bits, and after "Z" only its top two bits belong to the byte, so
  // "Zh==" leaves 0001 over where 'g' (32) leaves 0000. The view with an explicit length of 5
  // keeps the zero byte inside the text; built from the bare literal it would end at "Zm9".
  const std::string_view cases[] = {
      "Z",
      "Zg",
      "Zg=",
      "Zm9vY",
      "Zm9vYg=",
      "Z===",
      "====",
      "=Zg=",
      "=",
      "==",
      "Zm=v",
      "Zm9v=",
      "Zm9v==",
      "Zg==Zg==",
      "Zg==A",
      "Zg== =",
      "Zg-=",
      "Zg_=",
      "Zm9v\v",
      "Zm9v\f",
      std::string_view("Zm9\0v", 5),
      "Zm9v\xc3\xa9",
      "Zm9v.",
      "Zm9v*",
      // Unused low bits of the last group that are not zero.
      "Zh==",
      "Zv==",
      "Zm9=",
      "Zm+=",
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    EXPECT_FALSE(TryDecodeBase64(text).has_value());
    EXPECT_THROW(DecodeBase64(text), FormatError);
  }
}

TEST(Base64, FormatErrorCarriesTheFixedMessage) {
  try {
    DecodeBase64("Zg=");
    FAIL() << "no failure";
  } catch (const FormatError& error) {
    EXPECT_EQ(std::string_view(error.what()), kInvalidBase64Message);
  }
}

TEST(Base64, RoundTripsOpenSslEncodings) {
  std::mt19937 random(20240601);
  // Lengths 0 to 199 cover the three possible endings: no padding, one '=' and two.
  for (std::size_t length = 0; length < 200; ++length) {
    std::vector<std::uint8_t> bytes(length);
    for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
    const std::string text = nivalet::testing::EncodeBase64(bytes);
    std::optional<std::vector<std::uint8_t>> decoded = TryDecodeBase64(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(*decoded, bytes) << text;
  }
}

}  // namespace
}  // namespace nivalet::platform
