#include "platform/file_system.h"
#include "platform/path_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "platform/descriptor_budget.h"
#include "platform/directory_stream.h"
#include "platform/errors.h"
#include "platform/signals.h"
#include "platform/system_failure.h"

namespace nivalet::platform {
namespace {

// O_NOFOLLOW guards only the last component of a path, which is why callers that must avoid links
// altogether open one name at a time.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;


// Where a tree removal's failures go: raised at once, or, in best-effort
// mode, the first one kept to be raised once all else is removed.
class RemovalFailures {
 public:
  explicit RemovalFailures(RemovalMode mode) : mode_(mode) {}

  bool best_effort() const { return mode_ == RemovalMode::kBestEffort; }

  // Runs `step`; false when it failed and the failure was kept.
  template <typename Step>
  bool Try(Step&& step) {
    if (!best_effort()) {
      step();
      return true;
    }
    try {
      step();
      return true;
    } catch (const Error&) {
      if (!first_) first_ = std::current_exception();
      return false;
    }
  }

  void Fail(int error, const char* operation, const std::string& shown) {
    Try([&] { ThrowFileSystemError(error, operation, shown); });
  }

  void RaiseFirst() const {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  RemovalMode mode_;
  std::exception_ptr first_;
};

// The entry `name` of `parent` when it is a directory, opened for its
// removal; anything else is removed at once as what it is, never followed,
// and gives nothing, as does an entry that is gone or has failed.
std::optional<Fd> OpenOrRemoveEntry(int parent, const std::string& name, const std::string& shown,
                                    RemovalFailures& failures) {
  struct stat status {};
  if (fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) failures.Fail(errno, "Cannot inspect", shown);
    return std::nullopt;
  }
  if (S_ISDIR(status.st_mode)) {
    Fd directory(openat(parent, name.c_str(), kDirectoryFlags));
    if (directory.valid()) return directory;
    if (errno == ENOENT) return std::nullopt;
    // Replaced by something that is no directory since the fstatat: it is
    // removed as what it is now, never followed.
    if (errno != ENOTDIR && errno != ELOOP) {
      const int error = errno;
      // One that cannot be listed can still be removed when it is empty.
      if (failures.best_effort() &&
          (unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)) {
        return std::nullopt;
      }
      failures.Fail(error, "Cannot open directory", shown);
      return std::nullopt;
    }
  }
  if (unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) {
    failures.Fail(errno, "Cannot remove", shown);
  }
  return std::nullopt;
}

// One directory on the way down a tree being removed.
struct Level {
  Level(Fd opened, std::string entry_name, std::string entry_shown, RemovalFailures& failures)
      : fd(std::move(opened)), name(std::move(entry_name)), shown(std::move(entry_shown)) {
    // The identity that a reopening must find, should the descriptor be
    // closed on the way further down.
    struct stat status {};
    if (fstat(fd.get(), &status) != 0) {
      failures.Fail(errno, "Cannot inspect", shown);
    } else {
      device = status.st_dev;
      inode = status.st_ino;
    }
    // The names are read whole first, so that removing entries cannot
    // disturb the listing. The listing gets a descriptor of its own, closed
    // once it is read, so that only `fd` stays open. A listing that fails
    // midway keeps the names it has read.
    failures.Try([&] {
      DirectoryStream listing(Duplicate(fd.get(), shown), shown);
      while (const std::optional<DirectoryEntry> entry = listing.Next()) names.emplace_back(entry->name);
    });
  }

  void Close() { fd.Reset(); }

  // Opens the directory again as the parent of `child`, which is open: the
  // kernel's ".." of the child, never a path, and it must still be the
  // directory that was listed.
  void Reopen(const Level& child) {
    Fd opened(openat(child.fd.get(), "..", kDirectoryFlags));
    if (!opened.valid()) ThrowFileSystemError(errno, "Cannot open directory", shown);
    struct stat status {};
    if (fstat(opened.get(), &status) != 0) ThrowFileSystemError(errno, "Cannot inspect", shown);
    if (status.st_dev != device || status.st_ino != inode) {
      throw IoError(std::string(kDirectoryMovedMessage) + shown);
    }
    fd = std::move(opened);
  }

  Fd fd;
  std::string name;   // in the level above
  std::string shown;
  std::vector<std::string> names;
  std::size_t next = 0;  // the first name not yet removed
  dev_t device = 0;
  ino_t inode = 0;
};

}  // namespace

Fd OpenDirectory(const std::string& path) {
  Fd directory(open(path.c_str(), kDirectoryFlags));
  if (!directory.valid()) ThrowFileSystemError(errno, "Cannot open directory", path);
  return directory;
}

Fd OpenDirectoryAt(int parent, const std::string& name, const std::string& shown) {
  Fd directory(openat(parent, name.c_str(), kDirectoryFlags));
  if (!directory.valid()) ThrowFileSystemError(errno, "Cannot open directory", shown);
  return directory;
}

// Raises when the name already exists, unlike CreateParentDirectoriesAt, which accepts an existing
// directory. The process umask may take bits from the mode.
void CreateDirectoryAt(int parent, const std::string& name, const std::string& shown) {
  if (mkdirat(parent, name.c_str(), kDefaultDirectoryMode) != 0) {
    ThrowFileSystemError(errno, "Cannot create directory", shown);
  }
}

// Gives "c" for "a/b/c" and the whole text when there is no slash; a trailing slash gives an empty
// name.
std::string_view LastComponent(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

Fd Duplicate(int directory, const std::string& shown) {
  Fd copy(fcntl(directory, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) ThrowFileSystemError(errno, "Cannot open directory", shown);
  return copy;
}

Fd CreateParentDirectoriesAt(int root, std::string_view relative, const std::string& shown_root) {
  Fd current = Duplicate(root, shown_root);
  std::string shown = shown_root;
  std::size_t start = 0;
  for (std::size_t slash = relative.find('/'); slash != std::string_view::npos;
       start = slash + 1, slash = relative.find('/', start)) {
    const std::string name(relative.substr(start, slash - start));
    shown = JoinPath(shown, name);
    if (mkdirat(current.get(), name.c_str(), kDefaultDirectoryMode) != 0 && errno != EEXIST) {
      ThrowFileSystemError(errno, "Cannot create directory", shown);
    }
    // An existing entry is only used when it is a directory itself: opening
    // with O_NOFOLLOW|O_DIRECTORY refuses a link or a file in its place.
    current = OpenDirectoryAt(current.get(), name, shown);
  }
  return current;
}

Fd CreateFileAt(int parent, const std::string& name, const std::string& shown) {
  // O_EXCL makes an existing entry a failure, a symbolic link included, so nothing already there
  // is opened or cut short.
  Fd file(openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 kDefaultFileMode));
  if (!file.valid()) ThrowFileSystemError(errno, "Cannot create file", shown);
  return file;
}

void WriteAll(int fd, std::span<const std::uint8_t> bytes, const std::string& shown) {
  while (!bytes.empty()) {
    const std::span<const std::uint8_t> piece = bytes.first(std::min(bytes.size(), kWritePieceBytes));
    if (!WriteAll(fd, piece)) ThrowFileSystemError(errno, "Cannot write", shown);
    bytes = bytes.subspan(piece.size());
    ThrowIfInterrupted();
  }
}

// fchmod ignores the umask, so the file gets just these bits, which the mode given at creation
// does not ensure.
void SetExactMode(int fd, mode_t mode, const std::string& shown) {
  if (fchmod(fd, mode) != 0) ThrowFileSystemError(errno, "Cannot set permissions of", shown);
}

void Sync(int fd, const std::string& shown) {
  while (fsync(fd) != 0) {
    if (errno != EINTR) ThrowFileSystemError(errno, "Cannot flush", shown);
  }
}

// One policy for moving without replacing, chosen by what is moved. Where
// the file system has no RENAME_NOREPLACE (EINVAL, or ENOSYS on old
// kernels), the only fallback that still cannot replace is link() and then
// unlink(): link fails with EEXIST on any existing name, a dangling link
// included. Directories cannot be linked, and a plain rename would silently
// replace an empty directory at the target, so a directory's move refuses
// there; a file's move, such as a chunk stored in the cache, takes the link.
void RenameNoReplaceAt(int from_parent, const std::string& from, int to_parent,
                       const std::string& to, const std::string& shown) {
  // The kernel checks the target and renames in one step, so nothing can appear in between. An
  // existing target fails with EEXIST and is raised below.
  if (renameat2(from_parent, from.c_str(), to_parent, to.c_str(), RENAME_NOREPLACE) == 0) return;
  // EINVAL (and ENOSYS on old kernels) means the file system offers no
  // non-replacing rename. A plain rename would silently replace an empty
  // directory at the target, and the link-based fallback works for files
  // only, so refuse rather than risk replacing.
  if (errno == EINVAL || errno == ENOSYS) throw IoError(std::string(kRenameNoReplaceUnsupportedMessage));
  ThrowFileSystemError(errno, "Cannot rename to", shown);
}

void MoveFileNoReplaceAt(int from_parent, const std::string& from, int to_parent,
                         const std::string& to, const std::string& operation,
                         const std::string& shown) {
  if (renameat2(from_parent, from.c_str(), to_parent, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS) ThrowFileSystemError(errno, operation, shown);
  if (linkat(from_parent, from.c_str(), to_parent, to.c_str(), 0) != 0) {
    ThrowFileSystemError(errno, operation, shown);
  }
  // The file already stands at `to`: a `from` left behind is only a second
  // name of it.
  unlinkat(from_parent, from.c_str(), 0);
}

int ExchangeAt(int parent, const std::string& first, const std::string& second) {
  if (renameat2(parent, first.c_str(), parent, second.c_str(), RENAME_EXCHANGE) == 0) return 0;
  return errno;
}

void ThrowExchangeError(int error, const std::string& shown) {
  // EINVAL (and ENOSYS on old kernels): no exchange on this file system. No
  // pair of plain renames may stand in for it, since between the two
  // neither name would hold the installation.
  if (error == EINVAL || error == ENOSYS) throw IoError(std::string(kExchangeUnsupportedMessage));
  ThrowFileSystemError(error, "Cannot exchange with", shown);
}

void RemoveTreeAt(int parent, const std::string& name, const std::string& shown, RemovalMode mode) {
  RemovalFailures failures(mode);
  std::optional<Fd> top = OpenOrRemoveEntry(parent, name, shown, failures);
  if (!top) return failures.RaiseFirst();
  // Depth first without recursion. Only the deepest `budget` levels keep
  // their descriptors; a level above them is opened again from its child
  // on the way back up, so any depth can be removed under any limit.
  const std::size_t budget = std::max<std::size_t>(1, SpareDescriptors());
  std::vector<Level> levels;
  levels.emplace_back(std::move(*top), name, shown, failures);
  std::size_t first_open = 0;
  while (!levels.empty()) {
    if (levels.back().next < levels.back().names.size()) {
      Level& level = levels.back();
      const std::string child = level.names[level.next++];
      std::string child_shown = JoinPath(level.shown, child);
      std::optional<Fd> directory = OpenOrRemoveEntry(level.fd.get(), child, child_shown, failures);
      if (!directory) continue;
      levels.emplace_back(std::move(*directory), child, std::move(child_shown), failures);
      if (levels.size() - first_open > budget) levels[first_open++].Close();
      continue;
    }
    Level done = std::move(levels.back());
    levels.pop_back();
    int holder = parent;
    if (!levels.empty()) {
      if (levels.size() - 1 < first_open) {
        // Every level left is closed: when this one cannot be reached,
        // none of them can, so the removal ends here in either mode.
        if (!failures.Try([&] { levels.back().Reopen(done); })) break;
        first_open = levels.size() - 1;
      }
      holder = levels.back().fd.get();
    }
    done.fd.Reset();
    if (unlinkat(holder, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      failures.Fail(errno, "Cannot remove directory", done.shown);
    }
  }
  failures.RaiseFirst();
}

// lstat looks at the link itself, so a dangling link exists. ENOTDIR means that a parent in the
// path is no directory, so nothing can stand there; other failures raise, because they leave the
// answer open.
bool Exists(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  ThrowFileSystemError(errno, "Cannot inspect", path);
}

bool ExistsAt(int parent, const std::string& name, const std::string& shown) {
  struct stat status {};
  if (fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  ThrowFileSystemError(errno, "Cannot inspect", shown);
}

// A symbolic link to a directory gives false, as does a missing entry.
bool IsRealDirectoryAt(int parent, const std::string& name, const std::string& shown) {
  struct stat status {};
  if (fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return S_ISDIR(status.st_mode);
  if (errno == ENOENT || errno == ENOTDIR) return false;
  ThrowFileSystemError(errno, "Cannot inspect", shown);
}

}  // namespace nivalet::platform
