#include "platform/file_system.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace nivalet::platform {
namespace {

using testing::ListDirectory;
using testing::PathExists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The umask belongs to the whole process, so a value left behind would change the modes seen by
// later tests. The destructor puts it back even when an assertion leaves the test early.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, so one call both sets the new value and saves the old one.
  explicit ScopedUmask(mode_t mask) : previous_(umask(mask)) {}
  ~ScopedUmask() { umask(previous_); }

 private:
  mode_t previous_;
};

// Uses lstat, so a link would report its own mode and not its target's. The mask 07777 drops the
// file type bits and keeps permissions plus setuid, setgid and sticky.
mode_t ModeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// A failed ASSERT returns from this helper only; the calling test is marked failed but carries on.
void Symlink(const std::string& target, const std::string& link) {
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

TEST(FileSystem, ExistenceCountsEveryKindOfEntryAndDanglingLinks) {
  TempDir temp;
  WriteFile(temp / "file", "x");
  testing::MakeDirectories(temp / "dir");
  Symlink(temp / "dir", temp / "link-to-dir");
  Symlink(temp / "nowhere", temp / "dangling");
  Symlink("dangling", temp / "link-to-dangling");
  ASSERT_EQ(mkfifo((temp / "fifo").c_str(), 0644), 0);

  struct Case {
    std::string name;
    bool exists;
  };
  // "file/below" has a regular file where a directory is needed, and "missing/below" has no
  // parent. Both must come back as plain false, not as an error.
  const std::vector<Case> cases = {
      {"file", true},     {"dir", true},      {"link-to-dir", true}, {"dangling", true},
      {"link-to-dangling", true}, {"fifo", true}, {"missing", false}, {"file/below", false},
      {"missing/below", false},
  };
  // Each case is asked twice, by full path and relative to this descriptor, so the two functions
  // cannot drift apart.
  const Fd root = OpenDirectory(temp.path());
  for (const Case& c : cases) {
    EXPECT_EQ(Exists(temp / c.name), c.exists) << c.name;
    EXPECT_EQ(ExistsAt(root.get(), c.name, c.name), c.exists) << c.name;
  }
}

TEST(FileSystem, OpenDirectoryRefusesLinkInLastComponentOnly) {
  TempDir temp;
  testing::MakeDirectories(temp / "real/inner");
  Symlink(temp / "real", temp / "link");
  EXPECT_TRUE(OpenDirectory(temp / "link/inner").valid());  // link higher up
  EXPECT_THROW(OpenDirectory(temp / "link"), Error);
  // A missing directory has an error type of its own, so callers can tell it from a refused link.
  EXPECT_THROW(OpenDirectory(temp / "missing"), FileMissingError);
}

TEST(FileSystem, CreatesParentsWithDefaultModeThroughDescriptors) {
  TempDir temp;
  // With mask 0027 a directory requested as 0777 becomes 0750, and a file requested as 0666
  // becomes 0640.
  ScopedUmask mask(0027);
  const Fd root = OpenDirectory(temp.path());
  const Fd holder = CreateParentDirectoriesAt(root.get(), "a/b/c/file", temp.path());
  EXPECT_EQ(ModeOf(temp / "a"), 0750);
  EXPECT_EQ(ModeOf(temp / "a/b/c"), 0750);
  // The returned descriptor is the directory "a/b/c"; a second call reuses
  // what exists.
  const Fd file = CreateFileAt(holder.get(), "file", "file");
  EXPECT_TRUE(PathExists(temp / "a/b/c/file"));
  EXPECT_EQ(ModeOf(temp / "a/b/c/file"), 0640);
  EXPECT_TRUE(CreateParentDirectoriesAt(root.get(), "a/b/other", temp.path()).valid());
  // The last component is only a name for the caller to use later, so "other" is not created and
  // "c" remains the sole entry.
  EXPECT_EQ(ListDirectory(temp / "a/b"), (std::vector<std::string>{"c"}));
  // No '/' at all: the root itself holds the file.
  EXPECT_TRUE(CreateParentDirectoriesAt(root.get(), "top", temp.path()).valid());
}

TEST(FileSystem, CreateParentsNeverGoesThroughLinksOrFiles) {
  TempDir temp;
  TempDir outside;
  WriteFile(temp / "plain", "x");
  Symlink(outside.path(), temp / "linked");
  Symlink(outside / "missing", temp / "dangling");
  const Fd root = OpenDirectory(temp.path());
  // Covers a link as the direct parent, a link further up, a regular file in the way and a link to
  // nothing. Following the last one could create "missing" inside the outside directory, which the
  // empty listing afterwards rules out.
  for (const std::string relative : {"linked/file", "linked/sub/file", "plain/file", "dangling/file"}) {
    EXPECT_THROW(CreateParentDirectoriesAt(root.get(), relative, temp.path()), Error) << relative;
  }
  EXPECT_TRUE(ListDirectory(outside.path()).empty());
}

TEST(FileSystem, CreateFileRefusesAnythingInPlace) {
  TempDir temp;
  TempDir outside;
  WriteFile(temp / "file", "old");
  testing::MakeDirectories(temp / "dir");
  Symlink(outside / "target", temp / "dangling");
  WriteFile(outside / "existing", "keep");
  Symlink(outside / "existing", temp / "link");
  const Fd root = OpenDirectory(temp.path());
  // The two links are the telling cases: opening through "dangling" would create the outside
  // target, and opening through "link" would reach the existing file. The checks after the loop
  // show that neither happened.
  for (const std::string name : {"file", "dir", "dangling", "link"}) {
    EXPECT_THROW(CreateFileAt(root.get(), name, name), Error) << name;
  }
  EXPECT_EQ(ReadFile(temp / "file"), "old");
  EXPECT_FALSE(PathExists(outside / "target"));
  EXPECT_EQ(ReadFile(outside / "existing"), "keep");
}

TEST(FileSystem, ExactModesIgnoreTheFileCreationMask) {
  TempDir temp;
  ScopedUmask mask(0077);
  const Fd root = OpenDirectory(temp.path());
  for (const mode_t mode : {mode_t{0755}, mode_t{0644}}) {
    // A char, not a one-character literal, before the temporary string: GCC 12
    // at -O3 raises a false -Wrestrict on the literal's insert (GCC bug 105329).
    const std::string name = 'f' + std::to_string(mode);
    const Fd file = CreateFileAt(root.get(), name, name);
    EXPECT_EQ(ModeOf(temp / name), 0600);
    const std::vector<std::uint8_t> bytes = {'h', 'i'};
    WriteAll(file.get(), bytes, name);
    SetExactMode(file.get(), mode, name);
    Sync(file.get(), name);
    EXPECT_EQ(ModeOf(temp / name), mode);
    EXPECT_EQ(ReadFile(temp / name), "hi");
  }
}

TEST(FileSystem, WriteAllPutsEveryPieceInPlace) {
  TempDir temp;
  const Fd root = OpenDirectory(temp.path());
  // Around and across the size of one write() call; every byte tells its
  // place, so a piece written twice, skipped or out of place shows.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kWritePieceBytes - 1, kWritePieceBytes,
                                 kWritePieceBytes + 1, 3 * kWritePieceBytes + 4097}) {
    SCOPED_TRACE(size);
    std::string expected(size, '\0');
    for (std::size_t i = 0; i < size; ++i) expected[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
    const std::string name = 'f' + std::to_string(size);
    const Fd file = CreateFileAt(root.get(), name, name);
    WriteAll(file.get(), std::span(reinterpret_cast<const std::uint8_t*>(expected.data()), size), name);
    EXPECT_TRUE(ReadFile(temp / name) == expected);
  }
}

TEST(FileSystem, RenameNeverReplaces) {
  TempDir temp;
  const Fd root = OpenDirectory(temp.path());
  // Targets that must survive untouched, each with a way to prepare it.
  struct Case {
    std::string name;
    void (*make)(const std::string&);
  };
  const std::vector<Case> cases = {
      {"empty-dir", [](const std::string& p) { testing::MakeDirectories(p); }},
      {"file", [](const std::string& p) { WriteFile(p, "keep"); }},
      {"dangling", [](const std::string& p) { ASSERT_EQ(symlink("nowhere", p.c_str()), 0); }},
  };
  testing::MakeDirectories(temp / "source");
  WriteFile(temp / "source/content", "new");
  for (const Case& c : cases) {
    c.make(temp / c.name);
    EXPECT_THROW(RenameNoReplaceAt(root.get(), "source", root.get(), c.name, c.name), IoError)
        << c.name;
    EXPECT_EQ(ReadFile(temp / "source/content"), "new");
  }
  EXPECT_TRUE(ListDirectory(temp / "empty-dir").empty());
  EXPECT_EQ(ReadFile(temp / "file"), "keep");

  RenameNoReplaceAt(root.get(), "source", root.get(), "target", "target");
  EXPECT_FALSE(PathExists(temp / "source"));
  EXPECT_EQ(ReadFile(temp / "target/content"), "new");

  // A file's move refuses the same targets.
  WriteFile(temp / "source-file", "new");
  for (const Case& c : cases) {
    EXPECT_THROW(MoveFileNoReplaceAt(root.get(), "source-file", root.get(), c.name, "Cannot store", c.name),
                 IoError) << c.name;
  }
  EXPECT_TRUE(ListDirectory(temp / "empty-dir").empty());
  EXPECT_EQ(ReadFile(temp / "file"), "keep");
  MoveFileNoReplaceAt(root.get(), "source-file", root.get(), "target-file", "Cannot store", "target-file");
  EXPECT_FALSE(PathExists(temp / "source-file"));
  EXPECT_EQ(ReadFile(temp / "target-file"), "new");
}

// Outcome of `body` in a child whose renameat2 fails with `error`, as on a
// file system or kernel without a non-replacing rename; none when the
// kernel lets no filter be installed.
std::optional<std::string> WithoutNonReplacingRename(int error, const std::function<void()>& body) {
  const std::string outcome = testing::RunInChild([&] {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      throw std::runtime_error("no filter");
    }
    body();
  });
  if (outcome == "std::exception: no filter") return std::nullopt;
  return outcome;
}

TEST(FileSystem, WithoutANonReplacingRenameFilesAreLinkedAndDirectoriesRefused) {
  for (const int error : {EINVAL, ENOSYS}) {
    const std::string label = error == EINVAL ? "EINVAL" : "ENOSYS";
    TempDir temp;
    const Fd root = OpenDirectory(temp.path());
    WriteFile(temp / "source", "new");
    WriteFile(temp / "directory/content", "x");
    testing::MakeDirectories(temp / "empty-dir");
    WriteFile(temp / "file", "keep");
    Symlink("nowhere", temp / "dangling");

    // The link fails on whatever stands at the target, as the rename does.
    for (const std::string target : {"empty-dir", "file", "dangling"}) {
      const std::optional<std::string> outcome = WithoutNonReplacingRename(error, [&] {
        MoveFileNoReplaceAt(root.get(), "source", root.get(), target, "Could not store", target);
      });
      if (!outcome) GTEST_SKIP() << "the kernel installs no system-call filter here";
      EXPECT_EQ(*outcome, "IoError: Could not store '" + target + "': File exists") << label;
    }
    EXPECT_TRUE(ListDirectory(temp / "empty-dir").empty()) << label;
    EXPECT_EQ(ReadFile(temp / "file"), "keep") << label;
    EXPECT_EQ(ReadFile(temp / "source"), "new") << label;

    // A directory cannot be linked, and a plain rename could replace: it
    // stays where it is.
    EXPECT_EQ(WithoutNonReplacingRename(error, [&] {
      RenameNoReplaceAt(root.get(), "directory", root.get(), "moved", "moved");
    }), "IoError: " + std::string(kRenameNoReplaceUnsupportedMessage)) << label;
    EXPECT_EQ(WithoutNonReplacingRename(error, [&] {
      MoveFileNoReplaceAt(root.get(), "directory", root.get(), "moved", "Could not store", "moved");
    }), "AccessDeniedError: Could not store 'moved': Operation not permitted") << label;
    EXPECT_FALSE(PathExists(temp / "moved")) << label;
    EXPECT_EQ(ReadFile(temp / "directory/content"), "x") << label;

    EXPECT_EQ(WithoutNonReplacingRename(error, [&] {
      MoveFileNoReplaceAt(root.get(), "source", root.get(), "target", "Could not store", "target");
    }), "ok") << label;
    EXPECT_FALSE(PathExists(temp / "source")) << label;
    EXPECT_EQ(ReadFile(temp / "target"), "new") << label;
  }
}

TEST(FileSystem, RemoveTreeRemovesLinksAsLinksAndNeverFollows) {
  TempDir temp;
  TempDir outside;
  WriteFile(outside / "precious", "keep");
  testing::MakeDirectories(outside / "dir");
  WriteFile(outside / "dir/also", "keep");
  WriteFile(temp / "tree/a/b/c/deep", "x");
  // Removing an entry needs write permission on its directory, not on the file, so a file without
  // permissions must not stop the removal.
  WriteFile(temp / "tree/.hidden", "x", 0000);
  testing::MakeDirectories(temp / "tree/empty");
  Symlink(outside / "precious", temp / "tree/a/file-link");
  Symlink(outside / "dir", temp / "tree/a/b/dir-link");
  Symlink("nowhere", temp / "tree/dangling");
  // Opening a FIFO for reading can block until a writer appears, so the removal must not open
  // entries just to find out what they are.
  ASSERT_EQ(mkfifo((temp / "tree/a/fifo").c_str(), 0600), 0);

  const Fd root = OpenDirectory(temp.path());
  RemoveTreeAt(root.get(), "tree", temp / "tree");
  // The parent directory is empty afterwards, so "tree" itself goes along with its contents.
  EXPECT_TRUE(ListDirectory(temp.path()).empty());
  EXPECT_EQ(ReadFile(outside / "precious"), "keep");
  EXPECT_EQ(ReadFile(outside / "dir/also"), "keep");

  // Absent: nothing to do. A link at the top is removed as a link.
  RemoveTreeAt(root.get(), "tree", temp / "tree");
  Symlink(outside / "dir", temp / "top-link");
  RemoveTreeAt(root.get(), "top-link", temp / "top-link");
  EXPECT_TRUE(ListDirectory(temp.path()).empty());
  EXPECT_EQ(ReadFile(outside / "dir/also"), "keep");
}

TEST(FileSystem, RemoveTreeReachesAnyDepthWithinTheDescriptorLimit) {
  TempDir temp;
  TempDir outside;
  WriteFile(outside / "precious", "keep");
  // 300 levels, each with a file, an empty directory and a link beside the
  // way down, so that levels reopened on the way up still have entries.
  std::string level = temp / "tree";
  for (int depth = 0; depth < 300; ++depth) {
    WriteFile(level + "/file", "x");
    testing::MakeDirectories(level + "/empty");
    ASSERT_EQ(symlink((outside / "precious").c_str(), (level + "/link").c_str()), 0);
    level += "/next";
  }
  testing::MakeDirectories(level);
  const std::string result = testing::RunInChild([&] {
    const Fd root = OpenDirectory(temp.path());
    RemoveTreeAt(root.get(), "tree", temp / "tree");
  }, {.descriptor_limit = 40});
  EXPECT_EQ(result, "ok");
  EXPECT_TRUE(ListDirectory(temp.path()).empty());
  EXPECT_EQ(ReadFile(outside / "precious"), "keep");
}

// Every entry below `root`, as paths relative to it, sorted.
std::vector<std::string> EntriesBelow(const std::string& root) {
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    entries.push_back(entry.path().lexically_relative(root).string());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// "a/b/c" gives "a", "a/b" and "a/b/c".
std::vector<std::string> WayDown(const std::string& path) {
  std::vector<std::string> prefixes;
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    prefixes.push_back(path.substr(0, slash));
  }
  prefixes.push_back(path);
  return prefixes;
}

TEST(FileSystem, RemoveTreeStopsAtOrRemovesAllAroundWhatCannotBeRemoved) {
  // Each row makes one directory at the deepest of `depth` levels that root,
  // its owner, could remove but the unprivileged child cannot, between
  // ordinary entries at every level. Past the descriptor limit the levels
  // above are reopened while the failure is carried up.
  struct Row {
    const char* name;
    const char* stuck;        // the directory whose mode is set
    mode_t mode;
    const char* file;         // held by it, when any
    const char* operation;    // of the first failure
    const char* failed;       // the entry it names
    bool best_effort_fails;
    int depth;
    std::optional<unsigned long> descriptor_limit;
  };
  const std::vector<Row> rows = {
      {"locked", "locked/inner", 0555, "file", "Cannot remove", "locked/inner/file", true, 0, {}},
      {"sealed", "sealed", 0000, "file", "Cannot open directory", "sealed", true, 0, {}},
      // Empty, it goes with the rest once its listing is passed over.
      {"sealed-empty", "sealed-empty", 0000, nullptr, "Cannot open directory", "sealed-empty", false, 0, {}},
      {"locked-deep", "locked/inner", 0555, "file", "Cannot remove", "locked/inner/file", true, 300, 40},
  };
  for (const Row& row : rows) {
    for (const RemovalMode mode : {RemovalMode::kStopAtFirstFailure, RemovalMode::kBestEffort}) {
      const bool best_effort = mode == RemovalMode::kBestEffort;
      const std::string label = std::string(row.name) + (best_effort ? ", best effort" : ", stop");
      TempDir temp;
      TempDir outside;
      ASSERT_EQ(chmod(temp.path().c_str(), 0777), 0);
      WriteFile(outside / "precious", "keep");
      std::string chain = "tree";
      for (int depth = 0;; ++depth) {
        WriteFile(temp / chain + "/file", "x");
        testing::MakeDirectories(temp / chain + "/empty");
        Symlink(outside / "precious", temp / chain + "/link");
        if (depth == row.depth) break;
        chain += "/next";
      }
      WriteFile(temp / chain + "/before/file", "x");
      WriteFile(temp / chain + "/after/file", "x");
      const std::string stuck = chain + "/" + row.stuck;
      testing::MakeDirectories(temp / stuck);
      if (row.file) WriteFile(temp / stuck + "/" + row.file, "kept");
      // All but the stuck directory are open to the unprivileged child.
      for (const auto& entry : std::filesystem::recursive_directory_iterator(temp / "tree")) {
        if (entry.is_directory() && !entry.is_symlink()) {
          ASSERT_EQ(chmod(entry.path().c_str(), 0777), 0);
        }
      }
      ASSERT_EQ(chmod((temp / "tree").c_str(), 0777), 0);
      ASSERT_EQ(chmod((temp / stuck).c_str(), row.mode), 0) << label;

      const std::string outcome = testing::RunInChild([&] {
        const Fd root = OpenDirectory(temp.path());
        RemoveTreeAt(root.get(), "tree", temp / "tree", mode);
      }, {.unprivileged = true, .descriptor_limit = row.descriptor_limit});
      if (PathExists(temp / stuck)) {
        ASSERT_EQ(chmod((temp / stuck).c_str(), 0755), 0) << label;
      }

      if (!best_effort || row.best_effort_fails) {
        EXPECT_EQ(outcome, std::string("AccessDeniedError: ") + row.operation + " '" + temp / chain + "/" +
                               row.failed + "': Permission denied") << label;
      } else {
        EXPECT_EQ(outcome, "ok") << label;
      }
      EXPECT_EQ(ReadFile(outside / "precious"), "keep") << label;
      if (!best_effort) {
        EXPECT_TRUE(PathExists(temp / stuck)) << label;
        continue;
      }
      // Only the way down to what could not be removed is left.
      std::vector<std::string> left;
      if (row.best_effort_fails) left = WayDown(row.file ? stuck + "/" + row.file : stuck);
      EXPECT_EQ(EntriesBelow(temp.path()), left) << label;
    }
  }
}

}  // namespace
}  // namespace nivalet::platform
