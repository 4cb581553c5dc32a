/*
 * Checks that paths are made absolute and normalized purely as text, and how a parent directory is
 * derived from such a path. Tables of input and expected result cover the plain rules, while the
 * working directory and a real symbolic link cover the cases that depend on the system.
 */
#include "platform/path_text.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/errors.h"
#include "support/test_support.h"

namespace nivalet::platform {
namespace {

struct TextCase {
  const char* path;
  const char* expected;
};

TEST(PathText, AbsoluteNormalizedResolvesDotsAndSeparatorsAsText) {
  const TextCase cases[] = {
      {"/", "/"},
      {"//", "/"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b"},
      {"/a/b//", "/a/b"},
      {"/a//b", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../../..", "/"},
      {"/..", "/"},
      {"/a/../b/./c/", "/b/c"},
      {"/a/.../b", "/a/.../b"},
      {"/a/.hidden", "/a/.hidden"},
  };
  // A ".." at the root stays there: "/a/b/../../.." climbs three times from depth two and still
  // gives "/". Three dots are an ordinary name.
  for (const TextCase& row : cases) {
    EXPECT_EQ(AbsoluteNormalized(row.path), row.expected) << row.path;
  }
}

TEST(PathText, RelativePathsStartAtTheWorkingDirectory) {
  char* cwd = getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  const std::string base = cwd;
  free(cwd);
  EXPECT_EQ(AbsoluteNormalized("x/y"), base + "/x/y");
  EXPECT_EQ(AbsoluteNormalized("."), base);
  EXPECT_EQ(AbsoluteNormalized("./x/"), base + "/x");
  EXPECT_EQ(AbsoluteNormalized("x/.."), base);
}

TEST(PathText, LinksAreNotResolved) {
  testing::TempDir temp;
  testing::MakeDirectories(temp / "real/inner");
  ASSERT_EQ(symlink((temp / "real/inner").c_str(), (temp / "link").c_str()), 0);
  // The kernel would take link/.. to "real"; the text names the temp dir.
  EXPECT_EQ(AbsoluteNormalized(temp / "link/.."), temp.path());
  EXPECT_EQ(AbsoluteNormalized(temp / "link/"), temp / "link");
}

TEST(PathText, EmptyOrNulPathsAreArgumentErrors) {
  EXPECT_THROW(AbsoluteNormalized(""), ArgumentError);
  // The explicit length 5 carries the NUL and the text after it into the string.
  EXPECT_THROW(AbsoluteNormalized(std::string("/a\0/b", 5)), ArgumentError);
  EXPECT_THROW(ParentDirectory(""), ArgumentError);
}

TEST(PathText, ParentDirectoryTakesATrailingSeparatorAsTheDirectoryItself) {
  const TextCase cases[] = {
      {"/a/b", "/a"},
      {"/a/b/", "/a/b"},
      {"/a/b//", "/a/b"},
      {"/a/b/.", "/a"},
      {"/a/b/./", "/a/b"},
      {"/a/b/..", "/"},
      {"/a", "/"},
      {"/", "/"},
  };
  // The rows fit normalizing first and then dropping the last name: "/a/b/.." becomes "/a", whose
  // parent is "/". A trailing separator keeps the last name.
  for (const TextCase& row : cases) {
    EXPECT_EQ(ParentDirectory(row.path), row.expected) << row.path;
  }
}

}  // namespace
}  // namespace nivalet::platform
