/*
 * Walks a directory tree level by level, with a queue in place of recursion. List shows the
 * entries of one directory to the visitor and queues the subdirectories to enter; Run takes them
 * from the front and opens each by its name under its parent's descriptor. Siblings share one
 * Parent, which keeps its descriptor while the budget allows and otherwise reopens it from the
 * root when first needed. The walk and its parents share one count of the descriptors kept.
 */
#include "platform/directory_walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <utility>

#include "platform/descriptor_budget.h"
#include "platform/errors.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/system_failure.h"

namespace nivalet::platform {
namespace {

std::string Shown(const std::string& shown_root, std::string_view relative) {
  return relative.empty() ? shown_root : JoinPath(shown_root, relative);
}

// A listing of its own for a directory the caller holds: a duplicate would
// share the caller's read position, and a second walk over the same
// descriptor would then list nothing.
Fd OpenListing(int fd, const std::string& shown) {
  Fd listing(openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.valid()) ThrowFileSystemError(errno, "Cannot open directory", shown);
  return listing;
}

// A listed directory whose subdirectories wait in the queue. They are
// queued together, so the parent is needed for one run of the queue and is
// released when its last subdirectory has been opened.
class Parent {
 public:
  Parent(Fd fd, std::size_t& open_count) : fd_(std::move(fd)), open_count_(open_count) {
    ++open_count_;
  }
  // Past the budget: only the identity is kept, to be checked on reopening.
  Parent(const struct stat& status, std::string relative_path, std::size_t& open_count)
      : device_(status.st_dev), inode_(status.st_ino), relative_path_(std::move(relative_path)),
        open_count_(open_count) {}
  // Tests the descriptor, not how the parent was made: one that was reopened has been counted too.
  ~Parent() {
    if (fd_.valid()) --open_count_;
  }
  Parent(const Parent&) = delete;
  Parent& operator=(const Parent&) = delete;

  int Descriptor(int root, const std::string& shown_root) {
    if (!fd_.valid()) Reopen(root, shown_root);
    return fd_.get();
  }

 private:
  // Descends from the root one component at a time: for "a/b" it opens "a", then "b" inside it. An
  // empty path skips the loop and leaves the duplicate of the root.
  void Reopen(int root, const std::string& shown_root) {
    Fd current = Duplicate(root, shown_root);
    std::size_t start = 0;
    while (start < relative_path_.size()) {
      std::size_t slash = relative_path_.find('/', start);
      if (slash == std::string::npos) slash = relative_path_.size();
      current = OpenDirectoryAt(current.get(), relative_path_.substr(start, slash - start),
                                Shown(shown_root, std::string_view(relative_path_).substr(0, slash)));
      start = slash + 1;
    }
    struct stat status {};
    if (fstat(current.get(), &status) != 0) {
      ThrowFileSystemError(errno, "Cannot inspect", Shown(shown_root, relative_path_));
    }
    // Another directory may stand at this path by now, and the queued names were listed in the old
    // one.
    if (status.st_dev != device_ || status.st_ino != inode_) {
      throw IoError(std::string(kDirectoryChangedMessage) + Shown(shown_root, relative_path_));
    }
    // Kept even when the budget is used up, so that the remaining siblings need no second descent.
    // Siblings are adjacent in the queue, so only one reopened parent is held at a time.
    fd_ = std::move(current);
    ++open_count_;
  }

  Fd fd_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::string relative_path_;
  std::size_t& open_count_;
};

struct Waiting {
  std::shared_ptr<Parent> parent;
  std::string relative_path;
  // Where the last component begins in relative_path: 2 for "a/b", so that substr gives "b", and 0
  // directly under the root.
  std::size_t name_start;
};

class Walk {
 public:
  Walk(int root, const std::string& shown_root, const std::function<bool(const WalkEntry&)>& visit,
       const WalkOptions& options)
      : root_(root), shown_root_(shown_root), visit_(visit),
        max_open_parents_(options.max_open_parents ? *options.max_open_parents : SpareDescriptors()) {}

  void Run() {
    List(OpenListing(root_, shown_root_), "");
    while (!queue_.empty()) {
      Waiting next = std::move(queue_.front());
      queue_.pop_front();
      const std::string shown = Shown(shown_root_, next.relative_path);
      Fd directory = OpenDirectoryAt(next.parent->Descriptor(root_, shown_root_),
                                     next.relative_path.substr(next.name_start), shown);
      // Let go before the listing, so that after the last sibling the parent's descriptor is
      // closed and its place in the budget is free for the parents that List adds.
      next.parent.reset();
      List(std::move(directory), std::move(next.relative_path));
    }
  }

 private:
  void List(Fd directory, std::string relative_directory) {
    DirectoryStream stream(std::move(directory), Shown(shown_root_, relative_directory));
    std::shared_ptr<Parent> self;
    std::string path = relative_directory;
    if (!path.empty()) path += '/';
    const std::size_t prefix = path.size();
    while (const std::optional<DirectoryEntry> entry = stream.Next()) {
      path.resize(prefix);
      path += entry->name;
      EntryType type = entry->type;
      if (type == EntryType::kUnknown) {
        type = ResolveEntryType(stream.fd(), entry->name, Shown(shown_root_, path));
      }
      const bool descend = visit_(WalkEntry{stream.fd(), entry->name, path, type});
      // The visitor's answer matters for directories only; a symbolic link is shown to it but
      // never entered.
      if (type != EntryType::kDirectory || !descend) continue;
      // Made at the first subdirectory to enter, so a directory without one takes no extra
      // descriptor.
      if (!self) self = KeepAsParent(stream, relative_directory);
      queue_.push_back(Waiting{self, path, prefix});
    }
  }

  std::shared_ptr<Parent> KeepAsParent(const DirectoryStream& stream,
                                       const std::string& relative_directory) {
    if (open_parents_ < max_open_parents_) {
      // The stream closes its own descriptor when List ends, while the queued subdirectories still
      // need one, hence the duplicate.
      return std::make_shared<Parent>(Duplicate(stream.fd(), stream.shown()), open_parents_);
    }
    struct stat status {};
    if (fstat(stream.fd(), &status) != 0) ThrowFileSystemError(errno, "Cannot inspect", stream.shown());
    return std::make_shared<Parent>(status, relative_directory, open_parents_);
  }

  const int root_;
  const std::string& shown_root_;
  const std::function<bool(const WalkEntry&)>& visit_;
  const std::size_t max_open_parents_;
  std::size_t open_parents_ = 0;
  std::deque<Waiting> queue_;  // declared last: its parents go before the count
};

}  // namespace

void WalkBreadthFirst(int root, const std::string& shown_root,
                      const std::function<bool(const WalkEntry&)>& visit, const WalkOptions& options) {
  Walk(root, shown_root, visit, options).Run();
}

}  // namespace nivalet::platform
