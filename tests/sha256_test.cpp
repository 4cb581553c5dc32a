#include "platform/sha256.h"

#include <openssl/err.h>
#include <openssl/sha.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "support/library_failure.h"

namespace nivalet::platform {
namespace {

std::span<const std::uint8_t> Span(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// OpenSSL's one-shot SHA-256 as the reference, rendered by hand.
std::string ReferenceHex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0f];
  }
  return hex;
}

TEST(Sha256Digest, HexRoundTripsAndComparesAsBytes) {
  std::unordered_set<Sha256Digest> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string text = "content " + std::to_string(i);
    const Sha256Digest digest = Sha256Of(Span(text));
    ASSERT_EQ(digest.Hex(), ReferenceHex(text));
    ASSERT_EQ(Sha256Hex(Span(text)), ReferenceHex(text));
    const std::optional<Sha256Digest> parsed = Sha256Digest::FromHex(digest.Hex());
    ASSERT_TRUE(parsed.has_value()) << digest.Hex();
    ASSERT_EQ(*parsed, digest);
    ASSERT_TRUE(seen.insert(digest).second);
  }
  // Every digit value in every position, both halves of a byte.
  for (const char c : std::string("0123456789abcdef")) {
    for (std::size_t position = 0; position < 64; ++position) {
      std::string hex(64, '0');
      hex[position] = c;
      const std::optional<Sha256Digest> parsed = Sha256Digest::FromHex(hex);
      ASSERT_TRUE(parsed.has_value());
      ASSERT_EQ(parsed->Hex(), hex);
    }
  }
  EXPECT_NE(*Sha256Digest::FromHex(std::string(64, 'a')), *Sha256Digest::FromHex(std::string(64, 'b')));
  EXPECT_EQ(Sha256Digest().Hex(), std::string(64, '0'));
}

TEST(Sha256Digest, FromHexTakesOnlySixtyFourLowercaseDigits) {
  const std::string valid = ReferenceHex("x");
  ASSERT_TRUE(Sha256Digest::FromHex(valid).has_value());
  EXPECT_FALSE(Sha256Digest::FromHex(""));
  EXPECT_FALSE(Sha256Digest::FromHex(valid.substr(1)));
  EXPECT_FALSE(Sha256Digest::FromHex(valid + "0"));
  // Every byte that is not a lowercase digit, at a position in each group of
  // eight characters and at both ends.
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) continue;
    for (const std::size_t position : {0, 7, 8, 13, 22, 31, 40, 49, 58, 63}) {
      std::string hex = valid;
      hex[position] = c;
      ASSERT_FALSE(Sha256Digest::FromHex(hex).has_value()) << "byte " << byte << " at " << position;
    }
  }
}

// A digest OpenSSL cannot compute is a failure of the system library, which
// no caller mistakes for a file that is missing or changed (an IoError or
// invalid data), and which leaves nothing on OpenSSL's error queue.
TEST(Sha256, AFailureInsideOpenSslIsASystemErrorNamingTheCall) {
  const std::string bytes = "abc";
  {
    testing::OpenSslWithoutAlgorithms without;
    try {
      Sha256Hex(Span(bytes));
      FAIL() << "a digest without an algorithm";
    } catch (const SystemError& error) {
      EXPECT_STREQ(error.what(), "SHA-256 failed: OpenSSL EVP_MD_fetch");
    }
    EXPECT_EQ(ERR_peek_error(), 0ul);
  }
  EXPECT_EQ(Sha256Hex(Span(bytes)), ReferenceHex(bytes));
}

}  // namespace
}  // namespace nivalet::platform
