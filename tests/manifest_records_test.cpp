/*
 * Checks how the records of an authenticated package manifest print, compare and hash. The fixture
 * builds one manifest text and signs it under the test key; each test then authenticates that
 * text, once or twice, and looks at the records that come back. Authenticating twice gives two
 * manifests with equal content but separate lists, which is what tells comparison by list identity
 * from comparison by value. Chunks compare by value and serve as the contrast.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "support/test_support.h"
#include "verification/manifest_authentication.h"

namespace nivalet {
namespace {

using testing::ToBytes;

const std::string kRelease = "0123456789abcdef0123456789abcdef01234567";
const std::string kGameSha = std::string(64, '1');
const std::string kChunkSha = std::string(64, 'a');

// Records exist only through Authenticate, so each test signs a manifest.
std::string ManifestText() {
  // The expected counts and texts below rest on these three files: "game" has two chunks (4096 + 5
  // = 4101 bytes), "bin/Nivalet" has no bytes and no chunk list, and "data/a" repeats game's first
  // chunk.
  return "{\"format\":2,\"platform\":\"linux-amd64\",\"self_contained_dotnet\":true,"
         "\"release_id\":\"" + kRelease + "\",\"source_revision\":\"" + kRelease + "\","
         "\"source_worktree_dirty\":false,\"development\":false,\"update_protocol\":1,"
         "\"launcher_sequence\":7,\"files\":["
         "{\"path\":\"game\",\"bytes\":4101,\"sha256\":\"" + kGameSha + "\",\"executable\":true,"
         "\"chunks\":[{\"sha256\":\"" + kChunkSha + "\",\"bytes\":4096},"
         "{\"sha256\":\"" + std::string(64, 'b') + "\",\"bytes\":5}]},"
         "{\"path\":\"bin/Nivalet\",\"bytes\":0,\"sha256\":\"" + std::string(64, '2') +
         "\",\"executable\":true},"
         "{\"path\":\"data/a\",\"bytes\":4096,\"sha256\":\"" + std::string(64, '3') +
         "\",\"executable\":false,\"chunks\":[{\"sha256\":\"" + kChunkSha + "\",\"bytes\":4096}]}],"
         "\"entrypoint\":\"game\",\"launcher\":\"bin/Nivalet\",\"package\":\"Test Game\"}";
}

class ManifestRecords : public ::testing::Test {
 protected:
  // The signature is made over the finished text_, so a test that changed text_ would have to sign
  // again.
  void SetUp() override {
    testing::UseTestKey();
    text_ = ManifestText();
    signature_ = testing::Sign(text_);
  }
  PackageManifest Authenticated() const {
    return Package::Authenticate(ToBytes(text_), ToBytes(signature_));
  }

  std::string text_;
  std::string signature_;
};

TEST_F(ManifestRecords, TextForms) {
  const PackageManifest manifest = Authenticated();
  const PackageFile& game = manifest.Files()[0];
  EXPECT_EQ(game.Chunks()[0].ToString(), "Chunk { Sha256 = " + kChunkSha + ", Bytes = 4096 }");
  EXPECT_EQ(game.ToString(), "PackageFile { Path = game, Bytes = 4101, Sha256 = " + kGameSha +
                                 ", Executable = True, Chunks = List<Chunk> }");
  EXPECT_NE(manifest.Files()[2].ToString().find(", Executable = False, "), std::string::npos);
  // LauncherHandoff and MacTeam do not occur in the signed text, so they print as 0 and as
  // nothing; the empty value leaves two blanks before the closing brace.
  EXPECT_EQ(manifest.ToString(),
            "PackageManifest { Package = Test Game, Platform = linux-amd64, Entrypoint = game, "
            "Launcher = bin/Nivalet, ReleaseId = " + kRelease + ", LauncherSequence = 7, "
            "LauncherHandoff = 0, UpdateProtocol = 1, Development = False, "
            "Files = List<PackageFile>, MacTeam =  }");
}

TEST_F(ManifestRecords, ListsCompareByIdentity) {
  const PackageManifest first = Authenticated();
  const PackageManifest second = Authenticated();

  // The same bytes give records with lists of their own, so they differ.
  EXPECT_FALSE(first == second);
  EXPECT_FALSE(first.Files()[0] == second.Files()[0]);
  EXPECT_FALSE(first.Files()[1] == second.Files()[1]);  // empty lists are distinct too
  // The text names a list only by its type, so manifests that are unequal can still print alike.
  EXPECT_EQ(first.ToString(), second.ToString());

  // Every record equals itself and any copy of it, which shares its lists.
  EXPECT_TRUE(first == first);
  const PackageManifest copy = first;
  EXPECT_TRUE(copy == first);
  EXPECT_EQ(copy.GetHashCode(), first.GetHashCode());
  const PackageFile file_copy = first.Files()[0];
  EXPECT_TRUE(file_copy == first.Files()[0]);
  EXPECT_EQ(file_copy.GetHashCode(), first.Files()[0].GetHashCode());

  // Chunks hold no list: equal digest and length make equal chunks, across
  // manifests and within one.
  const Chunk& a = first.Files()[0].Chunks()[0];
  const Chunk& b = second.Files()[0].Chunks()[0];
  const Chunk& same_in_other_file = first.Files()[2].Chunks()[0];
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a == same_in_other_file);
  EXPECT_EQ(a.GetHashCode(), b.GetHashCode());
  EXPECT_FALSE(a == first.Files()[0].Chunks()[1]);

  // Three chunks from each manifest make six insertions but only two distinct values: digest a
  // with 4096 bytes and digest b with 5. This works only while the hash agrees with ==.
  std::unordered_set<Chunk> chunks;
  for (const PackageManifest* manifest : {&first, &second}) {
    for (const PackageFile& file : manifest->Files()) chunks.insert(file.Chunks().begin(), file.Chunks().end());
  }
  EXPECT_EQ(chunks.size(), 2u);
  // Here all 2 x 3 files stay, since files of different manifests are unequal even where path and
  // digest match.
  std::unordered_set<PackageFile> files(first.Files().begin(), first.Files().end());
  files.insert(second.Files().begin(), second.Files().end());
  EXPECT_EQ(files.size(), 6u);
}

TEST_F(ManifestRecords, OtherTypesAreNeverEqual) {
  const PackageManifest manifest = Authenticated();
  const PackageFile& file = manifest.Files()[0];
  const Chunk& chunk = file.Chunks()[0];
  EXPECT_TRUE(chunk.Equals(chunk));
  EXPECT_TRUE(file.Equals(file));
  EXPECT_TRUE(manifest.Equals(manifest));
  // Equals compiles for unrelated argument types, here another record, a string and nullptr, and
  // answers false for them.
  EXPECT_FALSE(chunk.Equals(file));
  EXPECT_FALSE(file.Equals(chunk));
  EXPECT_FALSE(manifest.Equals(file));
  EXPECT_FALSE(manifest.Equals(std::string("PackageManifest")));
  EXPECT_FALSE(chunk.Equals(nullptr));
}

}  // namespace
}  // namespace nivalet
