/*
 * Exercises the launcher's command-line gatekeeping: which profile names, engine argument lists,
 * pipe tokens and self-update requests are taken, and which are refused. The recognisers are plain
 * predicates, so their tests run tables of accepted and refused inputs. The pipe token is also
 * tested end to end: a helper feeds bytes through a real pipe, and a second helper turns the
 * resulting exception into its message for comparison. The self-update parser is checked both for
 * the values it extracts and for the error it throws.
 */
#include "launcher/dispatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/errors.h"

namespace nivalet::Program {
namespace {

using Arguments = std::vector<std::string>;

// Exactly 32 digits, so substr(1) gives 31. Adding one character to that restores the full length,
// which lets a row below fail for its bad character and not for its size.
const std::string kHex32 = "0123456789abcdef0123456789abcdef";

TEST(IsProfileName, AllowsOneToEightyLettersDigitsDashesAndUnderscores) {
  EXPECT_TRUE(IsProfileName("a"));
  EXPECT_TRUE(IsProfileName("Catalog-Tests_01"));
  // All 64 permitted characters at once: 26 upper case, 26 lower case, 10 digits, the dash and the
  // underscore.
  EXPECT_TRUE(IsProfileName("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"));
  EXPECT_TRUE(IsProfileName(std::string(80, 'x')));
  // The accented letter is two UTF-8 bytes, neither of them an ASCII letter, so letters here means
  // A to Z and a to z only.
  for (std::string_view refused : {"", "a.b", "a b", "a/b", "a\tb", "caf\xC3\xA9", "a+b", "."}) {
    EXPECT_FALSE(IsProfileName(refused)) << refused;
  }
  EXPECT_FALSE(IsProfileName(std::string(81, 'x')));
}

TEST(IsEngineVector, AcceptsOnlyTheFixedTestCommandLines) {
  // An empty report path passes: the shape of the list is judged, not whether the path is usable.
  // The profile value, by contrast, must satisfy the IsProfileName rule, so 80 characters is the
  // longest that fits.
  const Arguments accepted[] = {
      {"--headless", "--", "--package-smoke", "--require-export"},
      {"--headless", "--", "--package-smoke", "--require-export", "--report", "/tmp/report.json"},
      {"--headless", "--", "--package-smoke", "--require-export", "--report", ""},
      {"--headless", "--", "--public-session-smoke"},
      {"--headless", "--", "--profile", "Catalogs_1", "--profile-catalogs-tests"},
      {"--headless", "--", "--profile", std::string(80, 'p'), "--profile-catalogs-tests"},
  };
  for (const Arguments& arguments : accepted) EXPECT_TRUE(IsEngineVector(arguments)) << arguments.size();

  // Most rows are one small step from an accepted list: a word missing, added, swapped, misspelt
  // or in the wrong case. Matching is therefore by exact position and count, not by searching for
  // known options.
  const Arguments refused[] = {
      {},
      {"--headless"},
      {"--headless", "--", "--package-smoke"},
      {"--headless", "--", "--package-smoke", "--require-export", "--report"},
      {"--headless", "--", "--package-smoke", "--require-export", "--verbose", "x"},
      {"--headless", "--", "--package-smoke", "--require-export", "--report", "x", "y"},
      {"--headless", "--", "--require-export", "--package-smoke"},
      {"--HEADLESS", "--", "--public-session-smoke"},
      {"--headless", "-", "--public-session-smoke"},
      {"--headless", "--", "--public-session-smoke", "--extra"},
      {"--headless", "--", "--profile", "", "--profile-catalogs-tests"},
      {"--headless", "--", "--profile", "a.b", "--profile-catalogs-tests"},
      {"--headless", "--", "--profile", std::string(81, 'p'), "--profile-catalogs-tests"},
      {"--headless", "--", "--profile", "p", "--profile-catalog-tests"},
      {"--headless", "--", "--profile", "p"},
      {"--", "--package-smoke", "--require-export", "--headless"},
  };
  for (const Arguments& arguments : refused) {
    EXPECT_FALSE(IsEngineVector(arguments)) << (arguments.empty() ? "" : arguments.back());
  }
}

TEST(IsLauncherPipeToken, IsNivaletAndThirtyTwoLowercaseHexDigits) {
  EXPECT_TRUE(IsLauncherPipeToken("nivalet-" + kHex32));
  // Length is tested on both sides of 32 digits (31 and 33). The rows ending in "g", a space or a
  // newline have the right total length, so only a check of each character can refuse them. A line
  // end must already be gone before this predicate is asked.
  const std::string refused[] = {
      "",
      "nivalet-",
      "nivalet-" + kHex32.substr(1),
      "nivalet-" + kHex32 + "0",
      "nivalet-0123456789ABCDEF0123456789abcdef",
      "Nivalet-" + kHex32,
      "nivalet_" + kHex32,
      "nivalet-" + kHex32.substr(1) + "g",
      " nivalet-" + kHex32.substr(1),
      "nivalet-" + kHex32.substr(1) + " ",
      "nivalet-" + kHex32.substr(1) + "\n",
  };
  for (const std::string& text : refused) EXPECT_FALSE(IsLauncherPipeToken(text)) << text;
}

// The whole input is written before anything reads, so it has to fit in the pipe's buffer or the
// write would block for good; the largest input used is 4096 bytes. Closing the write end gives
// the reader an end of file, which inputs without a newline depend on.
std::string ReadTokenFrom(const std::string& input) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);
  // Closes the read end even when ReadLauncherPipeToken throws, as it does for each refused input.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fds[0]};
  return ReadLauncherPipeToken(fds[0]);
}

// Only InvalidDataError is turned into text. Another exception type escapes and fails the test,
// and "accepted" stands for no exception.
std::string FailureOf(const std::string& input) {
  try {
    ReadTokenFrom(input);
  } catch (const InvalidDataError& failure) {
    return failure.what();
  }
  return "accepted";
}

TEST(ReadLauncherPipeToken, TakesOneTokenLineAndRefusesEverythingElse) {
  const std::string token = "nivalet-" + kHex32;
  EXPECT_EQ(ReadTokenFrom(token + "\n"), token);
  EXPECT_EQ(ReadTokenFrom(token + "\r\n"), token);
  EXPECT_EQ(ReadTokenFrom(token + "\r"), token);
  EXPECT_EQ(ReadTokenFrom(token), token);
  // Reading stops at the first newline; what follows is neither part of the token nor a reason to
  // refuse it.
  EXPECT_EQ(ReadTokenFrom(token + "\nnext line"), token);

  // No bytes at all has its own message. A bare line end counts as a token that was sent but is
  // invalid.
  EXPECT_EQ(FailureOf(""), kMissingPipeMessage);
  for (const std::string& input : {std::string("\n"), std::string("\r\n"), token + " \n",
                                  " " + token + "\n", "nivalet-" + std::string(32, 'A') + "\n",
                                  token + token + "\n", std::string(4096, 'n')}) {
    EXPECT_EQ(FailureOf(input), kInvalidPipeMessage) << input.substr(0, 60);
  }
}

TEST(ParseSelfUpdateCheck, ReadsTheCallerAndLanguageOrRefusesTheForm) {
  struct Case {
    Arguments arguments;
    std::int32_t caller;
    std::string language;
  };
  // The number may carry a plus sign or surrounding spaces. The language is matched exactly, so
  // "ES" falls back to "en" just as "fr" and an empty string do. With no further arguments the
  // caller is 0, a value that cannot be passed explicitly.
  const Case accepted[] = {
      {{"--self-update-check"}, 0, "en"},
      {{"--self-update-check", "42", "es"}, 42, "es"},
      {{"--self-update-check", "+42", "es"}, 42, "es"},
      {{"--self-update-check", " 42 ", "en"}, 42, "en"},
      {{"--self-update-check", "42", "EN"}, 42, "en"},
      {{"--self-update-check", "42", "ES"}, 42, "en"},
      {{"--self-update-check", "42", ""}, 42, "en"},
      {{"--self-update-check", "42", "fr"}, 42, "en"},
      {{"--self-update-check", "2147483647", "es"}, 2147483647, "es"},
  };
  for (const Case& c : accepted) {
    const SelfUpdateRequest request = ParseSelfUpdateCheck(c.arguments);
    EXPECT_EQ(request.caller_process_id, c.caller) << c.arguments.size();
    EXPECT_EQ(request.language, c.language);
  }
  // 2147483648 is one above the largest 32-bit signed value and must be refused, not wrapped.
  // Giving a caller without a language is refused too.
  const Arguments refused[] = {
      {"--self-update-check", "42"},
      {"--self-update-check", "42", "es", "x"},
      {"--self-update-check", "0", "es"},
      {"--self-update-check", "-0", "es"},
      {"--self-update-check", "-1", "es"},
      {"--self-update-check", "2147483648", "es"},
      {"--self-update-check", "", "es"},
      {"--self-update-check", "12x", "es"},
  };
  for (const Arguments& arguments : refused) {
    try {
      ParseSelfUpdateCheck(arguments);
      // Indexing [1] needs at least two arguments, which each refused row has.
      ADD_FAILURE() << arguments.size() << " " << arguments[1];
    } catch (const ArgumentError& failure) {
      EXPECT_EQ(failure.what(), kInvalidUpdateRequestMessage);
    }
  }
}

}  // namespace
}  // namespace nivalet::Program
