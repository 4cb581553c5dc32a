/*
 * Checks the JSON reader and writer from four sides: which texts parse, how values read back, how
 * folded documents unfold, and what the writer emits or refuses. Nearly all failures pass through
 * OutcomeOf, which turns an exception into an Outcome so that tables can state the result of each
 * row. Parsing and reading are judged apart, since a text may parse and still hold a number or
 * string that raises an error once it is read. Documents point into the source bytes, so each test
 * keeps its text alive for as long as it uses the values.
 */
#include "platform/json.h"

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/sha256.h"
#include "support/test_support.h"

namespace nivalet::platform::json {
namespace {

using nivalet::testing::ReadFile;
using nivalet::testing::RunProgram;

// The span is a view and owns nothing: the string must outlive it and stay unchanged while a
// document built on it is in use.
std::span<const std::uint8_t> Span(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A parsed document together with the bytes it points into.
struct Parsed {
  // Members are initialised in the order they are declared, so text has to stand before document.
  // The parse runs over the member, not over the parameter, whose bytes are gone after the
  // constructor. Malformed text makes the constructor throw.
  explicit Parsed(std::string source) : text(std::move(source)), document(Document::Parse(Span(text))) {}
  std::string text;
  Document document;
  Value Root() const { return document.Root(); }
};

// The error types the tests tell apart, with Ok for an action that returned normally.
enum class Outcome { Ok, JsonSyntax, InvalidOperation, Format, Argument };

// Comparing names instead of enumerators makes a failed expectation print the error type rather
// than a bare number.
std::string Name(Outcome outcome) {
  switch (outcome) {
    case Outcome::Ok: return "ok";
    case Outcome::JsonSyntax: return "JsonSyntaxError";
    case Outcome::InvalidOperation: return "InvalidOperationError";
    case Outcome::Format: return "FormatError";
    case Outcome::Argument: return "ArgumentError";
  }
  return "?";
}

// Values returned inside the action are dropped; just the way it ended counts. An exception of a
// type not caught here goes on to the caller, so it shows up as a failure of the running test and
// is not mistaken for one of the outcomes.
Outcome OutcomeOf(const std::function<void()>& action) {
  try {
    action();
    return Outcome::Ok;
  } catch (const JsonSyntaxError&) {
    return Outcome::JsonSyntax;
  } catch (const InvalidOperationError&) {
    return Outcome::InvalidOperation;
  } catch (const FormatError&) {
    return Outcome::Format;
  } catch (const ArgumentError&) {
    return Outcome::Argument;
  }
}

// Judges the parse alone and discards the document, so strings and numbers that fail later, on
// reading, still count as Ok here.
Outcome ParseOutcome(const std::string& text) {
  return OutcomeOf([&] { Document::Parse(Span(text)); });
}

// A folding parse must judge every text as the full parse does, at any depth.
Outcome FoldedParseOutcome(const std::string& text, int fold_depth) {
  return OutcomeOf([&] { Document::Parse(Span(text), fold_depth); });
}
// Depth 1 folds at the root itself, 2 at the containers directly inside it, and 3 one level
// further down.
constexpr int kFoldDepths[] = {1, 2, 3};

std::string CorpusDirectory() { return std::string(NIVALET_TEST_DATA_DIR) + "/json-test-suite/test_parsing"; }

// Returns the matching names sorted, because readdir promises no order. A directory that cannot be
// opened gives an empty list, just like a prefix without matches, so the tests that loop over the
// y_ and n_ files first assert that there are some.
std::vector<std::string> CorpusFiles(const std::string& prefix) {
  std::vector<std::string> names;
  DIR* directory = opendir(CorpusDirectory().c_str());
  if (directory == nullptr) return names;
  while (const dirent* entry = readdir(directory)) {
    std::string name = entry->d_name;
    // The size test comes before substr for a reason: for a three-letter name, size() - 5 would
    // wrap to a huge position and substr would throw. It also drops a file called just ".json".
    if (name.rfind(prefix, 0) == 0 && name.size() > 5 && name.substr(name.size() - 5) == ".json") {
      names.push_back(name);
    }
  }
  closedir(directory);
  std::sort(names.begin(), names.end());
  return names;
}

std::string CorpusFile(const std::string& name) { return ReadFile(CorpusDirectory() + "/" + name); }

// ---- The conformance corpus ------------------------------------------------

TEST(JsonCorpus, AcceptsEveryWellFormedText) {
  const auto names = CorpusFiles("y_");
  ASSERT_FALSE(names.empty()) << "corpus missing at " << CorpusDirectory();
  for (const auto& name : names) {
    const std::string text = CorpusFile(name);
    EXPECT_EQ(ParseOutcome(text), Outcome::Ok) << name;
    // Folding may change what can be read without unfolding, but not the verdict on the text.
    for (const int depth : kFoldDepths) EXPECT_EQ(FoldedParseOutcome(text, depth), Outcome::Ok) << name << " folded at " << depth;
  }
}

TEST(JsonCorpus, RefusesEveryMalformedTextWithJsonSyntaxError) {
  const auto names = CorpusFiles("n_");
  ASSERT_FALSE(names.empty()) << "corpus missing at " << CorpusDirectory();
  for (const auto& name : names) {
    // The bytes are taken as they are, since many of these files are not valid UTF-8 or contain
    // control characters.
    const std::string text = CorpusFile(name);
    EXPECT_EQ(Name(ParseOutcome(text)), Name(Outcome::JsonSyntax)) << name;
    for (const int depth : kFoldDepths) {
      EXPECT_EQ(Name(FoldedParseOutcome(text, depth)), Name(Outcome::JsonSyntax)) << name << " folded at " << depth;
    }
  }
}

// Python's json module as the reference decoder: every string in the
// well-formed corpus that stands as a root or in a root array must decode to
// the same UTF-8 bytes.
TEST(JsonCorpus, DecodesStringsLikePython) {
  // Prints one line per string: file name, index and UTF-8 bytes in hex. An empty string is
  // printed as "-", because the extraction below skips white space and would otherwise take the
  // next file name for the missing hex field. A root that is not a list is treated as a list of
  // one, so its index is 0.
  const std::string script = R"(
import json, os, sys
d = sys.argv[1]
for name in sorted(os.listdir(d)):
    if not name.startswith('y_'):
        continue
    value = json.loads(open(os.path.join(d, name), 'rb').read())
    items = value if isinstance(value, list) else [value]
    for i, item in enumerate(items):
        if isinstance(item, str):
            print(name, i, item.encode('utf-8').hex() or '-')
)";
  const auto result = RunProgram({"/usr/bin/python3", "-c", script, CorpusDirectory()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::istringstream lines(result.out);
  std::string name;
  std::size_t index = 0;
  std::string hex;
  int compared = 0;
  // Fields are split at white space, so this works as long as the corpus file names contain none.
  while (lines >> name >> index >> hex) {
    if (hex == "-") hex.clear();
    Parsed parsed(CorpusFile(name));
    const Value root = parsed.Root();
    // The index means something just for an array; a root string is the item itself.
    const Value item = root.IsArray() ? root.ArrayElement(index) : root;
    std::string decoded;
    ASSERT_NO_THROW(decoded = item.GetString()) << name;
    EXPECT_EQ(nivalet::platform::ToHex(Span(decoded)), hex) << name;
    ++compared;
  }
  // Guards against a run that passes without comparing anything, for instance if the script
  // printed nothing.
  EXPECT_GT(compared, 30);
}

// How this reader decides the files that the corpus leaves to the reader.
enum class Read {
  None,           // nothing further to check
  ValidString,    // the first element reads as a string
  InvalidString,  // reading the first element's string raises InvalidOperationError
  NotInteger,     // reading the first element as a 64-bit integer raises FormatError
};

// The read column is consulted for accepted files alone; a refused text leaves no document to read
// from.
struct ImplementationDefinedCase {
  const char* file;
  bool accepted;
  Read read;
};

constexpr ImplementationDefinedCase kImplementationDefined[] = {
    // Numbers are checked against the grammar only; none of these is an
    // integer of 64 bits.
    {"i_number_double_huge_neg_exp.json", true, Read::NotInteger},
    {"i_number_huge_exp.json", true, Read::NotInteger},
    {"i_number_neg_int_huge_exp.json", true, Read::NotInteger},
    {"i_number_pos_double_huge_exp.json", true, Read::NotInteger},
    {"i_number_real_neg_overflow.json", true, Read::NotInteger},
    {"i_number_real_pos_overflow.json", true, Read::NotInteger},
    {"i_number_real_underflow.json", true, Read::NotInteger},
    {"i_number_too_big_neg_int.json", true, Read::NotInteger},
    {"i_number_too_big_pos_int.json", true, Read::NotInteger},
    {"i_number_very_big_negative_int.json", true, Read::NotInteger},
    // A key that spells no valid text is accepted; it matches nothing.
    {"i_object_key_lone_2nd_surrogate.json", true, Read::None},
    // Strings are checked for UTF-8 and surrogate pairs only when read.
    {"i_string_1st_surrogate_but_2nd_missing.json", true, Read::InvalidString},
    {"i_string_1st_valid_surrogate_2nd_invalid.json", true, Read::InvalidString},
    {"i_string_UTF-16LE_with_BOM.json", false, Read::None},
    {"i_string_UTF-8_invalid_sequence.json", true, Read::InvalidString},
    {"i_string_UTF8_surrogate_U+D800.json", true, Read::InvalidString},
    {"i_string_incomplete_surrogate_and_escape_valid.json", true, Read::InvalidString},
    {"i_string_incomplete_surrogate_pair.json", true, Read::InvalidString},
    {"i_string_incomplete_surrogates_escape_valid.json", true, Read::InvalidString},
    {"i_string_invalid_lonely_surrogate.json", true, Read::InvalidString},
    {"i_string_invalid_surrogate.json", true, Read::InvalidString},
    {"i_string_invalid_utf-8.json", true, Read::InvalidString},
    {"i_string_inverted_surrogates_U+1D11E.json", true, Read::InvalidString},
    {"i_string_iso_latin_1.json", true, Read::InvalidString},
    {"i_string_lone_second_surrogate.json", true, Read::InvalidString},
    {"i_string_lone_utf8_continuation_byte.json", true, Read::InvalidString},
    {"i_string_not_in_unicode_range.json", true, Read::InvalidString},
    {"i_string_overlong_sequence_2_bytes.json", true, Read::InvalidString},
    {"i_string_overlong_sequence_6_bytes.json", true, Read::InvalidString},
    {"i_string_overlong_sequence_6_bytes_null.json", true, Read::InvalidString},
    {"i_string_truncated-utf-8.json", true, Read::InvalidString},
    {"i_string_utf16BE_no_BOM.json", false, Read::None},
    {"i_string_utf16LE_no_BOM.json", false, Read::None},
    {"i_structure_500_nested_arrays.json", false, Read::None},
    {"i_structure_UTF-8_BOM_empty_object.json", false, Read::None},
};

// Each row is checked in two steps: whether the text parses, then how its first element behaves
// when read. The names met on the way are collected so that the loop at the end can report a
// corpus file that the table does not cover.
TEST(JsonCorpus, DecidesImplementationDefinedTextsByTheReadersRules) {
  std::set<std::string> listed;
  for (const auto& row : kImplementationDefined) {
    listed.insert(row.file);
    const std::string text = CorpusFile(row.file);
    if (!row.accepted) {
      EXPECT_EQ(Name(ParseOutcome(text)), Name(Outcome::JsonSyntax)) << row.file;
      continue;
    }
    // An assertion rather than an expectation, because constructing Parsed from a refused text
    // would throw.
    ASSERT_EQ(Name(ParseOutcome(text)), Name(Outcome::Ok)) << row.file;
    Parsed parsed(text);
    const Value root = parsed.Root();
    switch (row.read) {
      case Read::None:
        break;
      case Read::ValidString:
        EXPECT_EQ(OutcomeOf([&] { root.ArrayElement(0).GetString(); }), Outcome::Ok) << row.file;
        break;
      case Read::InvalidString:
        // The document parsed, so the error must come from GetString. ArrayElement finds the
        // element without decoding it.
        EXPECT_EQ(Name(OutcomeOf([&] { root.ArrayElement(0).GetString(); })), Name(Outcome::InvalidOperation))
            << row.file;
        break;
      case Read::NotInteger:
        EXPECT_EQ(Name(OutcomeOf([&] { root.ArrayElement(0).GetInt64(); })), Name(Outcome::Format)) << row.file;
        break;
    }
  }
  // Every implementation-defined file of the corpus has its row.
  for (const auto& name : CorpusFiles("i_")) EXPECT_TRUE(listed.count(name) == 1) << name << " has no row";
}

// Two spellings of the same lone surrogate are tried, first as an escape and then as raw bytes. In
// both cases the lookup must miss.
TEST(JsonCorpus, KeyThatSpellsALoneSurrogateMatchesNothing) {
  Parsed parsed(CorpusFile("i_object_key_lone_2nd_surrogate.json"));
  // U+DFAA as generalised UTF-8 would be ED BE AA.
  EXPECT_FALSE(parsed.Root().Find("\xED\xBE\xAA").has_value());
  // Here the key in the text and the key looked up are equal byte for byte, so a plain byte
  // comparison would find it. The key is not valid UTF-8 and must match nothing all the same.
  Parsed raw("{\"\xED\xBE\xAA\":0}");
  EXPECT_FALSE(raw.Root().Find("\xED\xBE\xAA").has_value());
}

// ---- Grammar -----------------------------------------------------------------

TEST(JsonGrammar, AcceptsAndRefusesTexts) {
  const struct {
    // A std::string with an explicit length where a NUL is involved: as a plain C string, "[]\0"
    // would shrink to "[]" and be accepted.
    std::string text;
    bool accepted;
  } kCases[] = {
      {"{}", true},
      {" \t\r\n{ \"a\" : [ 1 , 2 ] }\r\n\t ", true},
      {"0", true},
      {"-0", true},
      {"-0.0e-0", true},
      {"1E+2", true},
      {"1e-2", true},
      {"\"\"", true},
      {"null", true},
      {"[true,false,null]", true},
      {"\"\\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u00e9 \\uD834\\uDD1E\"", true},
      {"\"\x7f\"", true},
      {"\"\xEF\xBB\xBF\"", true},  // the signature bytes inside a string are text
      {"", false},
      {" ", false},
      {"{} {}", false},
      {"1 2", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"[,1]", false},
      {"{,}", false},
      {"{\"a\"}", false},
      {"{\"a\":}", false},
      {"{\"a\" 1}", false},
      {"{1:1}", false},
      {"{'a':1}", false},
      {"[1] // comment", false},
      {"/* comment */ []", false},
      {"[1]#", false},
      {"[", false},
      {"]", false},
      {"[1}", false},
      {"{\"a\":1]", false},
      {"\v[]", false},
      {"\f[]", false},
      {"\xC2\xA0[]", false},
      {std::string("[]\0", 3), false},
      {"True", false},
      {"NULL", false},
      {"nul", false},
      {"truefalse", false},
      {"+1", false},
      {".5", false},
      {"5.", false},
      {"1.e5", false},
      {"1e", false},
      {"1e+", false},
      {"-", false},
      {"01", false},
      {"-01", false},
      {"0x10", false},
      {"Infinity", false},
      {"NaN", false},
      {"-Infinity", false},
      {"\"unterminated", false},
      {"\"tab\there\"", false},
      {std::string("\"nul\0\"", 6), false},
      {"\"\x1f\"", false},
      {"\"\\x41\"", false},
      {"\"\\U0041\"", false},
      {"\"\\u004\"", false},
      {"\"\\u00G1\"", false},
      {"\"\\\"", false},
      {"\"\\", false},
      {"\xEF\xBB\xBF{}", false},
      {"\xEF\xBB\xBF", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Name(ParseOutcome(c.text)), Name(c.accepted ? Outcome::Ok : Outcome::JsonSyntax)) << c.text;
  }
}

// Repeats the opening and closing parts around inner: Nested(2, "[", "7", "]") gives "[[7]]". The
// same count on both sides keeps the text balanced, so a refusal is due to depth and not to a
// missing bracket.
std::string Nested(int depth, const std::string& open, const std::string& inner, const std::string& close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonGrammar, NestsContainersAtMost64Deep) {
  EXPECT_EQ(ParseOutcome(Nested(64, "[", "", "]")), Outcome::Ok);
  EXPECT_EQ(ParseOutcome(Nested(65, "[", "", "]")), Outcome::JsonSyntax);
  // Objects need the inner "0": without a value after the colon the text would be malformed at any
  // depth and the test would prove nothing about the limit.
  EXPECT_EQ(ParseOutcome(Nested(64, "{\"a\":", "0", "}")), Outcome::Ok);
  EXPECT_EQ(ParseOutcome(Nested(65, "{\"a\":", "0", "}")), Outcome::JsonSyntax);
  // Each repetition opens an object and an array, so 32 of them make exactly 64 levels. The "{}"
  // in the next check adds level 65.
  EXPECT_EQ(ParseOutcome(Nested(32, "{\"a\":[", "0", "]}")), Outcome::Ok);
  EXPECT_EQ(ParseOutcome(Nested(32, "{\"a\":[", "{}", "]}")), Outcome::JsonSyntax);
  // Depth is nesting, not the number of containers.
  std::string wide = "[";
  // Each element is 60 deep and sits in the outer array, so the depth peaks at 61 although some
  // 60000 containers are opened. A counter that was not lowered at each closing bracket would fail
  // here.
  for (int i = 0; i < 1000; ++i) wide += Nested(60, "[", "", "]") + ",";
  // The last element takes up the trailing comma left by the loop, which would be a syntax error
  // before "]".
  wide += "0]";
  EXPECT_EQ(ParseOutcome(wide), Outcome::Ok);
  // Far too deep fails cleanly rather than exhausting the stack.
  EXPECT_EQ(ParseOutcome(std::string(1000000, '[')), Outcome::JsonSyntax);
  // Inside a folded container the depth still counts from the root.
  EXPECT_EQ(FoldedParseOutcome(Nested(64, "[", "", "]"), 2), Outcome::Ok);
  // Folded at level 2, the container still has to be checked down to level 65; counting afresh
  // from the fold would let this text pass.
  EXPECT_EQ(FoldedParseOutcome(Nested(65, "[", "", "]"), 2), Outcome::JsonSyntax);
  EXPECT_EQ(FoldedParseOutcome(Nested(65, "{\"a\":", "0", "}"), 3), Outcome::JsonSyntax);

  Parsed deepest(Nested(64, "[", "7", "]"));
  Value value = deepest.Root();
  // The first step goes from the root to level 2 and the 63rd to level 64, so the 64th lands on
  // the number inside the deepest array.
  for (int i = 0; i < 64; ++i) value = value.ArrayElement(0);
  EXPECT_EQ(value.GetInt32(), 7);
}

// ---- Reading -----------------------------------------------------------------

enum class Way { String, Int32, Int64, Bool, ArraySize, Find };

// Maps each column of the table below to one call. Find("k") counts as Ok for an object with or
// without that key, since an absent key is an empty result and not an error.
Outcome ReadOutcome(const Value& value, Way way) {
  return OutcomeOf([&] {
    switch (way) {
      case Way::String: value.GetString(); break;
      case Way::Int32: value.GetInt32(); break;
      case Way::Int64: value.GetInt64(); break;
      case Way::Bool: value.GetBool(); break;
      case Way::ArraySize: value.ArraySize(); break;
      case Way::Find: value.Find("k"); break;
    }
  });
}

// Two errors are kept apart. Reading a value of the wrong kind raises InvalidOperationError, while
// a number that is not a 64-bit or 32-bit integer in its written form raises FormatError. So "2"
// read as a string is the first case and 2.0 read as an integer the second. 4294967296 is 2 to the
// power of 32: too large for GetInt32, fine for GetInt64.
TEST(JsonReading, EachWayOfReadingRefusesEveryOtherKind) {
  constexpr auto Ok = Outcome::Ok;
  constexpr auto Bad = Outcome::InvalidOperation;
  constexpr auto Fmt = Outcome::Format;
  const struct {
    const char* json;
    Outcome string, int32, int64, boolean, array, object;
  } kCases[] = {
      // json          String Int32 Int64 Bool  Array Find
      {"null",         Bad,   Bad,  Bad,  Bad,  Bad,  Bad},
      {"true",         Bad,   Bad,  Bad,  Ok,   Bad,  Bad},
      {"false",        Bad,   Bad,  Bad,  Ok,   Bad,  Bad},
      {"2",            Bad,   Ok,   Ok,   Bad,  Bad,  Bad},
      {"2.0",          Bad,   Fmt,  Fmt,  Bad,  Bad,  Bad},
      {"4294967296",   Bad,   Fmt,  Ok,   Bad,  Bad,  Bad},
      {"1e400",        Bad,   Fmt,  Fmt,  Bad,  Bad,  Bad},
      {"\"2\"",        Ok,    Bad,  Bad,  Bad,  Bad,  Bad},
      {"\"true\"",     Ok,    Bad,  Bad,  Bad,  Bad,  Bad},
      {"[2]",          Bad,   Bad,  Bad,  Bad,  Ok,   Bad},
      {"{\"k\":2}",    Bad,   Bad,  Bad,  Bad,  Bad,  Ok},
  };
  for (const auto& c : kCases) {
    Parsed parsed(std::string("{\"v\":") + c.json + "}");
    const Value value = *parsed.Root().Find("v");
    EXPECT_EQ(Name(ReadOutcome(value, Way::String)), Name(c.string)) << c.json;
    EXPECT_EQ(Name(ReadOutcome(value, Way::Int32)), Name(c.int32)) << c.json;
    EXPECT_EQ(Name(ReadOutcome(value, Way::Int64)), Name(c.int64)) << c.json;
    EXPECT_EQ(Name(ReadOutcome(value, Way::Bool)), Name(c.boolean)) << c.json;
    EXPECT_EQ(Name(ReadOutcome(value, Way::ArraySize)), Name(c.array)) << c.json;
    EXPECT_EQ(Name(ReadOutcome(value, Way::Find)), Name(c.object)) << c.json;
    // For the array row element 0 exists and the call would succeed, so just the other kinds are
    // asked.
    if (!value.IsArray()) {
      EXPECT_EQ(Name(OutcomeOf([&] { value.ArrayElement(0); })), Name(Outcome::InvalidOperation)) << c.json;
    }
  }
}

TEST(JsonReading, KindsAndArrays) {
  Parsed parsed("[null,false,true,-1.5,\"s\",[[1],{\"a\":[2]}],{}]");
  const Value root = parsed.Root();
  ASSERT_EQ(root.ArraySize(), 7u);
  const Kind kinds[] = {Kind::Null, Kind::False, Kind::True, Kind::Number, Kind::String, Kind::Array, Kind::Object};
  // The kinds stand in the order of the elements, so the index serves both lists.
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(root.ArrayElement(i).kind(), kinds[i]) << i;
  EXPECT_TRUE(root.ArrayElement(0).IsNull());
  EXPECT_EQ(root.ArrayElement(4).GetString(), "s");
  const Value inner = root.ArrayElement(5);
  EXPECT_EQ(inner.ArraySize(), 2u);
  EXPECT_EQ(inner.ArrayElement(0).ArrayElement(0).GetInt32(), 1);
  EXPECT_EQ(inner.ArrayElement(1).Find("a")->ArrayElement(0).GetInt32(), 2);
  EXPECT_EQ(root.ArrayElement(6).kind(), Kind::Object);
  EXPECT_FALSE(root.ArrayElement(6).Find("a").has_value());
  // Index 7 is one past the last of seven elements. The value is of the right kind, so the error
  // is ArgumentError and not InvalidOperationError; an empty array refuses index 0 in the same
  // way.
  EXPECT_EQ(Name(OutcomeOf([&] { root.ArrayElement(7); })), Name(Outcome::Argument));
  Parsed empty("[]");
  EXPECT_EQ(empty.Root().ArraySize(), 0u);
  EXPECT_EQ(Name(OutcomeOf([&] { empty.Root().ArrayElement(0); })), Name(Outcome::Argument));
}

// The written form decides, not the numeric value: "2.0" and "2e0" equal two and are refused, and
// "-0" reads as 0 while "-0.0" does not. The rows around each limit come in pairs, with 2147483647
// fitting 32 bits and 2147483648 not, and likewise at both ends of the 64-bit range.
TEST(JsonReading, IntegersMustBeWrittenAsIntegersThatFit) {
  const struct {
    const char* json;
    // Held in 64 bits like its neighbour, so that both columns are written alike; a GetInt32
    // result widens for the comparison without loss.
    std::optional<std::int64_t> int32;  // none: FormatError
    std::optional<std::int64_t> int64;
  } kCases[] = {
      {"0", 0, 0},
      {"2", 2, 2},
      {"-0", 0, 0},
      {"2147483647", 2147483647, 2147483647},
      {"-2147483648", -2147483648LL, -2147483648LL},
      {"2147483648", std::nullopt, 2147483648LL},
      {"-2147483649", std::nullopt, -2147483649LL},
      {"4294967296", std::nullopt, 4294967296LL},
      {"9223372036854775807", std::nullopt, 9223372036854775807LL},
      {"-9223372036854775808", std::nullopt, INT64_MIN},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"123456789012345678901234567890", std::nullopt, std::nullopt},
      {"2.0", std::nullopt, std::nullopt},
      {"2e0", std::nullopt, std::nullopt},
      {"2E0", std::nullopt, std::nullopt},
      {"2e+0", std::nullopt, std::nullopt},
      {"-0.0", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"1e400", std::nullopt, std::nullopt},
      {"-1e-400", std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    Parsed parsed(std::string("[") + c.json + "]");
    const Value value = parsed.Root().ArrayElement(0);
    if (c.int32) {
      EXPECT_EQ(value.GetInt32(), *c.int32) << c.json;
    } else {
      EXPECT_EQ(Name(OutcomeOf([&] { value.GetInt32(); })), Name(Outcome::Format)) << c.json;
    }
    if (c.int64) {
      EXPECT_EQ(value.GetInt64(), *c.int64) << c.json;
    } else {
      EXPECT_EQ(Name(OutcomeOf([&] { value.GetInt64(); })), Name(Outcome::Format)) << c.json;
    }
  }
}

// Covers escapes, surrogate pairs and the edges of UTF-8. The pair D834 DD1E combines to 0x10000 +
// 0x34 * 0x400 + 0x11E = 0x1D11E, which is F0 9D 84 9E in UTF-8. F4 8F BF BF is the last code
// point, U+10FFFF, and F4 90 80 80 lies just past it. E0 9F BF is an overlong form and ED A0 80 a
// surrogate, so both are refused.
TEST(JsonReading, DecodesStringsAndRefusesInvalidTextWhenRead) {
  const struct {
    std::string json;                   // the string literal, quotes included
    std::optional<std::string> text;    // none: InvalidOperationError
  } kCases[] = {
      {"\"plain\"", "plain"},
      {"\"\"", ""},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
      {"\"\\u0041\\u00e9\\u20AC\"", "A\xC3\xA9\xE2\x82\xAC"},
      {"\"a\\u0000b\"", std::string("a\0b", 3)},
      {"\"\\uD834\\uDD1E\"", "\xF0\x9D\x84\x9E"},
      {"\"\\udbff\\udfff\"", "\xF4\x8F\xBF\xBF"},
      {"\"x\\uD800\"", std::nullopt},
      {"\"\\uDC00\\uD800\"", std::nullopt},
      {"\"\\uD800\\u0041\"", std::nullopt},
      {"\"\\uD800\\n\"", std::nullopt},
      {"\"\\uD800\\uD800\\uDC00\"", std::nullopt},
      {"\"\\uDFFF\"", std::nullopt},
      {"\"\xC2\x80 \xDF\xBF\"", "\xC2\x80 \xDF\xBF"},
      {"\"\xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF\"", "\xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF"},
      {"\"\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF\"", "\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF"},
      {"\"\xC0\xAF\"", std::nullopt},
      {"\"\xC1\xBF\"", std::nullopt},
      {"\"\xE0\x9F\xBF\"", std::nullopt},
      {"\"\xED\xA0\x80\"", std::nullopt},
      {"\"\xF0\x8F\xBF\xBF\"", std::nullopt},
      {"\"\xF4\x90\x80\x80\"", std::nullopt},
      {"\"\xF5\x80\x80\x80\"", std::nullopt},
      {"\"\x80\"", std::nullopt},
      {"\"\xC3\"", std::nullopt},
      {"\"\xE2\x82\"", std::nullopt},
      {"\"\xC3\\n\"", std::nullopt},  // an escape cannot complete a sequence
      {"\"ok \\n \xFF\"", std::nullopt},
      {"\"long ascii run before the fault: 0123456789abcdef\xFF\"", std::nullopt},
  };
  for (const auto& c : kCases) {
    // Rows with invalid text must get through this parse too; were they refused here, the
    // constructor would throw and the test would fail before reaching GetString.
    Parsed parsed("[" + c.json + "]");
    const Value value = parsed.Root().ArrayElement(0);
    if (c.text) {
      EXPECT_EQ(value.GetString(), *c.text) << c.json;
    } else {
      EXPECT_EQ(Name(OutcomeOf([&] { value.GetString(); })), Name(Outcome::InvalidOperation)) << c.json;
    }
  }
}

TEST(JsonReading, IgnoredKeysMayHoldValuesThatCannotBeRead) {
  // Each member except the last is unreadable as an integer or as a string, or has a key that is
  // not valid UTF-8. Looking up "format" has to pass over all of them without raising an error.
  Parsed parsed(
      "{\"huge\":1e400,\"long\":123456789012345678901234567890,\"whole\":2.0,"
      "\"latin1\":\"\xE9\",\"lone\":\"\\uD800\",\"\xFF\":1,\"format\":2}");
  EXPECT_EQ(parsed.Root().Find("format")->GetInt32(), 2);
  // The same values do raise their errors once they are asked for, so they were skipped above and
  // not altered.
  EXPECT_EQ(Name(OutcomeOf([&] { parsed.Root().Find("huge")->GetInt64(); })), Name(Outcome::Format));
  EXPECT_EQ(Name(OutcomeOf([&] { parsed.Root().Find("lone")->GetString(); })), Name(Outcome::InvalidOperation));
}

TEST(JsonReading, FindsKeysByTheirResolvedTextAndTheLastOccurrence) {
  const struct {
    std::string object;
    std::string key;
    std::optional<std::int32_t> found;  // the value found, none: absent
  } kCases[] = {
      {"{\"format\":1,\"format\":2}", "format", 2},
      {"{\"format\":2,\"other\":0,\"format\":1}", "format", 1},
      {"{\"a\":1,\"a\":{\"a\":2},\"a\":3}", "a", 3},
      {"{\"\\u0066ormat\":2}", "format", 2},
      {"{\"\\u0066ormat\":1,\"format\":2,\"for\\u006dat\":3}", "format", 3},
      {"{\"a\\/b\":2}", "a/b", 2},
      {"{\"a\\u0000b\":2}", std::string("a\0b", 3), 2},
      {"{\"\\u00e9\":2}", "\xC3\xA9", 2},
      {"{\"\xC3\xA9\":2}", "\xC3\xA9", 2},
      {"{\"\\ud83d\\ude00\":2}", "\xF0\x9F\x98\x80", 2},
      {"{\"\":2}", "", 2},
      {"{\"Format\":2}", "format", std::nullopt},
      {"{\"format \":2}", "format", std::nullopt},
      {"{\"form\":2}", "format", std::nullopt},
      {"{\"form\\u0041t\":2}", "format", std::nullopt},
      {"{\"format\\u0000\":2}", "format", std::nullopt},
      {"{\"f\\u006frmat_extra\":2}", "format", std::nullopt},
      {"{\"format\":2}", "", std::nullopt},
      {"{}", "format", std::nullopt},
      // Lookups stay in their own object: members of nested values do not count.
      {"{\"x\":{\"format\":1},\"y\":[{\"format\":2}],\"z\":\"format\"}", "format", std::nullopt},
      {"{\"x\":{\"format\":1},\"format\":2,\"y\":[[{\"format\":3}]]}", "format", 2},
  };
  for (const auto& c : kCases) {
    Parsed parsed(c.object);
    const auto found = parsed.Root().Find(c.key);
    // Stops the test on a mismatch, so that c.found is known to hold a value when it is
    // dereferenced below.
    ASSERT_EQ(found.has_value(), c.found.has_value()) << c.object;
    if (found) {
      EXPECT_EQ(found->GetInt32(), *c.found) << c.object;
    }
  }
}

// A key whose value is null is present, and Required returns that null. "Format" does not stand in
// for "format", and neither does the "format" inside the nested object.
TEST(JsonReading, RequiredNamesTheAbsentKeyAndTakesNullAsPresent) {
  Parsed parsed("{\"n\":7,\"z\":null,\"Format\":2,\"o\":{\"format\":1}}");
  EXPECT_EQ(Required(parsed.Root(), "n").GetInt32(), 7);
  EXPECT_TRUE(Required(parsed.Root(), "z").IsNull());
  for (const std::string_view absent : {"format", "", "N"}) {
    try {
      Required(parsed.Root(), absent);
      // Reached just when Required returned instead of throwing.
      ADD_FAILURE() << "no failure for \"" << absent << "\"";
    } catch (const MissingKeyError& error) {
      EXPECT_EQ(error.what(), "Required key is absent: " + std::string(absent));
    }
  }
  // The number 7 is not an object, so the complaint is about its kind and not about a missing key.
  EXPECT_THROW(Required(parsed.Root().Find("n").value(), "n"), InvalidOperationError);
}

// The earlier "s" and "n" would raise errors if they were read. Picking the last occurrence must
// therefore not involve reading the ones before it.
TEST(JsonReading, LastDuplicateWinsEvenWhenEarlierOnesCannotBeRead) {
  Parsed parsed("{\"s\":\"\\uD800\",\"n\":1e400,\"s\":\"ok\",\"n\":7}");
  EXPECT_EQ(parsed.Root().Find("s")->GetString(), "ok");
  EXPECT_EQ(parsed.Root().Find("n")->GetInt64(), 7);
}

// Reads one generated text three ways: parsed in full, folded at the entries, and folded at the
// array. All three must give the same sum of sizes. The number of entries also makes a lookup
// whose cost grows with the position in the array noticeable.
TEST(JsonReading, WalksALargeInventory) {
  std::string text = "{\"files\":[";
  constexpr int kFiles = 100000;
  for (int i = 0; i < kFiles; ++i) {
    if (i > 0) text += ',';
    text += "{\"path\":\"dir/file" + std::to_string(i) + "\",\"bytes\":" + std::to_string(i) +
            ",\"chunks\":[{\"sha256\":\"x\",\"bytes\":1}],\"executable\":" + (i % 2 ? "true" : "false") + "}";
  }
  text += "],\"entrypoint\":\"game\"}";
  Parsed parsed(text);
  const Value files = *parsed.Root().Find("files");
  ASSERT_EQ(files.ArraySize(), std::size_t(kFiles));
  // The sum is 100000 * 99999 / 2 = 4999950000, which does not fit in 32 bits.
  std::int64_t total = 0;
  for (std::size_t i = 0; i < files.ArraySize(); ++i) {
    const Value file = files.ArrayElement(i);
    // Assertions inside the loop end the test at the first wrong entry instead of reporting up to
    // 100000 of them.
    ASSERT_EQ(file.Find("path")->GetString(), "dir/file" + std::to_string(i));
    total += file.Find("bytes")->GetInt64();
    ASSERT_EQ(file.Find("executable")->GetBool(), i % 2 == 1);
    ASSERT_EQ(file.Find("chunks")->ArrayElement(0).Find("bytes")->GetInt32(), 1);
  }
  EXPECT_EQ(total, std::int64_t(kFiles) * (kFiles - 1) / 2);
  EXPECT_EQ(parsed.Root().Find("entrypoint")->GetString(), "game");

  // Folded at the entries: the same values, each entry unfolded in turn into
  // one reused document; a folded entry itself cannot be read.
  const Document folded = Document::Parse(Span(text), 3);
  const Value folded_files = *folded.Root().Find("files");
  ASSERT_EQ(folded_files.ArraySize(), std::size_t(kFiles));
  EXPECT_EQ(folded.Root().Find("entrypoint")->GetString(), "game");
  // Reading inside a folded value is refused with ArgumentError, although the value is an object
  // and does have that key.
  EXPECT_EQ(OutcomeOf([&] { folded_files.ArrayElement(0).Find("path"); }), Outcome::Argument);
  EXPECT_EQ(OutcomeOf([&] { Document().Unfold(folded_files); }), Outcome::Argument) << "not folded";
  // One document serves for all entries. Each Unfold replaces its contents, so the values taken
  // from Root are used up within the same round.
  Document entry;
  std::int64_t folded_total = 0;
  for (std::size_t i = 0; i < folded_files.ArraySize(); ++i) {
    const Value element = folded_files.ArrayElement(i);
    ASSERT_TRUE(element.IsFolded());
    // The kind of a folded value is known without unfolding it.
    ASSERT_TRUE(element.IsObject());
    entry.Unfold(element);
    const Value file = entry.Root();
    ASSERT_FALSE(file.IsFolded());
    ASSERT_EQ(file.Find("path")->GetString(), "dir/file" + std::to_string(i));
    folded_total += file.Find("bytes")->GetInt64();
    ASSERT_EQ(file.Find("executable")->GetBool(), i % 2 == 1);
    ASSERT_EQ(file.Find("chunks")->ArrayElement(0).Find("bytes")->GetInt32(), 1);
  }
  EXPECT_EQ(folded_total, total);

  // Folded at the array: its elements read one after another.
  const Document folded_array = Document::Parse(Span(text), 2);
  ASSERT_TRUE(folded_array.Root().Find("files")->IsFolded());
  FoldedArray elements(*folded_array.Root().Find("files"));
  // The size is known before the first element is read.
  ASSERT_EQ(elements.Size(), std::size_t(kFiles));
  std::int64_t streamed_total = 0;
  for (std::size_t i = 0; i < elements.Size(); ++i) {
    // Next moves forward by one element per call and has no index, so the loop must call it
    // exactly once per round; file is finished with before the next call.
    const Value file = elements.Next();
    ASSERT_EQ(file.Find("path")->GetString(), "dir/file" + std::to_string(i));
    streamed_total += file.Find("bytes")->GetInt64();
    ASSERT_EQ(file.Find("chunks")->ArrayElement(0).Find("bytes")->GetInt32(), 1);
  }
  EXPECT_EQ(streamed_total, total);
  // After the last element Next raises ArgumentError instead of returning an empty value.
  EXPECT_EQ(OutcomeOf([&] { elements.Next(); }), Outcome::Argument);
  EXPECT_EQ(folded_array.Root().Find("entrypoint")->GetString(), "game");
}

// The elements are of mixed kinds, with uneven blanks around the commas, an escape inside a string
// and commas inside nested containers. Splitting the array at every comma or miscounting a bracket
// would shift each element that follows.
TEST(JsonReading, FoldedArraysReadEveryElementAsTheFullParseDoes) {
  const std::string text = R"({"a":[ 1 , "two\n" ,[3,[4]], {"five":5},null ,[],{} ],"b":[],"c":"x"})";
  const Document full = Document::Parse(Span(text));
  // Depth 2 folds the arrays held by the root. FoldedArray has to give the same elements for
  // either depth, so code that uses it need not ask how the document was parsed.
  for (const int depth : {0, 2}) {
    const Document document = Document::Parse(Span(text), depth);
    FoldedArray a(*document.Root().Find("a"));
    ASSERT_EQ(a.Size(), 7u) << depth;
    EXPECT_EQ(a.Next().GetInt32(), 1);
    EXPECT_EQ(a.Next().GetString(), "two\n");
    const Value three = a.Next();
    // Element "[3,[4]]" arrives as a whole value that can be indexed at once, nested array
    // included.
    EXPECT_EQ(three.ArrayElement(1).ArrayElement(0).GetInt32(), 4);
    EXPECT_EQ(a.Next().Find("five")->GetInt32(), 5);
    EXPECT_TRUE(a.Next().IsNull());
    EXPECT_EQ(a.Next().ArraySize(), 0u);
    EXPECT_TRUE(a.Next().IsObject());
    EXPECT_EQ(OutcomeOf([&] { a.Next(); }), Outcome::Argument);
    FoldedArray b(*document.Root().Find("b"));
    EXPECT_EQ(b.Size(), 0u);
    EXPECT_EQ(OutcomeOf([&] { b.Next(); }), Outcome::Argument);
    // "c" holds a string, so the constructor itself refuses it, before any call of Next.
    EXPECT_EQ(OutcomeOf([&] { FoldedArray c(*document.Root().Find("c")); }), Outcome::InvalidOperation);
  }
  // An array from a document parsed without a fold depth is accepted as well.
  EXPECT_EQ(FoldedArray(*full.Root().Find("a")).Size(), 7u);
}

TEST(JsonReading, ReadsTheBytesItWasGivenWithoutATerminator) {
  // The text ends right after the number: nothing past the span may be read.
  const std::string backing = "[12345]67";
  const auto bytes = Span(backing).first(7);
  const Document document = Document::Parse(bytes);
  EXPECT_EQ(document.Root().ArrayElement(0).GetInt32(), 12345);
  EXPECT_EQ(ParseOutcome("12345"), Outcome::Ok);
  // Bytes 1 to 3 are "123", and the next byte in memory is "4". A number reader that stopped at
  // the first non-digit instead of at the end of the span would return 12345.
  const Document number = Document::Parse(Span(backing).subspan(1, 3));
  EXPECT_EQ(number.Root().GetInt32(), 123);
}

// ---- Writer ------------------------------------------------------------------

TEST(JsonWriter, WritesCompactJson) {
  // Each call returns the writer, so the whole document is one chain. The commas and colons come
  // from the writer, and the empty containers check that it adds no comma where nothing was
  // written. The smallest 64-bit number is spelled as a subtraction because 9223372036854775808
  // does not fit a long long literal before the minus is applied.
  Writer plan;
  plan.BeginObject()
      .Key("release_id").String("0123456789abcdef0123456789abcdef01234567")
      .Key("manifest_sha256").String("ab")
      .Key("missing").BeginArray()
      .BeginObject().Key("sha256").String("cd").Key("bytes").Number(4194304).EndObject()
      .BeginObject().Key("sha256").String("ef").Key("bytes").Number(1).EndObject()
      .EndArray()
      .Key("empty").BeginArray().EndArray()
      .Key("nothing").BeginObject().EndObject()
      .Key("flags").BeginArray().Bool(true).Bool(false).Null().Number(-9223372036854775807LL - 1).EndArray()
      .EndObject();
  EXPECT_EQ(plan.Text(),
            "{\"release_id\":\"0123456789abcdef0123456789abcdef01234567\",\"manifest_sha256\":\"ab\","
            "\"missing\":[{\"sha256\":\"cd\",\"bytes\":4194304},{\"sha256\":\"ef\",\"bytes\":1}],"
            "\"empty\":[],\"nothing\":{},\"flags\":[true,false,null,-9223372036854775808]}");
  // A single value at the root is a complete document, with no container needed.
  EXPECT_EQ(Writer().Number(0).Text(), "0");
  EXPECT_EQ(Writer().String("").Text(), "\"\"");
}

// Sends each text through the writer and back through the reader, so the two must agree on escapes
// without the test fixing their exact form. The last check does fix it for a few characters.
TEST(JsonWriter, EscapesTextThatTheReaderReadsBack) {
  // The fourth text needs its explicit length because it starts with a NUL and would otherwise be
  // empty.
  const std::string kTexts[] = {
      "plain",
      "\"quoted\" and \\back\\slashed/",
      "\b\f\n\r\t",
      std::string("\0\x01\x1f\x7f", 4),
      "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE2\x80\xA8",
  };
  for (const auto& text : kTexts) {
    Writer writer;
    // The text serves as key and as value, which covers escaping in both places as well as the key
    // comparison in Find.
    writer.BeginObject().Key(text).String(text).EndObject();
    Parsed parsed(writer.Text());
    const auto found = parsed.Root().Find(text);
    ASSERT_TRUE(found.has_value()) << writer.Text();
    EXPECT_EQ(found->GetString(), text) << writer.Text();
  }
  EXPECT_EQ(Writer().String(std::string("\"\\\n\x01\x1f", 5)).Text(), "\"\\\"\\\\\\n\\u0001\\u001f\"");
}

// The rows cover values without a key, keys without a value or outside an object, closing calls
// that do not match, a second root value, text that is not valid UTF-8, and asking for Text before
// the document is complete. All of them raise ArgumentError.
TEST(JsonWriter, RefusesMisuseRatherThanWritingMalformedJson) {
  const std::function<void(Writer&)> kMisuses[] = {
      [](Writer& w) { w.BeginObject().String("value without key"); },
      [](Writer& w) { w.BeginObject().Number(1); },
      [](Writer& w) { w.BeginObject().Key("a").Key("b"); },
      [](Writer& w) { w.BeginObject().Key("a").EndObject(); },
      [](Writer& w) { w.BeginArray().Key("a"); },
      [](Writer& w) { w.Key("a"); },
      [](Writer& w) { w.BeginArray().EndObject(); },
      [](Writer& w) { w.BeginObject().EndArray(); },
      [](Writer& w) { w.EndArray(); },
      [](Writer& w) { w.Number(1).Number(2); },
      [](Writer& w) { w.BeginArray().EndArray().BeginArray(); },
      [](Writer& w) { w.String("\xFF"); },
      [](Writer& w) { w.String("\xED\xA0\x80"); },
      [](Writer& w) { w.BeginObject().Key("\xC3"); },
      [](Writer& w) { w.Text(); },
      [](Writer& w) { w.BeginArray().Number(1).Text(); },
      [](Writer& w) { w.BeginObject().Key("a").Number(1).Text(); },
  };
  int row = 0;
  for (const auto& misuse : kMisuses) {
    // Every row gets a fresh writer, so the state left by one misuse cannot cause the error of the
    // next.
    Writer writer;
    // A lambda has nothing printable to identify it, so the message gives its position in the
    // table, counted from 0.
    EXPECT_EQ(Name(OutcomeOf([&] { misuse(writer); })), Name(Outcome::Argument)) << "row " << row;
    ++row;
  }
}

}  // namespace
}  // namespace nivalet::platform::json
