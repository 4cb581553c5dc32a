/*
 * Exercises the fixtures end to end: a real signing run, a child program fed through its standard
 * input and ending with a nonzero code, and nested directories checked by listing the outermost
 * one created.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace nivalet::testing {

TEST(TestSupport, SignsWithMinisignAndRunsPrograms) {
  std::string signature = Sign("hello");
  EXPECT_EQ(signature.rfind("untrusted comment: ", 0), 0u);
  ProcessResult result = RunProgram({"/bin/sh", "-c", "read x; echo \"got $x\"; exit 3"},
                                    {.standard_input = std::string("abc\n")});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.out, "got abc\n");
}

TEST(TestSupport, MakesNestedDirectories) {
  TempDir dir;
  WriteFile(dir / "a/b/c.txt", "x");
  EXPECT_EQ(ReadFile(dir / "a/b/c.txt"), "x");
  EXPECT_EQ(ListDirectory(dir / "a"), std::vector<std::string>{"b"});
}

}  // namespace nivalet::testing
