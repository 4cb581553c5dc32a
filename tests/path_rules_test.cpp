/*
 * Pins down which strings count as a portable relative path and which count as lowercase
 * hexadecimal of a given length. Lists of samples cover the accepted and refused forms, with many
 * near misses among them, and loops over the 256 byte values compare the verdict with one computed
 * in the test. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "verification/manifest_authentication.h"
#include "verification/path_rules.h"

namespace nivalet::Package {
namespace {

using namespace std::string_literals;

TEST(SafePath, AcceptsOrdinaryRelativePaths) {
  // COM0, COM10 and LPT are near misses of the refused device names, which need a single digit
  // from 1 to 9, and the space in "CON .txt" makes the part before the dot another name.
  for (const std::string_view path :
       {"game", "bin/game.x86_64", "data/.config", "a b/c d", "lib/x~1", "COM0", "COM10", "LPT",
        "CONSOLE", "CON_1/x", "CON .txt", " leading-space", ".hidden/.x", "a-b_c+d=e,f;g'h(i)[j]{k}!@#$%^&",
        "deep/ly/nest/ed/path/file.tar.gz", "LPT0.log", "COMX", "NULL", "xcon", "aux1"}) {
    EXPECT_TRUE(SafePath(path)) << path;
  }
}

TEST(SafePath, RefusesPathsThatEscapeOrDoNotTravel) {
  // The s suffix keeps the NUL in "a\0b"; a view made from the plain literal would stop after the
  // "a".
  for (const std::string& path : {
           ""s, "/game"s, "game/"s, "a//b"s, "./a"s, "a/../b"s, "a/."s, ".."s, "a/.."s, "."s,
           "a\\b"s, "a:b"s, "a*b"s, "a?b"s, "a\"b"s, "a<b"s, "a>b"s, "a|b"s,
           "a\tb"s, "a\nb"s, "a\x7f"s, "a\x1f"s, "caf\xC3\xA9"s, "a\0b"s, "\xFF"s,
           "data."s, "data "s, "dir./x"s, "dir /x"s,
           "con"s, "Con.txt"s, "aux.tar.gz"s, "docs/nul.md"s, "com1"s, "LPT9.log"s, "PRN"s,
           "nul/game"s, "a/Com5"s, "lpt1.x.y"s}) {
    EXPECT_FALSE(SafePath(path)) << path;
  }
}

TEST(Hex, AcceptsOnlyLowercaseDigitsOfTheExactLength) {
  const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(Hex(digest, 64));
  EXPECT_TRUE(Hex("", 0));
  EXPECT_FALSE(Hex(digest.substr(1), 64));
  EXPECT_FALSE(Hex(digest + "0", 64));
  std::string upper = digest;
  // Position 10 of the digest holds 'a', so only its case changes.
  upper[10] = 'A';
  EXPECT_FALSE(Hex(upper, 64));
  std::string other = digest;
  other[63] = 'g';
  EXPECT_FALSE(Hex(other, 64));
  EXPECT_FALSE(Hex(digest.substr(0, 39) + " ", 40));
  // The literal is split because "\056" would be read as one octal escape. The ten bytes are four
  // digits, the NUL and five digits, so the NUL alone is wrong.
  EXPECT_FALSE(Hex(std::string("0123\0" "56789", 10), 10));
}

// Every byte value at every position of a word and of the tail.
TEST(Hex, JudgesEveryByteAtEveryPosition) {
  for (int value = 0; value < 256; ++value) {
    const char c = static_cast<char>(value);
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    for (std::size_t position = 0; position < 11; ++position) {
      std::string text(11, '7');
      text[position] = c;
      EXPECT_EQ(Hex(text, 11), digit) << "byte " << value << " at " << position;
    }
  }
}

TEST(SafePath, JudgesEveryByte) {
  const std::string_view refused_printable = "\\:*?\"<>|";
  for (int value = 0; value < 256; ++value) {
    const char c = static_cast<char>(value);
    const bool allowed = value >= 0x20 && value <= 0x7E && refused_printable.find(c) == std::string_view::npos;
    // The byte stands between two letters, which keeps the rules for endings out of the verdict:
    // "a." would be refused, while "a.a" is allowed.
    EXPECT_EQ(SafePath(std::string("a") + c + "a"), allowed) << "byte " << value;
  }
}

TEST(PackagePlatform, IsLinuxAmd64) { EXPECT_EQ(Platform, "linux-amd64"); }

}  // namespace
}  // namespace nivalet::Package
