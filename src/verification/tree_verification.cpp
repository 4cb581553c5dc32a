#include "verification/tree_verification.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/aligned_buffer.h"
#include "platform/directory_walk.h"
#include "platform/errors.h"
#include "platform/file_descriptor.h"
#include "platform/path_text.h"
#include "platform/sha256.h"
#include "platform/signals.h"
#include "platform/system_failure.h"
#include "verification/manifest_authentication.h"
#include "verification/path_rules.h"
#include "verification/path_set.h"

namespace nivalet::Package {

namespace {

constexpr std::string_view kDirectoryMustBeRealMessage = "Directory must be real";
constexpr std::string_view kLinkedMetadataMessage = "Linked metadata";
constexpr std::string_view kMetadataTooLargeMessage = "Metadata too large";
constexpr std::string_view kUnsafeInstalledPathMessage = "Unsafe installed path: ";
constexpr std::string_view kUnexpectedFileMessage = "Unexpected installed file: ";
constexpr std::string_view kFileMissingMessage = "Installed file missing";
constexpr std::string_view kSizeDiffersMessage = "Installed file size differs: ";
constexpr std::string_view kFileChangedMessage = "Installed file changed: ";
constexpr std::string_view kExecutableMissingMessage = "Executable permission missing: ";

// Platform wording, for failures that the kernel does not name itself.
constexpr std::string_view kNegativeBoundMessage = "The metadata bound is negative";
constexpr std::string_view kNotAFileMessage = "Not a file: ";
constexpr std::string_view kNotRegularMessage = "Not a regular file: ";

constexpr mode_t kExecuteBits = 0111;
// Large enough that the cost of a read call vanishes beside hashing what it
// brought in; one buffer serves a whole walk.
constexpr std::size_t kReadBufferBytes = std::size_t{1} << 20;

// O_NONBLOCK: opening a FIFO that slipped in after the listing must not wait
// for a writer. O_NOCTTY: a terminal must never become ours by being opened.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

[[noreturn]] void Refuse(std::string_view message, std::string_view path = {}) {
  std::string text(message);
  text += path;
  throw InvalidDataError(text);
}

// A path for failure messages, put together only when one is raised.
struct Shown {
  std::string_view base;
  std::string_view relative;
  std::string Text() const {
    return relative.empty() ? std::string(base) : platform::JoinPath(base, relative);
  }
};

// After an O_NOFOLLOW open failed with ELOOP: whether the last component is
// a link (rather than a loop among the parents).
bool IsLink(int directory, const char* path) {
  struct stat status {};
  return fstatat(directory, path, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
}

std::vector<std::uint8_t> ReadBoundedAt(int directory, const char* path, std::int32_t bound,
                                        const Shown& shown) {
  if (bound < 0) throw ArgumentError(std::string(kNegativeBoundMessage));
  // The link test is the open itself, so nothing can be swapped in between.
  const platform::Fd file(openat(directory, path, kReadFlags));
  if (!file.valid()) {
    const int error = errno;
    if (error == ELOOP && IsLink(directory, path)) Refuse(kLinkedMetadataMessage);
    platform::ThrowFileSystemError(error, "Cannot open", shown.Text());
  }
  struct stat status {};
  if (fstat(file.get(), &status) != 0) platform::ThrowFileSystemError(errno, "Cannot inspect", shown.Text());
  if (S_ISDIR(status.st_mode)) platform::ThrowFileSystemError(EISDIR, "Cannot read", shown.Text());
  if (!S_ISREG(status.st_mode)) throw IoError(std::string(kNotRegularMessage) + shown.Text());
  if (status.st_size > bound) Refuse(kMetadataTooLargeMessage);

  const std::size_t limit = static_cast<std::size_t>(bound) + 1;
  std::vector<std::uint8_t> bytes(std::min(static_cast<std::size_t>(status.st_size) + 1, limit));
  std::size_t total = 0;
  for (;;) {
    if (total == bytes.size()) {
      if (total == limit) break;
      bytes.resize(std::min(std::max(total * 2, std::size_t{4096}), limit));
    }
    const std::span<std::uint8_t> room = std::span(bytes).subspan(total);
    const ssize_t count = platform::ReadUpTo(file.get(), room);
    if (count < 0) platform::ThrowFileSystemError(errno, "Cannot read", shown.Text());
    total += static_cast<std::size_t>(count);
    if (static_cast<std::size_t>(count) < room.size()) break;  // the end of the file
  }
  // One byte past the bound means the file grew after it was measured.
  if (total > static_cast<std::size_t>(bound)) Refuse(kMetadataTooLargeMessage);
  bytes.resize(total);
  return bytes;
}

// The one check of an installed file, shared by the walk and the path form:
// open once, measure and read the permission bits from that descriptor,
// hash through it. Reads at most one byte past the signed length, so a file
// that keeps growing cannot hold the verification up. `hash` is the caller's,
// reused from file to file.
void VerifyOpenedFile(int directory, const char* name, const PackageFile& file,
                      std::span<std::uint8_t> buffer, platform::Sha256& hash, const Shown& shown) {
  const platform::Fd fd(openat(directory, name, kReadFlags));
  if (!fd.valid()) {
    const int error = errno;
    if (error == ELOOP && IsLink(directory, name)) Refuse(kSizeDiffersMessage, file.Path());
    // The length is judged before the content: a file that may not be read
    // but has the wrong length is refused for its length.
    struct stat status {};
    if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
        status.st_size != file.Bytes()) {
      Refuse(kSizeDiffersMessage, file.Path());
    }
    platform::ThrowFileSystemError(error, "Cannot open", shown.Text());
  }
  struct stat status {};
  if (fstat(fd.get(), &status) != 0) platform::ThrowFileSystemError(errno, "Cannot inspect", shown.Text());
  if (S_ISDIR(status.st_mode)) throw FileMissingError(std::string(kNotAFileMessage) + shown.Text());
  // A pipe, socket or device is no file of the signed size; it is never read.
  if (!S_ISREG(status.st_mode) || status.st_size != file.Bytes()) {
    Refuse(kSizeDiffersMessage, file.Path());
  }

  const auto signed_bytes = static_cast<std::uint64_t>(file.Bytes());
  if (signed_bytes > buffer.size()) posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  hash.Restart();
  std::uint64_t total = 0;
  for (;;) {
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), signed_bytes + 1 - total));
    const ssize_t count = platform::ReadUpTo(fd.get(), buffer.first(wanted));
    if (count < 0) platform::ThrowFileSystemError(errno, "Cannot read", shown.Text());
    if (count == 0) break;
    total += static_cast<std::uint64_t>(count);
    if (total > signed_bytes) Refuse(kFileChangedMessage, file.Path());
    hash.Update(buffer.first(static_cast<std::size_t>(count)));
    platform::ThrowIfInterrupted();
    if (static_cast<std::size_t>(count) < wanted) break;  // the end of the file
  }
  if (hash.Finish() != file.Sha256()) Refuse(kFileChangedMessage, file.Path());
  if (file.Executable() && (status.st_mode & kExecuteBits) == 0) {
    Refuse(kExecutableMissingMessage, file.Path());
  }
}

// The single-file check: looked at before opening, so that a device node is
// never opened.
void VerifyFileAt(int directory, const char* name, const PackageFile& file,
                  std::span<std::uint8_t> buffer, const Shown& shown) {
  struct stat status {};
  if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    platform::ThrowFileSystemError(errno, "Cannot inspect", shown.Text());
  }
  if (S_ISDIR(status.st_mode)) throw FileMissingError(std::string(kNotAFileMessage) + shown.Text());
  if (!S_ISREG(status.st_mode)) Refuse(kSizeDiffersMessage, file.Path());
  platform::Sha256 hash;
  VerifyOpenedFile(directory, name, file, buffer, hash, shown);
}

struct Layout {
  bool bundle;
  std::string_view manifest;
  std::string_view signature;
};

// Anything but a directory at the bundle's manifest path selects the bundle
// layout: a link counts by its target, and one that leads nowhere (or into a
// loop) counts as present.
Layout ChooseLayout(int root) {
  const std::string path(kBundleManifestName);
  struct stat status {};
  const bool bundle = fstatat(root, path.c_str(), &status, 0) == 0
                          ? !S_ISDIR(status.st_mode)
                          : fstatat(root, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
  if (bundle) return {true, kBundleManifestName, kBundleSignatureName};
  return {false, kManifestName, kSignatureName};
}

// The listed files by path, exact comparison, each found at most once (a
// listing that shows an entry twice must not make up for a missing one).
//
// The walk asks for the files of one directory after another, and a
// manifest usually lists a directory's files together, so the table is
// laid out by directory: the files of one parent path share a small table
// of their own, and the directories are found by the hash of their path.
// Directories whose paths hash alike share one table; only the comparison
// of the whole path with the record's decides. When the walk turns to
// another directory, that directory's table, its records and their paths'
// text are fetched ahead, so that the lookups that follow mostly find them
// in the cache rather than each missing it three times over.
//
// A slot is one 64-bit word: the record's index plus one in the low bits,
// above it where the path's text starts in the kept manifest bytes, and at
// the top bits of the name's hash; a probe reads another path's record only
// when those bits match as well, about once in eight million. As the slot
// says where both lie, what the cache no longer holds of the record and of
// the path's text loads side by side, not one after the other.
class ListedFiles {
 public:
  ListedFiles(const std::vector<PackageFile>& files, std::span<const std::uint8_t> kept_manifest)
      : files_(files),
        kept_(reinterpret_cast<const char*>(kept_manifest.data())),
        kept_size_(kept_manifest.size()),
        groups_(16),
        found_(files.size(), false) {
    // How many files each directory holds, and where its records lie.
    // Files of one directory tend to stand together: a file whose parent
    // is the previous file's keeps its group without a lookup.
    Group* group = nullptr;
    std::string_view parent;
    for (std::size_t index = 0; index < files.size(); ++index) {
      if (group == nullptr || ParentOf(files[index].Path()) != parent) {
        parent = ParentOf(files[index].Path());
        const std::uint64_t hash = HashOf(parent);
        group = FindGroup(hash);
        if (group == nullptr) {
          group = &AddGroup(hash);
          group->first = static_cast<std::uint32_t>(index);
        }
      }
      group->last = static_cast<std::uint32_t>(index);
      ++group->count;
      largest_bytes_ = std::max(largest_bytes_, files[index].Bytes());
    }
    // Each directory's table, at most four fifths full, one after another.
    std::size_t total = 0;
    for (Group& entry : groups_) {
      if (entry.count == 0) continue;
      const std::size_t size = std::bit_ceil(std::size_t{entry.count} + entry.count / 4 + 1);
      entry.begin = static_cast<std::uint32_t>(total);
      entry.mask = static_cast<std::uint32_t>(size - 1);
      total += size;
    }
    slots_.assign(total, 0);
    group = nullptr;
    for (std::size_t index = 0; index < files.size(); ++index) {
      const std::string_view path = files[index].Path();
      if (group == nullptr || ParentOf(path) != parent) {
        parent = ParentOf(path);
        group = FindGroup(HashOf(parent));
      }
      const std::uint64_t hash = HashOf(NameOf(path));
      std::uint64_t* table = slots_.data() + group->begin;
      std::size_t slot = hash & group->mask;
      while (table[slot] != 0) slot = (slot + 1) & group->mask;
      table[slot] = TagOf(hash) | OffsetOf(path) << kIndexBits | static_cast<std::uint64_t>(index + 1);
    }
  }

  // The index of the listed file at `path`, or none.
  std::optional<std::size_t> Find(std::string_view path) {
    const std::string_view parent = ParentOf(path);
    if (!current_known_ || parent != current_parent_) Enter(parent);
    if (current_ == nullptr) return std::nullopt;
    const std::uint64_t hash = HashOf(NameOf(path));
    const std::uint64_t tag = TagOf(hash);
    const std::uint64_t* table = slots_.data() + current_->begin;
    const std::size_t mask = current_->mask;
    for (std::size_t slot = hash & mask; table[slot] != 0; slot = (slot + 1) & mask) {
      const std::uint64_t entry = table[slot];
      if ((entry & kTagMask) != tag) continue;
      const std::size_t offset = entry >> kIndexBits & kOffsetMask;
      if (offset != kNoOffset) __builtin_prefetch(kept_ + offset);
      const std::size_t index = (entry & kIndexMask) - 1;
      // The record's own path decides; the slot only told where to look early.
      if (files_[index].Path() == path) return index;
    }
    return std::nullopt;
  }

  // The signed length of the longest listed file.
  std::int64_t LargestBytes() const { return largest_bytes_; }

  void MarkFound(std::size_t index) {
    if (!found_[index]) ++found_count_;
    found_[index] = true;
  }

  bool AllFound() const { return found_count_ == files_.size(); }

 private:
  // An authentic manifest lists at most kMaxFiles files, so an index plus
  // one fits these bits; a manifest is at most kManifestBound bytes, so an
  // offset into it fits the next ones, all ones standing for a path that is
  // not in the kept bytes (decoded from escapes).
  static constexpr int kIndexBits = 17;
  static constexpr int kOffsetBits = 24;
  static_assert(kMaxFiles < (std::uint64_t{1} << kIndexBits));
  static_assert(static_cast<std::uint64_t>(kManifestBound) <= (std::uint64_t{1} << kOffsetBits));
  static constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kIndexBits) - 1;
  static constexpr std::uint64_t kOffsetMask = (std::uint64_t{1} << kOffsetBits) - 1;
  static constexpr std::uint64_t kNoOffset = kOffsetMask;
  static constexpr std::uint64_t kTagMask = ~std::uint64_t{0} << (kIndexBits + kOffsetBits);
  // How much is fetched ahead for one directory: beyond this, a directory
  // whose files lie far apart in the manifest is left to the cache.
  static constexpr std::size_t kAheadLines = 512;
  static constexpr std::size_t kLine = 64;

  // The files of one directory (or of several whose paths hash alike).
  struct Group {
    std::uint64_t hash = 0;
    std::uint32_t count = 0;  // 0: an empty entry of the directory table
    std::uint32_t begin = 0;
    std::uint32_t mask = 0;
    std::uint32_t first = 0;  // the lowest and highest index of its records
    std::uint32_t last = 0;
  };

  static std::uint64_t HashOf(std::string_view text) { return ExactText::Hash(text); }
  // The hash's top bits; the slot's position is taken from its bottom ones.
  static std::uint64_t TagOf(std::uint64_t hash) { return hash & kTagMask; }
  static std::string_view ParentOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  }
  static std::string_view NameOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
  }

  Group* FindGroup(std::uint64_t hash) {
    const std::size_t mask = groups_.size() - 1;
    for (std::size_t i = hash & mask; groups_[i].count != 0; i = (i + 1) & mask) {
      if (groups_[i].hash == hash) return &groups_[i];
    }
    return nullptr;
  }

  Group& AddGroup(std::uint64_t hash) {
    if ((group_count_ + 1) * 5 > groups_.size() * 4) {
      std::vector<Group> old(groups_.size() * 2);
      old.swap(groups_);
      for (const Group& group : old) {
        if (group.count != 0) *Slot(group.hash) = group;
      }
    }
    Group* group = Slot(hash);
    group->hash = hash;
    ++group_count_;
    return *group;
  }

  // The empty entry where a group of this hash goes.
  Group* Slot(std::uint64_t hash) {
    const std::size_t mask = groups_.size() - 1;
    std::size_t i = hash & mask;
    while (groups_[i].count != 0) i = (i + 1) & mask;
    return &groups_[i];
  }

  void Enter(std::string_view parent) {
    current_parent_.assign(parent);
    current_known_ = true;
    current_ = FindGroup(HashOf(parent));
    if (current_ == nullptr) return;
    FetchAhead(slots_.data() + current_->begin, (std::size_t{current_->mask} + 1) * sizeof(std::uint64_t));
    // Records [first, last] hold this directory's, when not too many others
    // stand between them; so do their paths in the manifest's text.
    const std::size_t span = std::size_t{current_->last} - current_->first + 1;
    if (span > 2 * std::size_t{current_->count}) return;
    const PackageFile* first = &files_[current_->first];
    FetchAhead(first, span * sizeof(PackageFile));
    const char* text_begin = first->Path().data();
    const std::string_view last_path = files_[current_->last].Path();
    const char* text_end = last_path.data() + last_path.size();
    if (OffsetOf(first->Path()) != kNoOffset && OffsetOf(last_path) != kNoOffset && text_begin < text_end) {
      FetchAhead(text_begin, static_cast<std::size_t>(text_end - text_begin));
    }
  }

  static void FetchAhead(const void* start, std::size_t bytes) {
    const auto* at = static_cast<const char*>(start);
    for (std::size_t done = 0; done < std::min(bytes, kAheadLines * kLine); done += kLine) {
      __builtin_prefetch(at + done);
    }
  }

  std::uint64_t OffsetOf(std::string_view path) const {
    const std::less_equal<const char*> not_after;
    if (kept_ == nullptr || !not_after(kept_, path.data()) ||
        !not_after(path.data() + path.size(), kept_ + kept_size_)) {
      return kNoOffset;
    }
    const auto offset = static_cast<std::uint64_t>(path.data() - kept_);
    return offset < kNoOffset ? offset : kNoOffset;
  }

  const std::vector<PackageFile>& files_;
  const char* kept_;
  std::size_t kept_size_;
  std::vector<Group> groups_;
  std::size_t group_count_ = 0;
  std::vector<std::uint64_t> slots_;
  std::vector<bool> found_;
  std::size_t found_count_ = 0;
  std::int64_t largest_bytes_ = 0;
  // The directory whose files the walk is visiting.
  std::string current_parent_;
  bool current_known_ = false;
  const Group* current_ = nullptr;
};

}  // namespace

std::vector<std::uint8_t> ReadBounded(const std::string& path, std::int32_t bound) {
  const std::string absolute = platform::AbsoluteNormalized(path);
  return ReadBoundedAt(AT_FDCWD, absolute.c_str(), bound, Shown{path, {}});
}

RealDirectory OpenRealDirectory(const std::string& path) {
  if (path.empty()) Refuse(kDirectoryMustBeRealMessage);
  std::string absolute = platform::AbsoluteNormalized(path);
  // O_DIRECTORY with O_NOFOLLOW answers both questions at once: neither a
  // link at the last component nor anything but a directory opens.
  platform::Fd descriptor(open(absolute.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!descriptor.valid()) {
    const int error = errno;
    // A failure of this process itself (no descriptor left) is no answer
    // about the path.
    struct stat status {};
    if (lstat(absolute.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      Refuse(kDirectoryMustBeRealMessage);
    }
    platform::ThrowFileSystemError(error, "Cannot open directory", absolute);
  }
  return RealDirectory{std::move(absolute), std::move(descriptor)};
}

RealDirectory OpenRealDirectoryAsSpelled(const std::string& path) {
  RealDirectory directory = OpenRealDirectory(path);
  // The kernel resolves a ".." after a symbolic link from the link's target,
  // the text from the link's own directory: a caller that goes on with its
  // spelling would use a directory that was never checked.
  struct stat held {};
  if (fstat(directory.descriptor.get(), &held) != 0) {
    platform::ThrowFileSystemError(errno, "Cannot inspect", directory.path);
  }
  struct stat spelled {};
  if (stat(path.c_str(), &spelled) != 0 || spelled.st_dev != held.st_dev ||
      spelled.st_ino != held.st_ino) {
    Refuse(kDirectoryMustBeRealMessage);
  }
  return directory;
}

void EnsureRealDirectory(const std::string& path) { OpenRealDirectory(path); }

void VerifyFile(const std::string& path, const PackageFile& file, std::span<std::uint8_t> buffer) {
  const std::string absolute = platform::AbsoluteNormalized(path);
  VerifyFileAt(AT_FDCWD, absolute.c_str(), file, buffer, Shown{path, {}});
}

void VerifyFile(int directory, const std::string& name, const PackageFile& file,
                std::span<std::uint8_t> buffer, std::string_view shown) {
  VerifyFileAt(directory, name.c_str(), file, buffer, Shown{shown, {}});
}

void VerifyFile(const std::string& path, const PackageFile& file) {
  const platform::AlignedBuffer buffer(static_cast<std::size_t>(
      std::clamp<std::int64_t>(file.Bytes() + 1, 1, static_cast<std::int64_t>(kReadBufferBytes))));
  VerifyFile(path, file, buffer.span());
}

VerifiedManifest VerifyDirectory(const std::string& directory) {
  return VerifyDirectory(OpenRealDirectory(directory));
}

VerifiedManifest VerifyDirectory(const RealDirectory& directory) {
  return VerifyDirectory(directory.descriptor.get(), directory.path);
}

VerifiedManifest VerifyDirectory(int directory, const std::string& shown) {
  const std::string& root_path = shown;
  const platform::Fd root(openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    const int error = errno;
    // Removed since it was checked: the same answer as the check would give.
    if (error == ENOENT) Refuse(kDirectoryMustBeRealMessage);
    platform::ThrowFileSystemError(error, "Cannot open directory", root_path);
  }

  const Layout layout = ChooseLayout(root.get());
  auto manifest_bytes = std::make_shared<const std::vector<std::uint8_t>>(
      ReadBoundedAt(root.get(), std::string(layout.manifest).c_str(), kManifestBound,
                    Shown{root_path, layout.manifest}));
  const std::vector<std::uint8_t> signature_bytes =
      ReadBoundedAt(root.get(), std::string(layout.signature).c_str(), kSignatureBound,
                    Shown{root_path, layout.signature});
  PackageManifest manifest = Authenticate(manifest_bytes, signature_bytes);
  if (layout.bundle != manifest.MacTeam().has_value()) Refuse(kInvalidPlacementMessage);

  ListedFiles listed(manifest.Files(), *manifest_bytes);
  // No larger than the longest file needs (its length and the one byte that
  // would show it grew): a tree of small files keeps no megabyte it never
  // fills.
  const platform::AlignedBuffer buffer(static_cast<std::size_t>(std::min<std::int64_t>(
      listed.LargestBytes() + 1, static_cast<std::int64_t>(kReadBufferBytes))));
  platform::Sha256 hash;
  platform::WalkBreadthFirst(root.get(), root_path, [&](const platform::WalkEntry& entry) {
    const std::string_view relative = entry.relative_path;
    // The walk reaches an entry only through directories whose own names
    // passed this check, and a name holds no '/': the path is safe exactly
    // when its last component is.
    if (entry.type == platform::EntryType::kSymbolicLink || !SafePath(entry.name)) {
      Refuse(kUnsafeInstalledPathMessage, relative);
    }
    if (entry.type == platform::EntryType::kDirectory) return true;
    if (relative == layout.manifest || relative == layout.signature) return false;
    if (layout.bundle && MacLauncherSeal::Owns(relative)) return false;
    const std::optional<std::size_t> index = listed.Find(relative);
    if (!index) Refuse(kUnexpectedFileMessage, relative);
    const PackageFile& file = manifest.Files()[*index];
    // Only a regular file is opened; anything else at a listed path is
    // refused without being touched.
    if (entry.type != platform::EntryType::kRegularFile) Refuse(kSizeDiffersMessage, file.Path());
    VerifyOpenedFile(entry.directory, entry.name, file, buffer.span(), hash, Shown{root_path, relative});
    listed.MarkFound(*index);
    return false;
  });
  if (!listed.AllFound()) Refuse(kFileMissingMessage);
  if (manifest.MacTeam()) MacLauncherSeal::Verify(root_path, *manifest.MacTeam());
  return VerifiedManifest{std::move(manifest), std::move(manifest_bytes)};
}

}  // namespace nivalet::Package

namespace nivalet::MacLauncherSeal {

namespace {
constexpr std::string_view kMacBundleMessage = "A Mac bundle requires macOS signature validation";
}  // namespace

bool Owns(std::string_view relative_path) {
  return relative_path == "Contents/MacOS/Nivalet" ||
         relative_path == "Contents/_CodeSignature/CodeResources" ||
         relative_path == "Contents/CodeResources";
}

void Verify(const std::string&, const std::string&) {
  throw InvalidDataError(std::string(kMacBundleMessage));
}

}  // namespace nivalet::MacLauncherSeal
