#include "installation/repair.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "installation/staging_directory.h"
#include "platform/aligned_buffer.h"
#include "platform/errors.h"
#include "platform/file_descriptor.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/sha256.h"
#include "platform/zip_reader.h"
#include "verification/manifest_authentication.h"
#include "verification/path_rules.h"
#include "verification/path_set.h"
#include "verification/tree_verification.h"

namespace nivalet::Package {
namespace {


// Bounded so that a release of any size unpacks in constant memory; large
// enough that the system-call cost per byte is negligible, and small enough
// that the inflated bytes are still in the processor's cache when write()
// copies them into the page cache (1 MiB made that copy several times
// slower).
constexpr std::size_t kCopyBufferBytes = 128 << 10;

constexpr std::uint32_t kUnixFileTypeMask = 0xF000;
constexpr std::uint32_t kUnixRegularFile = 0x8000;
constexpr std::uint32_t kUnixTypeNotRecorded = 0;


char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The archive's entries by relative path, letter case ignored. Every lookup
// after validation goes through it, so no name rule of the archive reader's
// own ever decides what an entry is.
class EntryMap {
 public:
  explicit EntryMap(const platform::ZipArchive& archive)
      : archive_(archive), entries_(archive.Entries().size()) {}

  // False when the map already holds the path, in any letter case.
  bool Add(std::string_view relative_path, const platform::ZipEntry& entry) {
    const auto place = entries_.Locate(relative_path);
    if (place.found) return false;
    entries_.Insert(place, relative_path, static_cast<std::int32_t>(entry.index));
    return true;
  }

  const platform::ZipEntry* Find(std::string_view relative_path) const {
    const auto place = entries_.Locate(relative_path);
    if (!place.found) return nullptr;
    return &archive_.Entries()[static_cast<std::size_t>(entries_.ValueAt(place))];
  }

  platform::ZipEntryStream Open(const platform::ZipEntry& entry) const { return archive_.OpenEntry(entry); }
  const platform::ZipArchive& archive() const { return archive_; }

 private:
  const platform::ZipArchive& archive_;
  // The views point into the archive's entry list, which lives as long; an
  // archive opened whole holds at most kMaxFiles + 2 entries.
  PathSet<> entries_;
};

// The whole decompressed content of a metadata entry (null when the archive
// has none), at most `limit` bytes.
std::vector<std::uint8_t> ReadMetadata(const platform::ZipArchive& archive, const platform::ZipEntry* entry,
                                       std::int32_t limit) {
  if (entry == nullptr || entry->declared_length > limit) {
    throw InvalidDataError(std::string(kArchiveMetadataMissingMessage));
  }
  platform::ZipEntryStream stream = archive.OpenEntry(*entry);
  const std::size_t bound = static_cast<std::size_t>(limit);
  // Room for one byte past the limit, so that a stream longer than its
  // declared length is caught without reading on to its end.
  std::vector<std::uint8_t> bytes(
      static_cast<std::size_t>(std::max<std::int64_t>(entry->declared_length, 0)) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (filled > bound) throw InvalidDataError(std::string(kArchiveMetadataTooLargeMessage));
      bytes.resize(std::min(bytes.size() * 2, bound + 1));
    }
    const std::size_t count = stream.Read(std::span(bytes).subspan(filled));
    if (count == 0) break;
    filled += count;
  }
  if (filled > bound) throw InvalidDataError(std::string(kArchiveMetadataTooLargeMessage));
  bytes.resize(filled);
  return bytes;
}

std::vector<std::uint8_t> ReadZip(const EntryMap& entries, std::string_view name, std::int32_t limit) {
  return ReadMetadata(entries.archive(), entries.Find(name), limit);
}

// The one folder that every entry with a last name part lies in, judged
// once every entry has been seen; the first such entry names it.
class TopFolder {
 public:
  void See(const platform::ZipEntry& entry) {
    if (entry.last_name_part.empty()) return;
    const std::string_view name = entry.full_name;
    const std::string_view folder = name.substr(0, name.find('/'));
    if (named_++ == 0) {
      prefix_ = std::string(folder) + "/";
    } else if (folder != std::string_view(prefix_).substr(0, prefix_.size() - 1)) {
      one_ = false;
    }
  }
  // One folder, holding at least a file and the two metadata files.
  bool Valid() const { return one_ && named_ >= 3; }
  // The folder and its '/'; empty while no entry has named it.
  const std::string& Prefix() const { return prefix_; }

 private:
  std::string prefix_;
  std::uint64_t named_ = 0;
  bool one_ = true;
};

// The message of the first entry check that the entry fails, empty when it
// passes them all: it lies below the top folder and is no directory entry,
// its path is safe and `distinct` takes it as new, and it is a regular file
// where the archive records a type.
template <typename Distinct>
std::string_view EntryFailure(const platform::ZipEntry& entry, std::string_view prefix, Distinct distinct) {
  const std::string_view name = entry.full_name;
  if (!name.starts_with(prefix) || name.ends_with('/')) return kUnexpectedArchiveEntryMessage;
  const std::string_view relative = name.substr(prefix.size());
  const std::uint32_t type = (entry.external_attributes >> 16) & kUnixFileTypeMask;
  if (!SafePath(relative) || !distinct(relative) ||
      (type != kUnixRegularFile && type != kUnixTypeNotRecorded)) {
    return kUnsafeArchiveEntryMessage;
  }
  return {};
}

// One top folder, and every entry a safe, distinct, regular file below it.
// Judged for the whole archive before its manifest is even read: a name that
// could climb out of the stage, collide with another on a case-folding file
// system or make a link or device is never the manifest's to excuse.
void ValidateEntries(const platform::ZipArchive& archive, EntryMap& entries) {
  TopFolder top;
  for (const platform::ZipEntry& entry : archive.Entries()) top.See(entry);
  if (!top.Valid()) throw InvalidDataError(std::string(kInvalidArchiveRootMessage));

  for (const platform::ZipEntry& entry : archive.Entries()) {
    const std::string_view failure = EntryFailure(entry, top.Prefix(), [&](std::string_view relative) {
      return entries.Add(relative, entry);
    });
    if (!failure.empty()) throw InvalidDataError(std::string(failure));
  }
}

// One listed file: streamed from the entry to a new file in the stage, given
// its exact mode, then proved against its record at once, so that a stage
// never holds a file that differs from the manifest for longer than it takes
// to find out.
void WriteListedFile(const EntryMap& entries, installation::StagingDirectory& stage,
                     const PackageFile& file, std::span<std::uint8_t> buffer) {
  const platform::ZipEntry* entry = entries.Find(file.Path());
  if (entry == nullptr || entry->declared_length != file.Bytes()) {
    throw InvalidDataError(std::string(kArchiveFileMissingMessage).append(file.Path()));
  }
  const platform::Fd holder = stage.CreateParentDirectories(file.Path());
  {
    // Declared in this order so that the file is closed before the stream.
    platform::ZipEntryStream stream = entries.Open(*entry);
    installation::StagedFile target = stage.CreateFile(holder, file.Path());
    for (std::size_t count; (count = stream.Read(buffer)) != 0;) {
      target.Write(buffer.first(count));
    }
    target.Finish(installation::ListedFileMode(file.Executable()));
  }
  // Through the directory that the file was made in: the stage's path text
  // may by now lead to another tree.
  VerifyFile(holder.get(), std::string(platform::LastComponent(file.Path())), file, buffer,
             platform::JoinPath(stage.path(), file.Path()));
}

// ---- Archives with more entries than any release ------------------------------

// A set of keyed 64-bit hashes of relative paths (letter case folded), in a
// table of fixed size. The key is random for every run, so no archive can
// be made to collide; a false match has a chance of about n^2 / 2^65 and
// could only turn one refusal into another.
class PathHashes {
 public:
  static constexpr std::size_t kSlots = std::size_t{1} << 21;
  static constexpr std::size_t kCapacity = kSlots / 2;

  PathHashes() : key_(std::stoull(platform::RandomHex128().substr(0, 16), nullptr, 16)), slots_(kSlots) {}

  std::uint64_t Hash(std::string_view path) const {
    std::uint64_t hash = key_ ^ 14695981039346656037ull;
    for (const char c : path) {
      hash ^= static_cast<unsigned char>(AsciiLower(c));
      hash *= 1099511628211ull;
    }
    // splitmix64's finaliser, so that every bit depends on every byte.
    hash ^= key_;
    hash = (hash ^ (hash >> 30)) * 0xbf58476d1ce4e5b9ull;
    hash = (hash ^ (hash >> 27)) * 0x94d049bb133111ebull;
    hash ^= hash >> 31;
    return hash == 0 ? 1 : hash;
  }

  // False when the hash is held already.
  bool Add(std::uint64_t hash) {
    if (held_ == kCapacity) throw std::bad_alloc();
    for (std::size_t slot = hash & (kSlots - 1);; slot = (slot + 1) & (kSlots - 1)) {
      if (slots_[slot] == hash) return false;
      if (slots_[slot] == 0) {
        slots_[slot] = hash;
        ++held_;
        return true;
      }
    }
  }

  void Clear() {
    std::fill(slots_.begin(), slots_.end(), 0);
    held_ = 0;
  }

 private:
  std::uint64_t key_;
  std::vector<std::uint64_t> slots_;
  std::size_t held_ = 0;
};

// Where a metadata entry lies among the windows.
struct WindowedEntry {
  std::uint64_t window = 0;
  std::size_t index = 0;
};

// Visits the entries window by window, each with its window and its
// position among all entries, until `visit` returns false.
template <typename Visit>
void ForEachWindowedEntry(platform::ZipWindows& windows, Visit visit) {
  std::uint64_t position = 0;
  for (std::uint64_t w = 0; w < windows.window_count(); ++w) {
    const platform::ZipArchive window = windows.OpenWindow(w);
    for (const platform::ZipEntry& entry : window.Entries()) {
      if (!visit(w, entry, position++)) return;
    }
  }
}

// What the first pass over the windows found.
struct WindowedScan {
  TopFolder top;
  std::optional<std::string> unnamed_first;  // the first entry, when it has no last name part
  std::string_view failure;                   // the first failure of the entry checks
  std::uint64_t unexpected_at = 0;            // its position when it is outside the prefix
  std::optional<WindowedEntry> bundle_manifest, manifest, signature, bundle_signature;
};

// The top folder over every entry, and the entry checks up to their first
// failure, with the paths whose hash falls in part 0 of `parts` as the
// distinct ones.
WindowedScan ScanWindows(platform::ZipWindows& windows, std::uint64_t parts, PathHashes& hashes) {
  WindowedScan scan;
  scan.unexpected_at = windows.entry_count();
  ForEachWindowedEntry(windows, [&](std::uint64_t w, const platform::ZipEntry& entry, std::uint64_t here) {
    scan.top.See(entry);
    if (entry.last_name_part.empty() && here == 0) scan.unnamed_first = entry.full_name;
    if (!scan.failure.empty() || scan.unnamed_first) return true;
    scan.failure = EntryFailure(entry, scan.top.Prefix(), [&](std::string_view relative) {
      const std::uint64_t hash = hashes.Hash(relative);
      return hash % parts != 0 || hashes.Add(hash);
    });
    if (scan.failure == kUnexpectedArchiveEntryMessage) scan.unexpected_at = here;
    if (!scan.failure.empty()) return true;
    const std::string_view relative = std::string_view(entry.full_name).substr(scan.top.Prefix().size());
    const auto same = FoldedText::Equal;
    const WindowedEntry found{w, entry.index};
    if (same(relative, kBundleManifestName)) scan.bundle_manifest = found;
    if (same(relative, kManifestName)) scan.manifest = found;
    if (same(relative, kSignatureName)) scan.signature = found;
    if (same(relative, kBundleSignatureName)) scan.bundle_signature = found;
    return true;
  });
  return scan;
}

// One more pass for each part of the hash range after the first, among the
// entries before `unexpected_at`: a second path there fails the checks.
void CheckLaterParts(platform::ZipWindows& windows, std::uint64_t parts, PathHashes& hashes,
                     std::string_view prefix, std::uint64_t unexpected_at) {
  for (std::uint64_t part = 1; part < parts; ++part) {
    hashes.Clear();
    ForEachWindowedEntry(windows, [&](std::uint64_t, const platform::ZipEntry& entry, std::uint64_t here) {
      if (here == unexpected_at) return false;
      const std::uint64_t hash = hashes.Hash(std::string_view(entry.full_name).substr(prefix.size()));
      if (hash % parts == part && !hashes.Add(hash)) {
        throw InvalidDataError(std::string(kUnsafeArchiveEntryMessage));
      }
      return true;
    });
  }
}

// Layout, metadata, authentication, placement, count: no path has two
// entries, so each name has at most one.
[[noreturn]] void RefuseWindowedMetadata(platform::ZipWindows& windows, const WindowedScan& scan) {
  const bool bundle = scan.bundle_manifest.has_value();
  const auto read = [&](const std::optional<WindowedEntry>& where, std::int32_t limit) {
    if (!where) throw InvalidDataError(std::string(kArchiveMetadataMissingMessage));
    const platform::ZipArchive window = windows.OpenWindow(where->window);
    return ReadMetadata(window, &window.Entries()[where->index], limit);
  };
  const std::vector<std::uint8_t> manifest_bytes =
      read(bundle ? scan.bundle_manifest : scan.manifest, kManifestBound);
  const std::vector<std::uint8_t> signature_bytes =
      read(bundle ? scan.bundle_signature : scan.signature, kSignatureBound);
  const PackageManifest authentic = Authenticate(manifest_bytes, signature_bytes);
  if (authentic.MacTeam().has_value() != bundle) throw InvalidDataError(std::string(kInvalidPlacementMessage));
  throw InvalidDataError(std::string(kArchiveDiffersMessage));
}

// Repair's checks up to the entry count, for an archive with more entries
// than any manifest lists, window by window: the same checks in the same
// order with the same messages, in the memory of one window and a fixed
// table. Such an archive always fails, at the latest at the count.
[[noreturn]] void RefuseWindowed(platform::ZipWindows& windows) {
  // One pass gathers what the top-folder check needs and runs the entry
  // checks up to their first failure, whose message counts only once the
  // top folder has been checked over every entry; libzip reads every record
  // before any verdict, as opening the whole archive would. The prefix comes
  // from the first entry; when that entry has no last name part it ends in
  // a separator, so it fails the entry checks whatever the prefix (a '/' at
  // the end, or a '\' or ':' that SafePath refuses), and its message waits
  // for the prefix.
  //
  // The table holds the paths whose hash falls in one part of the hash
  // range. With more paths than it holds, later passes look for a second
  // path in each other part, among the entries before the first one outside
  // the prefix; every other failure of the entry checks reads "Unsafe
  // archive entry" as a second path does, so an earlier second path would
  // not change it.
  const std::uint64_t count = windows.entry_count();
  const std::uint64_t parts =
      count <= PathHashes::kCapacity ? 1 : (count + PathHashes::kCapacity / 2 - 1) / (PathHashes::kCapacity / 2);
  PathHashes hashes;
  const WindowedScan scan = ScanWindows(windows, parts, hashes);
  if (!scan.top.Valid()) throw InvalidDataError(std::string(kInvalidArchiveRootMessage));
  const std::string& prefix = scan.top.Prefix();
  if (scan.unnamed_first) {
    const std::string_view name = *scan.unnamed_first;
    throw InvalidDataError(std::string(!name.starts_with(prefix) || name.ends_with('/')
                                           ? kUnexpectedArchiveEntryMessage
                                           : kUnsafeArchiveEntryMessage));
  }
  if (scan.failure == kUnsafeArchiveEntryMessage) throw InvalidDataError(std::string(scan.failure));
  CheckLaterParts(windows, parts, hashes, prefix, scan.unexpected_at);
  if (!scan.failure.empty()) throw InvalidDataError(std::string(scan.failure));
  RefuseWindowedMetadata(windows, scan);
}

}  // namespace

VerifiedManifest Repair(const std::string& archive_path, const std::string& destination) {
  const installation::NewDestination place =
      installation::CheckNewDestination(destination, kRepairDestinationExistsMessage);

  // An authentic manifest lists at most kMaxFiles files, so an
  // archive with more entries than that plus the two metadata files can
  // never pass the count check. Opened whole, its central directory and the
  // entry map would cost memory in proportion to a count that nothing
  // bounds; it is read window by window instead, to the failure that the
  // checks give it. One whose end records cannot be read plainly (several
  // candidates, several disks, a directory beyond them) is refused with the
  // count's message without being read.
  std::optional<platform::ZipArchive> opened =
      platform::ZipArchive::OpenAtMost(archive_path, kMaxFiles + 2);
  if (!opened) {
    std::optional<platform::ZipWindows> windows = platform::ZipWindows::Open(archive_path);
    if (windows && windows->entry_count() > kMaxFiles + 2) RefuseWindowed(*windows);
    throw InvalidDataError(std::string(kArchiveDiffersMessage));
  }
  const platform::ZipArchive archive = std::move(*opened);
  EntryMap entries(archive);
  ValidateEntries(archive, entries);

  const bool bundle = entries.Find(kBundleManifestName) != nullptr;
  const std::string_view manifest_name = bundle ? kBundleManifestName : kManifestName;
  const std::string_view signature_name = bundle ? kBundleSignatureName : kSignatureName;
  const std::vector<std::uint8_t> manifest_bytes = ReadZip(entries, manifest_name, kManifestBound);
  const std::vector<std::uint8_t> signature_bytes = ReadZip(entries, signature_name, kSignatureBound);

  const PackageManifest manifest = Authenticate(manifest_bytes, signature_bytes);
  if (manifest.MacTeam().has_value() != bundle) throw InvalidDataError(std::string(kInvalidPlacementMessage));
  if (archive.Entries().size() != manifest.Files().size() + 2) {
    throw InvalidDataError(std::string(kArchiveDiffersMessage));
  }

  // Opened for writing only now, where the staging directory is created, so
  // that a failure to open it counts as a failure to create that directory;
  // through the held descriptor, so it is the directory that was checked.
  const std::string& parent = place.parent.path;
  const platform::Fd parent_for_stage = platform::OpenDirectoryAt(place.parent.descriptor.get(), ".", parent);
  std::optional<VerifiedManifest> verified;
  installation::WithStaging(
      parent_for_stage.get(), parent, kRepairStageKind, [&](installation::StagingDirectory& stage) {
        const platform::AlignedBuffer buffer(kCopyBufferBytes);
        for (const PackageFile& file : manifest.Files()) {
          WriteListedFile(entries, stage, file, buffer.span());
        }
        stage.WriteFile(manifest_name, manifest_bytes);
        stage.WriteFile(signature_name, signature_bytes);
        verified.emplace(VerifyDirectory(stage.fd(), stage.path()));
        stage.Publish(place.name);
      });
  return std::move(*verified);
}

}  // namespace nivalet::Package
