/*
 * Checks how an installed tree is judged against its signed manifest. The tree tests write an
 * intact, signed installation into a temporary directory, usually damage it, run the verification
 * inside Outcome or a child process, and compare the resulting text with an expected one. Damage
 * has to come after signing, or the manifest would describe it. Each row of a tree table builds
 * its own scratch tree, so no row sees another's damage. Later tests turn to single files, bounded
 * reads, directory spellings, held descriptors and the Mac seal paths.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/file_descriptor.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "verification/manifest_authentication.h"
#include "verification/tree_verification.h"

namespace nivalet::Package {
namespace {

using testing::ManifestSpec;
using testing::MakeDirectories;
using testing::Outcome;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr const char* kOk = "ok";

// Platform failures are checked by kind only; their wording is the
// platform's. Everything the verification raises itself is checked whole.
void ExpectOutcome(const std::string& actual, const std::string& expected, const std::string& label) {
  // The expected text picks the comparison. With "InvalidDataError: Installed file missing" or
  // "ok" the whole string must match, so a wrong path in a message fails the row. A bare
  // "AccessDeniedError: " goes to the other branch, where rfind at position 0 gives 0 only if the
  // actual text starts with it.
  if (expected.rfind("InvalidDataError: ", 0) == 0 || expected == kOk) {
    EXPECT_EQ(actual, expected) << label;
  } else {
    EXPECT_EQ(actual.rfind(expected, 0), 0u) << label << ": " << actual;
  }
}

// The target is stored as text and need not exist, which the dangling rows use. A relative one is
// resolved from the link's own directory: "../data" at docs/data-link leads to data. A failed
// ASSERT leaves just this helper, not the calling test.
void Symlink(const std::string& target, const std::string& link) {
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

// Takes a file, an empty directory or a link itself, not the link's target; the held directory
// test relies on that to turn a link.
void Remove(const std::string& path) { ASSERT_EQ(std::remove(path.c_str()), 0) << path; }

void Rename(const std::string& from, const std::string& to) {
  ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0) << from;
}

void Chmod(const std::string& path, mode_t mode) { ASSERT_EQ(chmod(path.c_str(), mode), 0) << path; }

// Opening a pipe for reading blocks while nobody writes to it, unless the opener asks otherwise.
// Nothing here writes, so code that opened one plainly would hang the test instead of failing it.
void MakeFifo(const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path; }

// Bound at a short path and moved into place: socket addresses are short.
void MakeSocket(const std::string& path) {
  // The process id keeps test programs running side by side apart. Bind refuses a path that
  // exists, but one process can use the name again, as the rename below frees it.
  const std::string bound = "/tmp/nivalet-socket-" + std::to_string(getpid());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the copy stops one byte short of the array, so the path stays
  // zero-terminated.
  bound.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << bound;
  close(fd);
  Rename(bound, path);
}

// A small installation with nested and hidden listed files.
ManifestSpec SmallSpec() {
  // The order counts: tests take Files()[0] as the game and Files()[3] as data/levels/one.pak, and
  // assert both paths first. The contents matter too, since rows replace them with text of equal
  // or different length.
  ManifestSpec spec;
  spec.files.push_back({"game", testing::GameScript(), true, {}});
  spec.files.push_back({"Nivalet", "launcher executable stand-in", true, {}});
  spec.files.push_back({"Nivalet.png", "\x89PNG\r\n\x1a\n-not-really-an-image", false, {}});
  spec.files.push_back({"data/levels/one.pak", "level one content", false, {}});
  spec.files.push_back({"data/.settings", "hidden but listed", false, {}});
  spec.files.push_back({"docs/readme.txt", "", false, {}});
  return spec;
}

// gtest builds a new fixture for each test, so temp_ is fresh every time. install_ is only a path
// until Install or WriteFile creates the directory; the tree tables leave it alone and use a
// scratch directory per row.
class TreeVerification : public ::testing::Test {
 protected:
  void SetUp() override { testing::UseTestKey(); }

  std::string Install(const ManifestSpec& spec = SmallSpec()) {
    manifest_text_ = testing::WriteInstallation(install_, spec);
    return install_;
  }
  std::string At(const std::string& relative) const { return install_ + "/" + relative; }

  // The records of the written manifest, for the single-file operations.
  PackageManifest Records() const {
    return Authenticate(testing::ToBytes(ReadFile(At("MANIFEST.json"))),
                        testing::ToBytes(ReadFile(At("MANIFEST.json.minisig"))));
  }

  TempDir temp_;
  // Must stay below temp_: members are initialised in the order of declaration, and this one is
  // built from temp_.
  const std::string install_ = temp_ / "installation";
  std::string manifest_text_;
};

// One row: change gets the path of a finished, signed installation and damages it or leaves it
// alone; expected is judged by ExpectOutcome, so a bare kind such as "IoError: " is enough for
// platform failures.
struct TreeCase {
  const char* label;
  std::function<void(const std::string& dir)> change;
  std::string expected;
};

// Rows with two faults fix the order of the checks: an unexpected file is reported before a
// missing one, and changed content before a lost execute bit. Reordering the verification changes
// which message those rows get.
TEST_F(TreeVerification, TreesAreAcceptedOrRefusedByTheirFirstFault) {
  // A genuine signature by the same key over other text, so its row fails on the mismatch and not
  // on the format. The lambda there captures it by reference, so it has to outlive the table.
  const std::string signature_of_nothing = testing::Sign("something else");
  const std::vector<TreeCase> cases = {
      {"untouched", [](const std::string&) {}, kOk},
      {"extra empty directories", [](const std::string& d) {
         MakeDirectories(d + "/empty");
         MakeDirectories(d + "/data/levels/deeper/deepest");
         MakeDirectories(d + "/.hidden-empty");
       }, kOk},
      {"a directory at the bundle manifest path", [](const std::string& d) {
         // A directory here does not count as a bundle manifest, so the flat pair is still used
         // and the tree passes. A link at the same path is refused further down.
         MakeDirectories(d + "/Contents/Resources/MANIFEST.json");
       }, kOk},
      {"execute bit of the owner only", [](const std::string& d) { Chmod(d + "/game", 0744); }, kOk},
      {"execute bit of the group only", [](const std::string& d) { Chmod(d + "/game", 0654); }, kOk},
      {"execute bit of others only", [](const std::string& d) { Chmod(d + "/game", 0645); }, kOk},
      {"execute bits on a file not listed as executable",
       [](const std::string& d) { Chmod(d + "/Nivalet.png", 0755); }, kOk},

      {"unsafe empty directory", [](const std::string& d) { MakeDirectories(d + "/bad."); },
       "InvalidDataError: Unsafe installed path: bad."},
      {"unsafe nested directory", [](const std::string& d) { MakeDirectories(d + "/data/bad "); },
       "InvalidDataError: Unsafe installed path: data/bad "},
      {"reserved name as a directory", [](const std::string& d) { MakeDirectories(d + "/data/CON"); },
       "InvalidDataError: Unsafe installed path: data/CON"},
      {"backslash in a file name", [](const std::string& d) { WriteFile(d + "/a\\b", "x"); },
       "InvalidDataError: Unsafe installed path: a\\b"},
      {"name outside printable ASCII", [](const std::string& d) { WriteFile(d + "/docs/caf\xc3\xa9", "x"); },
       "InvalidDataError: Unsafe installed path: docs/caf\xc3\xa9"},
      {"link to a listed file", [](const std::string& d) { Symlink("game", d + "/docs/game-link"); },
       "InvalidDataError: Unsafe installed path: docs/game-link"},
      {"link to a directory", [](const std::string& d) { Symlink("../data", d + "/docs/data-link"); },
       "InvalidDataError: Unsafe installed path: docs/data-link"},
      {"dangling link", [](const std::string& d) { Symlink("nowhere", d + "/dangling"); },
       "InvalidDataError: Unsafe installed path: dangling"},
      {"listed file replaced by a link to its copy", [](const std::string& d) {
         Rename(d + "/Nivalet.png", d + "/../copy.png");
         Symlink("../copy.png", d + "/Nivalet.png");
       }, "InvalidDataError: Unsafe installed path: Nivalet.png"},
      {"link to a directory holding unsafe names", [](const std::string& d) {
         // A walk that followed the link would meet the unsafe name "bad." and report a longer
         // path. The expected message ends at the link itself.
         MakeDirectories(d + "/../outside/bad.");
         Symlink(d + "/../outside", d + "/data/levels/outside");
       }, "InvalidDataError: Unsafe installed path: data/levels/outside"},
      {"link at the bundle manifest path to a directory", [](const std::string& d) {
         MakeDirectories(d + "/Contents/Resources");
         MakeDirectories(d + "/Contents/elsewhere");
         // From Contents/Resources the target is Contents/elsewhere, which exists. The link is
         // therefore met as an unsafe entry of the tree, whereas a dangling one at this path is
         // reported as linked metadata.
         Symlink("../elsewhere", d + "/Contents/Resources/MANIFEST.json");
       }, "InvalidDataError: Unsafe installed path: Contents/Resources/MANIFEST.json"},

      {"listed file with other letter case", [](const std::string& d) {
         Rename(d + "/Nivalet.png", d + "/nivalet.png");
       }, "InvalidDataError: Unexpected installed file: nivalet.png"},
      {"unlisted hidden file", [](const std::string& d) { WriteFile(d + "/data/.cache", ""); },
       "InvalidDataError: Unexpected installed file: data/.cache"},
      {"listed file replaced by a directory holding a file", [](const std::string& d) {
         Remove(d + "/data/levels/one.pak");
         // The file has to go first, since WriteFile then makes one.pak as the parent directory.
         // With something inside, the stray file is reported; the empty directory further down
         // counts as the listed file missing.
         WriteFile(d + "/data/levels/one.pak/inner", "x");
       }, "InvalidDataError: Unexpected installed file: data/levels/one.pak/inner"},
      {"one listed file missing, one unlisted present", [](const std::string& d) {
         Remove(d + "/docs/readme.txt");
         WriteFile(d + "/docs/other.txt", "");
       }, "InvalidDataError: Unexpected installed file: docs/other.txt"},
      {"code seal path in the flat layout", [](const std::string& d) {
         // MacLauncherSeal owns this path, yet in an installation with a flat manifest it gets no
         // exemption.
         WriteFile(d + "/Contents/CodeResources", "seal");
       }, "InvalidDataError: Unexpected installed file: Contents/CodeResources"},
      {"a manifest in a subdirectory", [](const std::string& d) {
         WriteFile(d + "/data/MANIFEST.json", ReadFile(d + "/MANIFEST.json"));
       }, "InvalidDataError: Unexpected installed file: data/MANIFEST.json"},
      {"unlisted pipe", [](const std::string& d) { MakeFifo(d + "/data/pipe"); },
       "InvalidDataError: Unexpected installed file: data/pipe"},

      {"listed file missing", [](const std::string& d) { Remove(d + "/data/levels/one.pak"); },
       "InvalidDataError: Installed file missing"},
      {"listed file replaced by an empty directory", [](const std::string& d) {
         Remove(d + "/data/levels/one.pak");
         MakeDirectories(d + "/data/levels/one.pak");
       }, "InvalidDataError: Installed file missing"},

      {"listed file shortened", [](const std::string& d) { WriteFile(d + "/Nivalet.png", "short"); },
       "InvalidDataError: Installed file size differs: Nivalet.png"},
      {"empty listed file grown", [](const std::string& d) { WriteFile(d + "/docs/readme.txt", "x"); },
       "InvalidDataError: Installed file size differs: docs/readme.txt"},
      {"pipe at a listed path", [](const std::string& d) {
         Remove(d + "/data/levels/one.pak");
         // A pipe or socket at a listed path gets the message for a wrong size. The row also
         // guards against a plain open of the pipe, which would block.
         MakeFifo(d + "/data/levels/one.pak");
       }, "InvalidDataError: Installed file size differs: data/levels/one.pak"},
      {"socket at a listed path", [](const std::string& d) {
         Remove(d + "/docs/readme.txt");
         MakeSocket(d + "/docs/readme.txt");
       }, "InvalidDataError: Installed file size differs: docs/readme.txt"},
      {"same length, other content", [](const std::string& d) {
         // One letter differs and both texts have 17 bytes, so the size check passes and only the
         // content can give the change away.
         WriteFile(d + "/data/levels/one.pak", "level One content");
       }, "InvalidDataError: Installed file changed: data/levels/one.pak"},
      {"executable without any execute bit", [](const std::string& d) { Chmod(d + "/game", 0644); },
       "InvalidDataError: Executable permission missing: game"},
      {"content changed and execute bit lost", [](const std::string& d) {
         WriteFile(d + "/Nivalet", "launcher executable stand-In", 0644);
       }, "InvalidDataError: Installed file changed: Nivalet"},

      {"manifest is a link to a valid copy", [](const std::string& d) {
         Rename(d + "/MANIFEST.json", d + "/../MANIFEST.json");
         Symlink("../MANIFEST.json", d + "/MANIFEST.json");
       }, "InvalidDataError: Linked metadata"},
      {"signature is a link to a valid copy", [](const std::string& d) {
         Rename(d + "/MANIFEST.json.minisig", d + "/../MANIFEST.json.minisig");
         Symlink(d + "/../MANIFEST.json.minisig", d + "/MANIFEST.json.minisig");
       }, "InvalidDataError: Linked metadata"},
      {"manifest missing", [](const std::string& d) { Remove(d + "/MANIFEST.json"); },
       "FileMissingError: "},
      {"signature missing", [](const std::string& d) { Remove(d + "/MANIFEST.json.minisig"); },
       "FileMissingError: "},
      {"a directory in place of the signature", [](const std::string& d) {
         Remove(d + "/MANIFEST.json.minisig");
         MakeDirectories(d + "/MANIFEST.json.minisig");
       }, "AccessDeniedError: "},
      {"a pipe in place of the manifest", [](const std::string& d) {
         Remove(d + "/MANIFEST.json");
         MakeFifo(d + "/MANIFEST.json");
       }, "IoError: "},
      {"manifest one byte above its bound", [](const std::string& d) {
         // The signature no longer fits either, so the message shows that the length is checked
         // before the signature.
         WriteFile(d + "/MANIFEST.json", std::string(kManifestBound + 1, ' '));
       }, "InvalidDataError: Metadata too large"},
      {"signature one byte above its bound", [](const std::string& d) {
         WriteFile(d + "/MANIFEST.json.minisig", std::string(kSignatureBound + 1, 'x'));
       }, "InvalidDataError: Metadata too large"},
      {"signature of exactly its bound is read and checked", [](const std::string& d) {
         // The bound is inclusive: this length passes the size check and fails one step later, as
         // a signature.
         WriteFile(d + "/MANIFEST.json.minisig", std::string(kSignatureBound, 'x'));
       }, "InvalidDataError: Invalid distribution signature"},
      {"signature of another document", [&](const std::string& d) {
         WriteFile(d + "/MANIFEST.json.minisig", signature_of_nothing);
       }, "InvalidDataError: Invalid distribution signature"},

      {"bundle manifest and signature beside a valid flat one", [](const std::string& d) {
         // Both copies are valid, so the refusal is for having two placements and not for a bad
         // signature.
         WriteFile(d + "/Contents/Resources/MANIFEST.json", ReadFile(d + "/MANIFEST.json"));
         WriteFile(d + "/Contents/Resources/MANIFEST.json.minisig", ReadFile(d + "/MANIFEST.json.minisig"));
       }, "InvalidDataError: Invalid manifest placement"},
      {"bundle manifest without its signature", [](const std::string& d) {
         WriteFile(d + "/Contents/Resources/MANIFEST.json", ReadFile(d + "/MANIFEST.json"));
       }, "FileMissingError: "},
      {"dangling link at the bundle manifest path", [](const std::string& d) {
         MakeDirectories(d + "/Contents/Resources");
         Symlink("nowhere", d + "/Contents/Resources/MANIFEST.json");
       }, "InvalidDataError: Linked metadata"},

      {"a shallower fault is reported before deeper ones", [](const std::string& d) {
         // Faults three levels down in many directories, one two levels
         // down: whatever the listing order, the shallow one comes first.
         for (int i = 0; i < 20; ++i) {
           WriteFile(d + "/data/d" + std::to_string(i) + "/unexpected", "");
           MakeDirectories(d + "/d" + std::to_string(i) + "/sub/bad.");
         }
         WriteFile(d + "/docs/zz-unexpected", "");
       }, "InvalidDataError: Unexpected installed file: docs/zz-unexpected"},
  };
  for (const TreeCase& row : cases) {
    SCOPED_TRACE(row.label);
    TempDir scratch;
    // One level below scratch, because rows put files at "../" from the installation; those stay
    // inside scratch and vanish with it at the end of the row.
    const std::string dir = scratch / "installation";
    testing::WriteInstallation(dir, SmallSpec());
    row.change(dir);
    ExpectOutcome(Outcome([&] { VerifyDirectory(dir); }), row.expected, row.label);
  }
}

// Listings that a lookup laid out by directory must get right: a
// directory's files apart from each other, more directories than a small
// table holds, many files in one directory, the same names in several
// directories, paths written with escapes (not in the manifest's bytes as
// they stand). In each, a file named like a listed one but in another
// directory is a stranger, and a fault is found wherever the file is listed.
TEST_F(TreeVerification, ListedFilesAreFoundHoweverTheManifestOrdersThem) {
  struct Layout {
    const char* label;
    std::vector<std::string> paths;  // besides those of SmallSpec
    bool escape_slashes;
    std::string stranger;  // unlisted, its name listed in another directory
    std::string missing;
    std::string changed;
  };
  // Built by appending: g++ 12 raises a false -Wrestrict alarm on
  // "text" + std::string at -O3.
  const auto numbered = [](std::string_view before, int number, std::string_view after = {}) {
    std::string text(before);
    text.append(std::to_string(number)).append(after);
    return text;
  };
  // 91 paths: 30 rounds of one file in a, one in b and one at the root, then a/last. Neighbours in
  // this list thus never share a directory.
  const auto interleaved = [&] {
    std::vector<std::string> paths;
    for (int i = 0; i < 30; ++i) {
      paths.push_back(numbered("a/f", i));
      paths.push_back(numbered("b/f", i));
      paths.push_back(numbered("c", i));
    }
    paths.push_back("a/last");  // far from the rest of its directory
    return paths;
  };
  // 140 files in 70 directories, two each: d/3 holds x and y3. The name x recurs in all of them,
  // while y4 is listed in d/4 alone, which makes d/3/y4 a stranger.
  const auto many_directories = [&] {
    std::vector<std::string> paths;
    for (int i = 0; i < 70; ++i) {
      paths.push_back(numbered("d/", i, "/x"));
      paths.push_back(numbered("d/", i, "/y").append(std::to_string(i)));
    }
    return paths;
  };
  // 300 files share one directory, and big2 differs from it by one character. n8 is listed in big
  // but not in big2, so big2/n8 must be refused.
  const auto one_large_directory = [&] {
    std::vector<std::string> paths;
    for (int i = 0; i < 300; ++i) paths.push_back(numbered("big/n", i));
    paths.push_back("big2/n7");
    return paths;
  };
  const std::vector<Layout> layouts = {
      {"a directory's files listed among others'", interleaved(), false, "b/last", "a/last", "b/f29"},
      {"more directories than a small table", many_directories(), false, "d/3/y4", "d/69/y69", "d/0/x"},
      {"many files in one directory", one_large_directory(), false, "big2/n8", "big/n299", "big2/n7"},
      {"paths written with escapes", interleaved(), true, "a/c1", "a/f0", "b/f3"},
  };
  for (const Layout& layout : layouts) {
    ManifestSpec spec = SmallSpec();
    for (const std::string& path : layout.paths) spec.files.push_back({path, "content of " + path, false, {}});
    // The text is built here and not by WriteInstallation because it may still be edited, and it
    // has to be signed after that.
    std::string manifest = testing::ManifestJson(spec);
    if (layout.escape_slashes) {
      // JSON may write "/" as "\/"; only those in the extra paths are.
      for (const std::string& path : layout.paths) {
        // The quotes belong to the search text: without them a/f1 would also match the start of
        // a/f10.
        std::string plain(1, '"');
        plain.append(path).push_back('"');
        std::string escaped;
        for (const char c : plain) {
          // a/f0 becomes a\/f0, one byte longer, and names the same path once parsed. A root path
          // such as c0 has no slash and is replaced by itself.
          if (c == '/') escaped.push_back('\\');
          escaped.push_back(c);
        }
        const std::size_t at = manifest.find(plain);
        ASSERT_NE(at, std::string::npos) << path;
        manifest.replace(at, plain.size(), escaped);
      }
    }
    const std::vector<TreeCase> cases = {
        {"untouched", [](const std::string&) {}, kOk},
        {"a stranger named like a file of another directory",
         [&](const std::string& d) { WriteFile(d + "/" + layout.stranger, ""); },
         "InvalidDataError: Unexpected installed file: " + layout.stranger},
        {"a file in an unlisted directory",
         [](const std::string& d) { WriteFile(d + "/elsewhere/f0", ""); },
         "InvalidDataError: Unexpected installed file: elsewhere/f0"},
        {"a listed file missing", [&](const std::string& d) { Remove(d + "/" + layout.missing); },
         "InvalidDataError: Installed file missing"},
        {"a listed file changed", [&](const std::string& d) {
           std::string content = "content of " + layout.changed;
           // Turns "content" into "Content": the length stays the same, so the digest has to find
           // the change.
           content[0] = 'C';
           WriteFile(d + "/" + layout.changed, content);
         }, "InvalidDataError: Installed file changed: " + layout.changed},
    };
    for (const TreeCase& row : cases) {
      std::string label(layout.label);
      label.append(": ").append(row.label);
      SCOPED_TRACE(label);
      TempDir scratch;
      const std::string dir = scratch / "installation";
      for (const testing::FileSpec& file : spec.files) {
        WriteFile(dir + "/" + file.path, file.content, file.executable ? 0755 : 0644);
      }
      WriteFile(dir + "/MANIFEST.json", manifest);
      WriteFile(dir + "/MANIFEST.json.minisig", testing::Sign(manifest));
      row.change(dir);
      ExpectOutcome(Outcome([&] { VerifyDirectory(dir); }), row.expected, label);
    }
  }
}

TEST_F(TreeVerification, ADeviceNodeAtAListedPathIsRefused) {
  Install();
  Remove(At("data/levels/one.pak"));
  // The null device's numbers; only root may make one.
  if (mknod(At("data/levels/one.pak").c_str(), S_IFCHR | 0644, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot make a device node here";
  }
  EXPECT_EQ(Outcome([&] { VerifyDirectory(install_); }),
            "InvalidDataError: Installed file size differs: data/levels/one.pak");
}

TEST_F(TreeVerification, ReturnsTheManifestAndTheExactBytesRead) {
  Install(testing::StandardInstallation());
  const VerifiedManifest verified = VerifyDirectory(install_);
  // Compares with the text kept by Install: the bytes come back as they were read, not written out
  // again from the parsed form.
  EXPECT_EQ(std::string(verified.ManifestBytes->begin(), verified.ManifestBytes->end()), manifest_text_);
  EXPECT_EQ(verified.Manifest.Entrypoint(), "game");
  EXPECT_EQ(verified.Manifest.Files().size(), 3u);
  EXPECT_FALSE(verified.Manifest.MacTeam().has_value());
}

TEST_F(TreeVerification, AManifestOfExactlyItsBoundIsAccepted) {
  const ManifestSpec spec = SmallSpec();
  std::string manifest = testing::ManifestJson(spec);
  // Pads with trailing spaces, which JSON allows after the root value. The spec must stay small,
  // as resize would cut a text longer than the bound. The signature is made over the padded text,
  // and all of it must come back.
  manifest.resize(kManifestBound, ' ');
  for (const testing::FileSpec& file : spec.files) {
    WriteFile(At(file.path), file.content, file.executable ? 0755 : 0644);
  }
  WriteFile(At("MANIFEST.json"), manifest);
  WriteFile(At("MANIFEST.json.minisig"), testing::Sign(manifest));
  EXPECT_EQ(VerifyDirectory(install_).ManifestBytes->size(), static_cast<std::size_t>(kManifestBound));
}

TEST_F(TreeVerification, TheDirectoryMustNotBeALinkButMayLieBehindOne) {
  Install();
  Symlink(install_, temp_ / "link");
  Symlink(temp_.path(), temp_ / "parent-link");
  EXPECT_EQ(Outcome([&] { VerifyDirectory(temp_ / "link"); }), "InvalidDataError: Directory must be real");
  // With a trailing slash the kernel follows a final link, so a check on the text as given would
  // see a directory. The link must be refused in both spellings.
  EXPECT_EQ(Outcome([&] { VerifyDirectory(temp_ / "link/"); }), "InvalidDataError: Directory must be real");
  EXPECT_EQ(Outcome([&] { VerifyDirectory(temp_ / "parent-link/installation"); }), kOk);
  EXPECT_EQ(Outcome([&] { VerifyDirectory(temp_ / "parent-link/installation/"); }), kOk);
  EXPECT_EQ(Outcome([&] { VerifyDirectory(temp_ / "missing"); }), "InvalidDataError: Directory must be real");
  EXPECT_EQ(Outcome([&] { VerifyDirectory(At("game")); }), "InvalidDataError: Directory must be real");
}

TEST_F(TreeVerification, ARelativeDirectoryIsTakenFromTheWorkingDirectory) {
  Install();
  char* saved = getcwd(nullptr, 0);
  // The working directory belongs to the whole process. The outcomes are therefore collected first
  // and compared after it is back, so later tests start where they expect.
  ASSERT_EQ(chdir(temp_.path().c_str()), 0);
  const std::string plain = Outcome([] { VerifyDirectory("installation"); });
  const std::string dotted = Outcome([] { VerifyDirectory("./installation/"); });
  ASSERT_EQ(chdir(install_.c_str()), 0);
  const std::string here = Outcome([] { VerifyDirectory("."); });
  ASSERT_EQ(chdir(saved), 0);
  free(saved);
  EXPECT_EQ(plain, kOk);
  EXPECT_EQ(dotted, kOk);
  EXPECT_EQ(here, kOk);
}

// Root passes read checks whatever the mode, so the verification runs in a child without
// privileges. A mode of 0 would otherwise go unnoticed.
TEST_F(TreeVerification, WhatThePlayerCannotReadIsAnAccessFailure) {
  const std::vector<TreeCase> cases = {
      {"unreadable directory", [](const std::string& d) { Chmod(d + "/data/levels", 0); },
       "AccessDeniedError: "},
      {"directory that can be listed but not entered", [](const std::string& d) {
         Chmod(d + "/data/levels", 0444);
       }, "AccessDeniedError: "},
      {"unreadable listed file", [](const std::string& d) { Chmod(d + "/Nivalet.png", 0); },
       "AccessDeniedError: "},
      // The length is judged before the content is opened.
      {"unreadable listed file of another length", [](const std::string& d) {
         WriteFile(d + "/Nivalet.png", "shorter", 0);
       }, "InvalidDataError: Installed file size differs: Nivalet.png"},
      {"unreadable manifest", [](const std::string& d) { Chmod(d + "/MANIFEST.json", 0); },
       "AccessDeniedError: "},
  };
  for (const TreeCase& row : cases) {
    SCOPED_TRACE(row.label);
    TempDir scratch;
    // The child's user may not be the owner, so scratch needs to be open to others for the tree to
    // be reached.
    Chmod(scratch.path(), 0755);
    const std::string dir = scratch / "installation";
    testing::WriteInstallation(dir, SmallSpec());
    // A first run on the intact tree proves that the child can read it, so the refusal below comes
    // from the row's change.
    ASSERT_EQ(testing::RunInChild([&] { VerifyDirectory(dir); }, {.unprivileged = true}), kOk);
    row.change(dir);
    ExpectOutcome(testing::RunInChild([&] { VerifyDirectory(dir); }, {.unprivileged = true}),
                  row.expected, row.label);
    // Gives back the rights before scratch is removed; without root, a directory of mode 0 or 0444
    // cannot be emptied.
    chmod((dir + "/data/levels").c_str(), 0755);
  }
}

TEST_F(TreeVerification, AWideTreeNeedsFewDescriptors) {
  ManifestSpec spec = SmallSpec();
  for (int i = 0; i < 1000; ++i) {
    // Each round adds two directories, so with wide itself there are over 2000, against a limit of
    // 400. A walk that kept one descriptor per directory open would run out.
    spec.files.push_back({"wide/d" + std::to_string(i) + "/sub/file", std::to_string(i), false, {}});
  }
  Install(spec);
  EXPECT_EQ(testing::RunInChild([&] { VerifyDirectory(install_); }, {.descriptor_limit = 400}), kOk);
}

TEST_F(TreeVerification, TheBuiltLauncherVerifiesAWideTreeUnderALowDescriptorLimit) {
  // Every top-level directory has a subdirectory waiting when the second
  // level begins, so the walk wants 300 parents at once: more than either
  // limit leaves.
  ManifestSpec spec = testing::StandardInstallation();
  for (int i = 0; i < 300; ++i) {
    // A char, not a one-character literal, before the temporary string: GCC 12
    // at -O3 raises a false -Wrestrict on the literal's insert (GCC bug 105329).
    spec.files.push_back({'d' + std::to_string(i) + "/sub/file", std::to_string(i), false, {}});
  }
  Install(spec);
  for (const char* limit : {"256", "64"}) {
    // The word after the script becomes $0 and the limit $1; shift drops the limit and exec puts
    // the launcher in the shell's place. The launcher thus inherits the limit, and the exit code
    // is its own.
    const testing::ProcessResult result = testing::RunProgram(
        {"/bin/sh", "-c", "ulimit -n \"$1\" && shift && exec \"$@\"", "sh", limit, At("Nivalet"), "--verify"});
    EXPECT_EQ(result.exit_code, 0) << limit << ": " << result.err;
    EXPECT_EQ(result.out, "Distribution verified: " + spec.release_id + " (linux-amd64)\n") << limit;
  }
}

// VerifyFile takes the path to read and the record to hold it against separately. A good copy
// outside the installation passes, and refusals for size, content or mode name the record's path,
// not the one read.
TEST_F(TreeVerification, VerifyFileChecksOnePathAgainstItsRecord) {
  Install();
  const PackageManifest manifest = Records();
  const PackageFile& level = manifest.Files()[3];
  const PackageFile& game = manifest.Files()[0];
  ASSERT_EQ(level.Path(), "data/levels/one.pak");
  ASSERT_EQ(game.Path(), "game");
  const std::string elsewhere = temp_ / "elsewhere";
  WriteFile(elsewhere + "/copy", "level one content");
  WriteFile(elsewhere + "/short", "level one");
  WriteFile(elsewhere + "/changed", "level ONE content");
  WriteFile(elsewhere + "/game", testing::GameScript(), 0644);
  Symlink(elsewhere + "/copy", elsewhere + "/link");
  MakeDirectories(elsewhere + "/directory");
  MakeFifo(elsewhere + "/pipe");

  struct FileCase {
    std::string path;
    const PackageFile& file;
    std::string expected;
  };
  // Three points are easy to miss: a trailing slash after a file is accepted, though the kernel
  // would refuse it; a link is judged itself and not followed; a directory counts as a missing
  // file.
  const std::vector<FileCase> cases = {
      {At("data/levels/one.pak"), level, kOk},
      {elsewhere + "/copy", level, kOk},
      {elsewhere + "/copy/", level, kOk},
      {elsewhere + "/short", level, "InvalidDataError: Installed file size differs: data/levels/one.pak"},
      {elsewhere + "/changed", level, "InvalidDataError: Installed file changed: data/levels/one.pak"},
      {elsewhere + "/link", level, "InvalidDataError: Installed file size differs: data/levels/one.pak"},
      {elsewhere + "/pipe", level, "InvalidDataError: Installed file size differs: data/levels/one.pak"},
      {elsewhere + "/game", game, "InvalidDataError: Executable permission missing: game"},
      {elsewhere + "/directory", level, "FileMissingError: "},
      {elsewhere + "/missing", level, "FileMissingError: "},
      {elsewhere + "/missing/copy", level, "FileMissingError: "},
  };
  for (const FileCase& row : cases) {
    ExpectOutcome(Outcome([&] { VerifyFile(row.path, row.file); }), row.expected, row.path);
  }
}

TEST_F(TreeVerification, ReadBoundedReadsWholeFilesWithinTheBound) {
  WriteFile(temp_ / "exact", "0123456789");
  WriteFile(temp_ / "over", "0123456789A");
  WriteFile(temp_ / "empty", "");
  WriteFile(temp_ / "real/file", "abc");
  Symlink("exact", temp_ / "link");
  Symlink("nowhere", temp_ / "dangling");
  Symlink("real", temp_ / "linked-parent");
  MakeFifo(temp_ / "pipe");

  struct ReadCase {
    std::string path;
    std::string expected;  // the bytes read, or the outcome
  };
  const std::vector<ReadCase> cases = {
      {temp_ / "exact", "0123456789"},
      {temp_ / "empty", ""},
      {temp_ / "linked-parent/file", "abc"},
      {temp_ / "over", "InvalidDataError: Metadata too large"},
      {temp_ / "link", "InvalidDataError: Linked metadata"},
      {temp_ / "dangling", "InvalidDataError: Linked metadata"},
      {temp_ / "missing", "FileMissingError: "},
      {temp_ / "missing-directory/file", "FileMissingError: "},
      {temp_ / "exact/file", "FileMissingError: "},
      {temp_ / "real", "AccessDeniedError: "},
      {temp_ / "pipe", "IoError: "},
  };
  for (const ReadCase& row : cases) {
    std::vector<std::uint8_t> bytes;
    // The bound is 10: "exact" has 10 bytes and is read, "over" has 11 and is refused.
    const std::string outcome = Outcome([&] { bytes = ReadBounded(row.path, 10); });
    // For a successful read, expected holds the bytes. A row that foresaw a refusal fails here, as
    // its message does not equal what was read.
    if (outcome == kOk) {
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), row.expected) << row.path;
    } else {
      ExpectOutcome(outcome, row.expected, row.path);
    }
  }
}

// Each path has two readings: as text, where ".." strikes out the component before it, and as the
// kernel walks it, following links first. EnsureRealDirectory goes by the first;
// OpenRealDirectoryAsSpelled also demands that the second leads to the same directory.
TEST_F(TreeVerification, EnsureRealDirectoryTestsTheLastComponentAsWritten) {
  MakeDirectories(temp_ / "dir/sub");
  MakeDirectories(temp_ / "far/deep");
  MakeDirectories(temp_ / "far/dir");
  WriteFile(temp_ / "file", "");
  Symlink("dir", temp_ / "link");
  Symlink("nowhere", temp_ / "dangling");
  Symlink(temp_.path(), temp_ / "parent-link");
  // Its target lies one level deeper than the link, so ".." after it takes the kernel to far and
  // not back to the temporary directory; that is what parts the two columns.
  Symlink(temp_ / "far/deep", temp_ / "deep-link");
  const std::string real = "InvalidDataError: Directory must be real";
  // The last column is for a caller that goes on to use its own spelling:
  // the kernel must resolve it to the directory that the text names.
  struct DirectoryCase {
    std::string path;
    std::string expected;
    std::string as_spelled;
  };
  const std::vector<DirectoryCase> cases = {
      {temp_ / "dir", kOk, kOk},
      {temp_ / "dir/", kOk, kOk},
      {temp_ / "dir//sub/.", kOk, kOk},
      {temp_ / "dir/sub/..", kOk, kOk},
      {temp_ / "parent-link/dir", kOk, kOk},
      // ".." is resolved as text: this names the temporary directory itself,
      // which is also where the kernel goes, the link's target lying beside.
      {temp_ / "link/..", kOk, kOk},
      // Text: the temporary directory's own "dir"; the kernel: "far/dir".
      {temp_ / "deep-link/../dir", kOk, real},
      {temp_ / "deep-link/..", kOk, real},
      {temp_ / "link", real, real},
      {temp_ / "link/", real, real},
      {temp_ / "link/.", real, real},
      {temp_ / "parent-link", real, real},
      {temp_ / "dangling", real, real},
      {temp_ / "file", real, real},
      {temp_ / "missing", real, real},
      {temp_ / "file/sub", real, real},
      {"", real, real},
  };
  for (const DirectoryCase& row : cases) {
    EXPECT_EQ(Outcome([&] { EnsureRealDirectory(row.path); }), row.expected) << row.path;
    EXPECT_EQ(Outcome([&] { OpenRealDirectoryAsSpelled(row.path); }), row.as_spelled) << row.path;
  }

  // What is held is the directory that the text names, wherever the kernel
  // would have taken the spelling.
  const RealDirectory held = OpenRealDirectory(temp_ / "deep-link/../dir");
  EXPECT_EQ(held.path, temp_ / "dir");
  // The inode tells which directory is open: temp_'s own dir and far/dir lie on one filesystem, so
  // their numbers differ.
  struct stat named {};
  struct stat opened {};
  ASSERT_EQ(stat((temp_ / "dir").c_str(), &named), 0);
  ASSERT_EQ(fstat(held.descriptor.get(), &opened), 0);
  EXPECT_EQ(opened.st_ino, named.st_ino);
}

// A stage is checked through the descriptor it is built with. When a link
// among its parents is turned, its path text leads to another tree: the
// held directory is still the one read, and messages still show the text.
TEST_F(TreeVerification, AHeldDirectoryIsReadWhereverItsPathNowLeads) {
  Install();
  const PackageManifest manifest = Records();
  const PackageFile& game = manifest.Files()[0];
  ASSERT_EQ(game.Path(), "game");
  // The same names under another parent, with another game of its length.
  const std::string other = temp_ / "other";
  testing::WriteInstallation(other + "/installation", SmallSpec());
  std::string changed = testing::GameScript();
  // Swaps the last byte for another: a space becomes a newline, anything else a space. The length
  // stays, so just the content differs.
  changed.back() = changed.back() == ' ' ? '\n' : ' ';
  WriteFile(other + "/installation/game", changed, 0755);
  Symlink(temp_.path(), temp_ / "via");
  const std::string shown = temp_ / "via/installation";
  // O_NOFOLLOW looks at the last component only, so via is followed and installation is what gets
  // held. Both descriptors must be opened before the link is turned; they then stay with that
  // directory, wherever the path leads.
  const platform::Fd held(open(shown.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  const platform::Fd held_for_reading(open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held_for_reading.valid());
  Remove(temp_ / "via");
  Symlink(other, temp_ / "via");

  const std::string read_elsewhere = "InvalidDataError: Installed file changed: game";
  EXPECT_EQ(Outcome([&] { VerifyDirectory(shown); }), read_elsewhere);
  EXPECT_EQ(Outcome([&] { VerifyDirectory(held.get(), shown); }), kOk);
  EXPECT_EQ(Outcome([&] { VerifyFile(shown + "/game", game); }), read_elsewhere);
  std::vector<std::uint8_t> buffer(4096);
  EXPECT_EQ(Outcome([&] { VerifyFile(held_for_reading.get(), "game", game, buffer, shown + "/game"); }), kOk);

  // Through the descriptor, a file is refused as the path form refuses it,
  // with the same shown text.
  Symlink(install_ + "/game", At("linked"));
  MakeDirectories(At("folder"));
  const std::vector<std::pair<std::string, std::string>> files = {
      {"linked", "InvalidDataError: Installed file size differs: game"},
      {"folder", "FileMissingError: Not a file: " + shown + "/folder"},
  };
  for (const auto& [name, expected] : files) {
    EXPECT_EQ(Outcome([&] { VerifyFile(held_for_reading.get(), name, game, buffer, shown + "/" + name); }),
              expected)
        << name;
  }
  // Both have to go before the whole tree is checked, so that the missing signature is the one
  // fault left.
  Remove(At("linked"));
  ASSERT_EQ(rmdir(At("folder").c_str()), 0);
  Remove(At("MANIFEST.json.minisig"));
  const std::string missing = Outcome([&] { VerifyDirectory(held.get(), shown); });
  // The wording is the platform's, so the test looks just for the path: it is the shown one,
  // although the file was sought in the held directory.
  EXPECT_NE(missing.find(shown + "/MANIFEST.json.minisig"), std::string::npos) << missing;
}

TEST(MacLauncherSeal, OwnsExactlyTheThreeCodeSealPaths) {
  for (const char* owned : {"Contents/MacOS/Nivalet", "Contents/_CodeSignature/CodeResources",
                            "Contents/CodeResources"}) {
    EXPECT_TRUE(MacLauncherSeal::Owns(owned)) << owned;
  }
  // Near misses: other letter case, an extra slash at either end, a parent directory, a bare file
  // name. Ownership is an exact match of the whole path.
  for (const char* other : {"contents/MacOS/Nivalet", "Contents/MacOS/nivalet", "Contents/MacOS/Nivalet/",
                            "Contents/MacOS", "Contents/_CodeSignature", "CodeResources",
                            "/Contents/CodeResources", "Contents/Resources/MANIFEST.json", ""}) {
    EXPECT_FALSE(MacLauncherSeal::Owns(other)) << other;
  }
}

TEST(MacLauncherSeal, VerifyAlwaysFails) {
  // The path does not exist, yet the message is about the bundle and not about a missing file: the
  // call refuses without needing the files.
  EXPECT_EQ(Outcome([] { MacLauncherSeal::Verify("/nonexistent", "TEAM123456"); }),
            "InvalidDataError: A Mac bundle requires macOS signature validation");
}

}  // namespace
}  // namespace nivalet::Package
