/*
 * Checks how a game's start is prepared: the path to run, the folder to run it in, and the
 * environment handed to it. The joined path is fed straight into the folder function, so the two
 * are tested as one chain, while the environment test compares a whole list, order included.
 */
#include "launcher/game_start.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace nivalet::Program {
namespace {

TEST(GameExecutablePath, JoinsWithOneSlashAndNamesTheFolderThatHoldsTheGame) {
  struct Case {
    std::string directory;
    std::string entrypoint;
    std::string executable;
    std::string working_directory;
  };
  const Case cases[] = {
      {"/opt/game", "game", "/opt/game/game", "/opt/game"},
      {"/opt/game/", "game", "/opt/game/game", "/opt/game"},
      {"/opt/game", "bin/x86_64/game", "/opt/game/bin/x86_64/game", "/opt/game/bin/x86_64"},
      {"/", "game", "/game", "/"},
      {"relative/dir", "game", "relative/dir/game", "relative/dir"},
      {".", "bin/game", "./bin/game", "./bin"},
      {"", "game", "game", "."},
  };
  for (const Case& c : cases) {
    // The folder is cut from the joined path, not taken from the case's directory: "." and
    // "bin/game" give "./bin/game" and so "./bin", and a bare "game" gives ".".
    const std::string executable = GameExecutablePath(c.directory, c.entrypoint);
    EXPECT_EQ(executable, c.executable);
    EXPECT_EQ(GameWorkingDirectory(executable), c.working_directory);
  }
}

TEST(GameEnvironment, RemovesRuntimeLoaderEngineAndOwnVariablesByUpperCasedPrefix) {
  const std::string kId = "0123456789abcdef0123456789abcdef01234567";
  const std::string kSha = std::string(64, 'e');
  // A prefix may end inside a word: NIVALET_RELEASE_ID also takes out NIVALET_RELEASE_IDX, while
  // the shorter NIVALET_RELEASE stays.
  const std::vector<std::string> inherited = {
      "PATH=/usr/bin",
      "HOME=/home/u",
      "LD_PRELOAD=/tmp/evil.so",
      "ld_library_path=/tmp",
      "Ld_Audit=/tmp/a.so",
      "LD_=x",
      "DYLD_INSERT_LIBRARIES=x",
      "DOTNET_ROOT=/x",
      "dotnet_gcHeapHardLimit=1",
      "CORECLR_ENABLE_PROFILING=1",
      "COMPLUS_EnableDiagnostics=1",
      "MONO_PATH=/x",
      "GODOT_PATH=/x",
      "GODOT_=x",
      "godot_silence=1",
      "NIVALET_RELEASE_ID=stale",
      "NIVALET_RELEASE_IDX=x",
      "nivalet_manifest_sha256=stale",
      "NIVALET_MANIFEST_SHA256_OLD=x",
      "N\xC4\xB1VALET_RELEASE_ID=dotless i upper-cases to I",
      "COMPLU\xC5\xBF_X=long s upper-cases to S",
      "MY_LD_PATH=/kept",
      "XLD_PRELOAD=kept",
      "GODOT=no underscore, kept",
      "NIVALET_RELEASE=kept",
      "NIVALET_OTHER=kept",
      "LANG=C.UTF-8",
      "EMPTY=",
      "NOEQUALS",
  };
  // Survivors keep their inherited order and the two new values come last, in place of the stale
  // ones. NOEQUALS is dropped as well, though no prefix matches it.
  const std::vector<std::string> expected = {
      "PATH=/usr/bin",
      "HOME=/home/u",
      "MY_LD_PATH=/kept",
      "XLD_PRELOAD=kept",
      "GODOT=no underscore, kept",
      "NIVALET_RELEASE=kept",
      "NIVALET_OTHER=kept",
      "LANG=C.UTF-8",
      "EMPTY=",
      "NIVALET_RELEASE_ID=" + kId,
      "NIVALET_MANIFEST_SHA256=" + kSha,
  };
  EXPECT_EQ(GameEnvironment(inherited, kId, kSha), expected);
}

TEST(GameEnvironment, JudgesOnlyTheNameNotTheValue) {
  EXPECT_FALSE(IsRemovedVariable("OPTIONS=LD_PRELOAD=x"));
  EXPECT_TRUE(IsRemovedVariable("LD_PRELOAD"));
  EXPECT_TRUE(IsRemovedVariable("LD_PRELOAD="));
}

}  // namespace
}  // namespace nivalet::Program
