#include "platform/directory_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/file_system.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace nivalet::platform {
namespace {

using testing::MakeDirectories;
using testing::TempDir;
using testing::WriteFile;

// Counts the slashes, so "top" has depth 0 and "a/x/file" has depth 2.
std::size_t Depth(const std::string& relative) {
  std::size_t depth = 0;
  for (const char c : relative) depth += c == '/';
  return depth;
}

// "a/x/file" gives "a/x"; a name directly under the root gives an empty string.
std::string ParentOf(const std::string& relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string::npos ? "" : relative.substr(0, slash);
}

// Counts this process's entries in /proc/self/fd, skipping "." and "..". Comparing the count
// before and after a walk shows whether descriptors leaked.
std::size_t OpenDescriptors() {
  std::size_t count = 0;
  DIR* listing = opendir("/proc/self/fd");
  while (const dirent* entry = readdir(listing)) count += entry->d_name[0] != '.';
  closedir(listing);
  return count - 1;  // the listing's own
}

// Holds its own copy of the path, so it can be compared after the walk has ended.
struct Visit {
  std::string path;
  EntryType type;
};

// Returns true for each entry, so the walk descends wherever it can. The root descriptor belongs
// to this function and stays open until the walk is over.
std::vector<Visit> WalkAll(const std::string& root_path, const WalkOptions& options = {}) {
  const Fd root = OpenDirectory(root_path);
  std::vector<Visit> visits;
  WalkBreadthFirst(root.get(), root_path, [&](const WalkEntry& entry) {
    visits.push_back({std::string(entry.relative_path), entry.type});
    return true;
  }, options);
  return visits;
}

// A tree wide and deep enough that the order rules show: subdirectories
// everywhere, hidden names, files beside directories.
void MakeSampleTree(const TempDir& temp) {
  // Each of the four directories gives 14 entries: itself, its .file, and four for each of x, y
  // and z (the directory, its file, deep and deep/file). With "top" that makes 57.
  for (const char* dir : {"a", "b", ".hidden", "c"}) {
    for (const char* sub : {"x", "y", "z"}) {
      MakeDirectories(temp / dir + "/" + sub + "/deep");
      WriteFile(temp / dir + "/" + sub + "/deep/file", "1");
      WriteFile(temp / dir + "/" + sub + "/file", "2");
    }
    WriteFile(temp / dir + "/.file", "3");
  }
  WriteFile(temp / "top", "4");
}

// Every entry comes after every entry of a smaller depth, and the entries
// of directories of one depth come in the order in which those directories
// were visited.
void ExpectBreadthFirst(const std::vector<Visit>& visits) {
  // Maps a path to its place in the visit order, so that the parents of two neighbours can be
  // compared.
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < visits.size(); ++i) position[visits[i].path] = i;
  for (std::size_t i = 1; i < visits.size(); ++i) {
    const std::string& previous = visits[i - 1].path;
    const std::string& current = visits[i].path;
    ASSERT_LE(Depth(previous), Depth(current)) << previous << " before " << current;
    // Entries of depth 0 share the root as parent and have nothing to compare. For "a/x" followed
    // by "b/x", "a" must have been visited no later than "b".
    if (Depth(previous) == Depth(current) && Depth(current) > 0) {
      ASSERT_LE(position[ParentOf(previous)], position[ParentOf(current)])
          << previous << " before " << current;
    }
  }
}

TEST(DirectoryWalk, VisitsEveryEntryBreadthFirstWithTypes) {
  TempDir temp;
  MakeSampleTree(temp);
  ASSERT_EQ(symlink("a", (temp / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((temp / "a/pipe").c_str(), 0644), 0);

  const std::vector<Visit> visits = WalkAll(temp.path());
  ExpectBreadthFirst(visits);
  std::map<std::string, EntryType> types;
  for (const Visit& visit : visits) {
    // emplace reports false when the path is already present, which catches an entry visited
    // twice.
    EXPECT_TRUE(types.emplace(visit.path, visit.type).second) << "twice: " << visit.path;
  }
  // 4 * 14 entries from the sample directories, 2 for "top" and "link", and 1 for the pipe: 59.
  EXPECT_EQ(types.size(), 4u * (1 + 3 * 4 + 1) + 2 + 1);
  EXPECT_EQ(types.at("top"), EntryType::kRegularFile);
  EXPECT_EQ(types.at(".hidden/.file"), EntryType::kRegularFile);
  EXPECT_EQ(types.at("c/z/deep"), EntryType::kDirectory);
  EXPECT_EQ(types.at("b/y/deep/file"), EntryType::kRegularFile);
  EXPECT_EQ(types.at("link"), EntryType::kSymbolicLink);
  EXPECT_EQ(types.at("a/pipe"), EntryType::kOther);
  EXPECT_EQ(types.count("link/x"), 0u) << "a link is never followed";
}

TEST(DirectoryWalk, ReopeningParentsPastTheBudgetGivesTheSameWalk) {
  TempDir temp;
  MakeSampleTree(temp);
  std::vector<std::string> expected;
  for (const Visit& visit : WalkAll(temp.path())) expected.push_back(visit.path);
  // The tree does not change between the walks, so the paths must match the default walk in order
  // as well as in content.
  for (const std::size_t budget : {0, 1, 2}) {
    std::vector<std::string> paths;
    for (const Visit& visit : WalkAll(temp.path(), WalkOptions{budget})) paths.push_back(visit.path);
    EXPECT_EQ(paths, expected) << "budget " << budget;
  }
}

TEST(DirectoryWalk, DescendsOnlyWhereTheVisitorAsks) {
  TempDir temp;
  MakeSampleTree(temp);
  const Fd root = OpenDirectory(temp.path());
  std::set<std::string> seen;
  WalkBreadthFirst(root.get(), temp.path(), [&](const WalkEntry& entry) {
    seen.emplace(entry.relative_path);
    // "b" itself is still visited; false only keeps the walk from going below it.
    return entry.relative_path != "b";
  });
  EXPECT_TRUE(seen.count("b"));
  EXPECT_TRUE(seen.count("a/x/deep/file"));
  for (const std::string& path : seen) EXPECT_NE(path.rfind("b/", 0), 0u) << path;
}

TEST(DirectoryWalk, EntriesAreUsableThroughTheListingDirectory) {
  TempDir temp;
  WriteFile(temp / "one/two/file", "content");
  const Fd root = OpenDirectory(temp.path());
  std::string read_back;
  WalkBreadthFirst(root.get(), temp.path(), [&](const WalkEntry& entry) {
    if (entry.type == EntryType::kRegularFile) {
      // Opens the file by its bare name relative to the listing directory's descriptor, so the
      // visitor needs no full path.
      const Fd file(openat(entry.directory, entry.name, O_RDONLY | O_CLOEXEC));
      char buffer[16];
      const ssize_t n = read(file.get(), buffer, sizeof buffer);
      read_back.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    return true;
  });
  EXPECT_EQ(read_back, "content");
}

TEST(DirectoryWalk, AFailureEndsTheWalkAndClosesEverything) {
  TempDir temp;
  MakeSampleTree(temp);
  const Fd root = OpenDirectory(temp.path());
  // Counted after the root was opened, so the root is part of both counts and only descriptors
  // opened by the walk can make a difference.
  const std::size_t before = OpenDescriptors();
  std::size_t visited = 0;
  EXPECT_THROW(WalkBreadthFirst(root.get(), temp.path(), [&](const WalkEntry& entry) {
    ++visited;
    // The exception must pass through the walk unchanged to the caller, while the walk closes its
    // directories on the way out.
    if (entry.relative_path == "b/y/deep") throw InvalidDataError("stop");
    return true;
  }), InvalidDataError);
  EXPECT_LT(visited, WalkAll(temp.path()).size());
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(DirectoryWalk, KeepsFewDescriptorsOpenInAWideTree) {
  TempDir temp;
  // Every directory of the first level has a subdirectory waiting when the
  // second level begins.
  // A char, not a one-character literal, before the temporary string: GCC 12
  // at -O3 raises a false -Wrestrict on the literal's insert (GCC bug 105329).
  for (int i = 0; i < 1500; ++i) MakeDirectories(temp / ('d' + std::to_string(i)) + "/sub");
  const std::string result = testing::RunInChild([&] {
    const std::size_t entries = WalkAll(temp.path()).size();
    if (entries != 3000) throw std::runtime_error("walked " + std::to_string(entries));
  }, {.descriptor_limit = 300});
  EXPECT_EQ(result, "ok");
}

TEST(DirectoryWalk, AParentSwappedBeforeItIsReopenedFails) {
  TempDir temp;
  for (const char* name : {"a", "b", "c"}) MakeDirectories(temp / name + "/inner/leaf");
  const Fd root = OpenDirectory(temp.path());
  bool swapped = false;
  try {
    // Under a budget of 0 no parent stays open. Once the first directory
    // of the first level has been listed (its "inner" is visited), every
    // directory of that level is replaced by a look-alike: reopening the
    // listed one from the root must notice that it is another directory.
    WalkBreadthFirst(root.get(), temp.path(), [&](const WalkEntry& entry) {
      if (!swapped && Depth(std::string(entry.relative_path)) == 1) {
        swapped = true;
        for (const char* name : {"a", "b", "c"}) {
          const std::string path = temp / name;
          // Renaming keeps the old directory alive under another name, so the one made at the old
          // path is a different directory with the same content.
          EXPECT_EQ(std::rename(path.c_str(), (path + ".old").c_str()), 0);
          MakeDirectories(path + "/inner/leaf");
        }
      }
      return true;
    }, WalkOptions{0});
    ADD_FAILURE() << "the swap went unnoticed";
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(std::string(kDirectoryChangedMessage), 0), 0u) << e.what();
  }
  EXPECT_TRUE(swapped);
}

TEST(DirectoryWalk, ADirectoryThatCannotBeListedIsAnAccessFailure) {
  TempDir temp;
  WriteFile(temp / "open/file", "x");
  MakeDirectories(temp / "closed");
  WriteFile(temp / "closed/file", "x");
  // The root stays open to the other user, so the failure can only come from "closed", whose mode
  // is set to 0 after its file was written.
  ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod((temp / "closed").c_str(), 0), 0);
  const std::string result = testing::RunInChild([&] { WalkAll(temp.path()); }, {.unprivileged = true});
  EXPECT_EQ(result.rfind("AccessDeniedError: ", 0), 0u) << result;
  // The message must also name the directory that was refused.
  EXPECT_NE(result.find(temp / "closed"), std::string::npos) << result;
  // Gives the access back, since an ordinary user cannot empty a directory of mode 0 when the tree
  // is removed.
  chmod((temp / "closed").c_str(), 0755);
}

}  // namespace
}  // namespace nivalet::platform

namespace nivalet::platform {
namespace {

TEST(DirectoryWalkReuse, TheSameRootDescriptorCanBeWalkedTwice) {
  testing::TempDir root;
  testing::WriteFile(root / "a/b.txt", "x");
  const Fd fd(open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  // Descriptors made with dup share one read position. A walk that listed the root through such a
  // copy without rewinding would find nothing on the second pass.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::string> seen;
    WalkBreadthFirst(fd.get(), root.path(), [&](const WalkEntry& entry) {
      seen.emplace_back(entry.relative_path);
      return true;
    });
    // Each directory holds a single entry, so the order is fixed and the full list can be
    // compared.
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "a/b.txt"})) << "pass " << pass;
  }
}

}  // namespace
}  // namespace nivalet::platform
