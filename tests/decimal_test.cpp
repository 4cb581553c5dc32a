/*
 * Checks that ParseInt32 reads decimal text, with an optional sign and white space around it, over
 * the full 32-bit range, and gives an empty optional for malformed or overflowing text.
 */
#include "platform/decimal.h"

#include <gtest/gtest.h>

#include <limits>

namespace nivalet::platform {
namespace {

TEST(ParseInt32, AcceptsDigitsWithSignAndWhiteSpace) {
  // Leading zeros do not count towards overflow: the value decides, not the number of digits.
  const std::pair<std::string_view, std::int32_t> cases[] = {
      {"42", 42},
      {"+42", 42},
      {" 42", 42},
      {"42 ", 42},
      {"\t\n\v\f\r 42 \r\f\v\n\t", 42},
      {"0", 0},
      {"-0", 0},
      {"007", 7},
      {"-1", -1},
      {"2147483647", std::numeric_limits<std::int32_t>::max()},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"000000000000000000002147483647", std::numeric_limits<std::int32_t>::max()},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(ParseInt32(text), value) << "'" << text << "'";
  }
}

TEST(ParseInt32, RefusesEverythingElse) {
  // 2147483648 and -2147483649 lie one step outside the range.
  const std::string_view cases[] = {
      "", " ", "+", "-", "+-1", "--1", "++1", "+ 1", "1 2", "12x", "x12", "0x10", "1.0", "1e3",
      "2147483648", "-2147483649", "99999999999999999999999999", "\xD9\xA1",  // Arabic-Indic one
      "1\xC2\xA0",  // no-break space is no white space here
      std::string_view("1\0", 2),
  };
  for (std::string_view text : cases) {
    EXPECT_FALSE(ParseInt32(text).has_value()) << "'" << text << "'";
  }
}

}  // namespace
}  // namespace nivalet::platform
