/*
 * Checks the text rules, the hash table and the directory collector that path lookups are built
 * from. The case-blind rule is measured against a plain byte-by-byte reference, and equal texts
 * must also hash equally or a lookup would miss them. Table entries are made in two steps: Locate
 * gives a place, and Insert fills it if nothing was found there. The collector is fed with paths
 * first and asked afterwards whether one of their parent directories is itself a listed path.
 */
#include "verification/path_set.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace nivalet::Package {
namespace {

// Explicit ranges keep the result independent of the locale, and bytes above 0x7F pass through
// unchanged.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The reference that FoldedText is held to. Sizes are compared first, so one index is in range for
// both texts.
bool SameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Every byte value at every position of texts from one byte to past two
// words, against its case partner (bit 5 flipped): only ASCII letters fold,
// wherever they stand in a word or a short tail.
TEST(FoldedText, FoldsAsciiLettersAndNothingElse) {
  for (std::size_t length = 1; length <= 17; ++length) {
    for (std::size_t position = 0; position < length; ++position) {
      for (int value = 0; value < 256; ++value) {
        std::string text(length, 'q');
        text[position] = static_cast<char>(value);
        std::string partner = text;
        // 'A' (0x41) becomes 'a' (0x61), but '@' (0x40) also becomes '`' (0x60), and that pair
        // must stay distinct.
        partner[position] = static_cast<char>(value ^ 0x20);
        const bool same = SameIgnoringAsciiCase(text, partner);
        ASSERT_EQ(FoldedText::Equal(text, partner), same)
            << "byte " << value << " at " << position << " of " << length;
        // Hashes are compared for equal texts only, because different texts may share a hash.
        if (same) {
          ASSERT_EQ(FoldedText::Hash(text), FoldedText::Hash(partner)) << "byte " << value;
        }
        // The two texts differ in one bit for every value, so the exact rule must tell them apart
        // even where the folded one does not.
        ASSERT_FALSE(ExactText::Equal(text, partner)) << "byte " << value;
      }
    }
  }
}

TEST(FoldedText, ComparesWholeTexts) {
  // Texts with a NUL carry an explicit length, since a view of a plain literal ends at the first
  // NUL and would leave the bytes behind it uncompared.
  const struct {
    std::string_view a;
    std::string_view b;
    bool same;
  } kCases[] = {
      {"", "", true},
      {"Data/Readme.TXT", "data/readme.txt", true},
      {"abcdefghi", "abcdefghI", true},
      {"abcdefghi", "abcdefghj", false},
      {"abcdefgh", "abcdefghi", false},
      {"a", std::string_view("a\0", 2), false},
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
      {"0123456789abcdef0123", "0123456789ABCDEF0124", false},
      {"\xC3\xA9", "\xC3\x89", false},  // é and É are distinct: only ASCII folds
      {"@[`{", "`{@[", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FoldedText::Equal(c.a, c.b), c.same) << c.a << " / " << c.b;
    if (c.same) {
      EXPECT_EQ(FoldedText::Hash(c.a), FoldedText::Hash(c.b)) << c.a;
    }
  }
}

// Keys through several doublings of the table: each is found with its value,
// in another case only under the case-blind rule, and near misses are not.
TEST(TextTable, FindsEveryKeyAfterGrowing) {
  // A deque leaves its elements where they are when it grows at the end, so the key texts stay
  // valid for as long as the tables are used.
  std::deque<std::string> keys;
  PathSet<> folded(0);
  TextTable<ExactText> exact(0);
  for (std::int32_t i = 0; i < 5000; ++i) {
    const std::string& key =
        keys.emplace_back("Dir" + std::to_string(i % 37) + "/File" + std::to_string(i) + ".dat");
    // A place is used at once, before another insertion into the same table can rearrange it.
    const auto place = folded.Locate(key);
    ASSERT_FALSE(place.found) << key;
    folded.Insert(place, key, i);
    const auto exact_place = exact.Locate(key);
    ASSERT_FALSE(exact_place.found) << key;
    // The negated index tells this table's values from those of the folded one, except for key 0.
    exact.Insert(exact_place, key, -i);
  }
  for (std::int32_t i = 0; i < 5000; ++i) {
    const std::string& key = keys[static_cast<std::size_t>(i)];
    std::string upper = key;
    // Each key contains the lowercase letters of "Dir" and ".dat", so the changed text differs
    // from it and the exact table must miss.
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    const auto place = folded.Locate(upper);
    ASSERT_TRUE(place.found) << upper;
    EXPECT_EQ(folded.ValueAt(place), i);
    EXPECT_FALSE(exact.Locate(upper).found) << upper;
    const auto exact_place = exact.Locate(key);
    ASSERT_TRUE(exact_place.found) << key;
    EXPECT_EQ(exact.ValueAt(exact_place), -i);
    EXPECT_FALSE(folded.Locate(key + "x").found) << key;
    // Without its last character the text ends in ".da", which no key does.
    EXPECT_FALSE(folded.Locate(key.substr(0, key.size() - 1)).found) << key;
  }
  // 4995 is 37 times 135, so file 4995 lies in Dir0. AnyKey shows a key as it was inserted, which
  // is why the lowercase spelling is not met.
  EXPECT_TRUE(folded.AnyKey([](std::string_view key) { return key == "Dir0/File4995.dat"; }));
  EXPECT_FALSE(folded.AnyKey([](std::string_view key) { return key == "dir0/file4995.dat"; }));
}

TEST(AncestorDirectories, FindsAListedPathThatIsAlsoADirectory) {
  // Only whole leading parts count as ancestors: "a/b/c/d" has "a", "a/b" and "a/b/c" but not
  // "b/c", and "ab/c" has "ab" but not "a".
  const struct {
    std::vector<std::string_view> paths;
    bool conflict;
  } kCases[] = {
      {{"game", "data/readme.txt"}, false},
      {{"data/readme.txt", "data"}, true},
      {{"data", "data/readme.txt"}, true},
      {{"Data/readme.txt", "dATA"}, true},
      {{"a/b/c/d", "a/b"}, true},
      {{"a/b/c/d", "A/B/C"}, true},
      {{"a/b/c/d", "b/c"}, false},
      {{"ab/c", "a"}, false},
      {{"a/bc", "a/b"}, false},
      {{"d/1", "d/2", "e/3", "d/4", "e"}, true},  // after the parent changed back and forth
      {{"d/1", "d/2", "e/3", "d/4", "e/3/x"}, true},
      {{"x/y/1", "x/z/2", "x/y"}, true},
      {{"x/y/1", "x/z/2", "x/w"}, false},
  };
  for (const auto& c : kCases) {
    PathSet<> paths(0);
    AncestorDirectories directories;
    for (const std::string_view path : c.paths) {
      const auto place = paths.Locate(path);
      if (!place.found) paths.Insert(place, path, 0);
      directories.AddAncestorsOf(path);
    }
    // The question comes after the whole list has been added, so a file listed before or after the
    // path below it gives the same answer.
    EXPECT_EQ(directories.AnyIn(paths), c.conflict) << ::testing::PrintToString(c.paths);
  }
}

// The directories are copied into blocks of the object's own: names across
// several blocks, and one longer than a block, stay intact.
TEST(AncestorDirectories, KeepsEveryDirectoryAcrossBlocks) {
  std::deque<std::string> texts;
  AncestorDirectories directories;
  const std::string long_name(70'000, 'n');
  directories.AddAncestorsOf(texts.emplace_back(long_name + "/file"));
  // The names are 41 to 44 bytes long, about 130,000 bytes together.
  for (int i = 0; i < 3000; ++i) {
    directories.AddAncestorsOf(
        texts.emplace_back("directory-" + std::to_string(i) + std::string(30, 'd') + "/file"));
  }
  // The longest, the first and the last directory are looked up, the last one in capitals because
  // the set ignores case.
  for (const std::string& directory : {long_name, "directory-0" + std::string(30, 'd'),
                                       "DIRECTORY-2999" + std::string(30, 'D')}) {
    // The set holds a single path, so a hit can come from that directory alone.
    PathSet<> listed(0);
    listed.Insert(listed.Locate(directory), directory, 0);
    EXPECT_TRUE(directories.AnyIn(listed)) << directory.substr(0, 20);
  }
  PathSet<> other(0);
  // One past the last number added, 2999, with the same length and filler as the real names.
  const std::string near_miss = "directory-3000" + std::string(30, 'd');
  other.Insert(other.Locate(near_miss), near_miss, 0);
  EXPECT_FALSE(directories.AnyIn(other));
}

}  // namespace
}  // namespace nivalet::Package
