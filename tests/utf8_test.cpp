#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace nivalet::platform {
namespace {

std::string Repair(std::string_view bytes) {
  return RepairUtf8(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST(Utf8, KeepsWellFormedText) {
  const std::string_view cases[] = {
      "",
      "plain ASCII \t\r\n\x7f",
      std::string_view("\0nul\0", 5),
      "\xEF\xBB\xBF"
      "byte-order mark stays",
      "\xC2\x80 \xC3\xA9 \xDF\xBF",                          // two bytes
      "\xE0\xA0\x80 \xE2\x82\xAC \xED\x9F\xBF",              // three bytes, up to U+D7FF
      "\xEE\x80\x80 \xEF\xBF\xBD \xEF\xBF\xBF",              // from U+E000, U+FFFD itself
      "\xF0\x90\x80\x80 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",  // four bytes, up to U+10FFFF
  };
  for (std::string_view text : cases) {
    EXPECT_EQ(Repair(text), text) << ::testing::PrintToString(std::string(text));
  }
}

std::string Replacements(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += kReplacementCharacter;
  return text;
}

TEST(Utf8, ReplacesEachMaximalSubpartOnce) {
  struct Case {
    std::string_view input;
    std::string expected;
  };
  const Case cases[] = {
      {"\x80", Replacements(1)},
      {"\x80\xBF", Replacements(2)},
      {"\xFF", Replacements(1)},
      {"\xFE\xFE", Replacements(2)},
      {"\xC0\x80", Replacements(2)},  // over-long NUL
      {"\xC1\xBF", Replacements(2)},
      {"\xE0\x80\x80", Replacements(3)},  // over-long
      {"\xED\xA0\x80", Replacements(3)},  // surrogate
      {"\xED\xBF\xBF", Replacements(3)},
      {"\xF0\x80\x80\x80", Replacements(4)},  // over-long
      {"\xF4\x90\x80\x80", Replacements(4)},  // above U+10FFFF
      {"\xF5\x80\x80\x80", Replacements(4)},
      {"\xF0\x9F\x98"
       "A",
       Replacements(1) + "A"},            // truncated four-byte form
      {"\xF0\x9F\x98", Replacements(1)},  // truncated at the end
      {"\xE2\x82"
       "A",
       Replacements(1) + "A"},
      {"\xE2\x82", Replacements(1)},
      {"\xE0\xA0", Replacements(1)},
      {"\xC3", Replacements(1)},
      {"\xC3\xC3\xA9", Replacements(1) + "\xC3\xA9"},
      {"\xE2"
       "A",
       Replacements(1) + "A"},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", Replacements(1) + "\xF0\x9F\x98\x80"},
      {"\xEF\xBB", Replacements(1)},  // a cut-off byte-order mark
      // The example that Unicode gives for this practice.
      // 'a' is a char: a one-character literal before a temporary string raises
      // GCC 12's false -Wrestrict at -O3 (GCC bug 105329).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       'a' + Replacements(3) + "b" + Replacements(1) + "c" + Replacements(2) + "d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Repair(c.input), c.expected) << ::testing::PrintToString(std::string(c.input));
  }
}

TEST(Utf8, CountsUtf16CodeUnits) {
  const struct {
    std::string_view text;
    std::size_t units;
  } kCases[] = {
      {"", 0},
      {"abc", 3},
      {std::string_view("\0", 1), 1},
      {"\xC3\xA9", 1},                  // U+00E9
      {"\xDF\xBF", 1},                  // U+07FF
      {"\xE2\x82\xAC", 1},              // U+20AC
      {"\xEF\xBF\xBF", 1},              // U+FFFF, the last of one unit
      {"\xF0\x90\x80\x80", 2},          // U+10000, the first of a pair
      {"\xF4\x8F\xBF\xBF", 2},          // U+10FFFF
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", 6},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Utf16Length(c.text), c.units) << ::testing::PrintToString(std::string(c.text));
  }
  // Ill-formed bytes count as the replacement characters they become.
  EXPECT_EQ(Utf16Length(Repair("\xF0\x9F\x98"
                               "A\xC0\x80")),
            4u);
}

}  // namespace
}  // namespace nivalet::platform
