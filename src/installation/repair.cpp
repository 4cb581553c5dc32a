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

constexpr mode_t kExecutableMode = 0755;
constexpr mode_t kPlainFileMode = 0644;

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

// One top folder, and every entry a safe, distinct, regular file below it.
// Judged for the whole archive before its manifest is even read: a name that
// could climb out of the stage, collide with another on a case-folding file
// system or make a link or device is never the manifest's to excuse.
void ValidateEntries(const platform::ZipArchive& archive, EntryMap& entries) {
  std::string_view top;
  std::size_t named = 0;
  for (const platform::ZipEntry& entry : archive.Entries()) {
    if (entry.last_name_part.empty()) continue;
    const std::string_view name = entry.full_name;
    const std::string_view folder = name.substr(0, name.find('/'));
    if (named++ == 0) {
      top = folder;
    } else if (folder != top) {
      throw InvalidDataError(std::string(kInvalidArchiveRootMessage));
    }
  }
  if (named < 3) throw InvalidDataError(std::string(kInvalidArchiveRootMessage));

  const std::string prefix = std::string(top) + "/";
  for (const platform::ZipEntry& entry : archive.Entries()) {
    const std::string_view name = entry.full_name;
    if (!name.starts_with(prefix) || name.ends_with('/')) {
      throw InvalidDataError(std::string(kUnexpectedArchiveEntryMessage));
    }
    const std::string_view relative = name.substr(prefix.size());
    if (!SafePath(relative) || !entries.Add(relative, entry)) {
      throw InvalidDataError(std::string(kUnsafeArchiveEntryMessage));
    }
    const std::uint32_t type = (entry.external_attributes >> 16) & kUnixFileTypeMask;
    if (type != kUnixRegularFile && type != kUnixTypeNotRecorded) {
      throw InvalidDataError(std::string(kUnsafeArchiveEntryMessage));
    }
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
    target.Finish(file.Executable() ? kExecutableMode : kPlainFileMode);
  }
  // Through the directory that the file was made in: the stage's path text
  // may by now lead to another tree.
  VerifyFile(holder.get(), std::string(platform::LastComponent(file.Path())), file, buffer,
             platform::JoinPath(stage.path(), file.Path()));
}

void WriteMetadataFile(installation::StagingDirectory& stage, std::string_view name,
                       std::span<const std::uint8_t> bytes) {
  const platform::Fd holder = stage.CreateParentDirectories(name);
  installation::StagedFile target = stage.CreateFile(holder, name);
  target.Write(bytes);
  target.Finish();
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
  std::string top;
  std::uint64_t named = 0;
  bool one_top = true;
  std::optional<std::string> unnamed_first;
  std::string_view failure;              // the first failure of the entry checks
  std::uint64_t unexpected_at = count;  // its position when it is outside the prefix
  std::optional<WindowedEntry> bundle_manifest, manifest, signature, bundle_signature;
  std::uint64_t position = 0;
  for (std::uint64_t w = 0; w < windows.window_count(); ++w) {
    const platform::ZipArchive window = windows.OpenWindow(w);
    for (const platform::ZipEntry& entry : window.Entries()) {
      const std::uint64_t here = position++;
      const std::string_view name = entry.full_name;
      if (!entry.last_name_part.empty()) {
        const std::string_view folder = name.substr(0, name.find('/'));
        if (named++ == 0) {
          top = folder;
        } else if (folder != top) {
          one_top = false;
        }
      } else if (here == 0) {
        unnamed_first = entry.full_name;
      }
      if (!failure.empty() || unnamed_first) continue;
      const std::string prefix = top + "/";
      if (!name.starts_with(prefix) || name.ends_with('/')) {
        failure = kUnexpectedArchiveEntryMessage;
        unexpected_at = here;
        continue;
      }
      const std::string_view relative = name.substr(prefix.size());
      const std::uint64_t hash = hashes.Hash(relative);
      const std::uint32_t type = (entry.external_attributes >> 16) & kUnixFileTypeMask;
      if (!SafePath(relative) || (hash % parts == 0 && !hashes.Add(hash)) ||
          (type != kUnixRegularFile && type != kUnixTypeNotRecorded)) {
        failure = kUnsafeArchiveEntryMessage;
        continue;
      }
      const auto same = FoldedText::Equal;
      const WindowedEntry found{w, entry.index};
      if (same(relative, kBundleManifestName)) bundle_manifest = found;
      if (same(relative, kManifestName)) manifest = found;
      if (same(relative, kSignatureName)) signature = found;
      if (same(relative, kBundleSignatureName)) bundle_signature = found;
    }
  }
  if (!one_top || named < 3) throw InvalidDataError(std::string(kInvalidArchiveRootMessage));
  const std::string prefix = top + "/";
  if (unnamed_first) {
    const std::string_view name = *unnamed_first;
    throw InvalidDataError(std::string(!name.starts_with(prefix) || name.ends_with('/')
                                           ? kUnexpectedArchiveEntryMessage
                                           : kUnsafeArchiveEntryMessage));
  }
  if (failure == kUnsafeArchiveEntryMessage) throw InvalidDataError(std::string(failure));
  for (std::uint64_t part = 1; part < parts; ++part) {
    hashes.Clear();
    position = 0;
    for (std::uint64_t w = 0; w < windows.window_count() && position < unexpected_at; ++w) {
      const platform::ZipArchive window = windows.OpenWindow(w);
      for (const platform::ZipEntry& entry : window.Entries()) {
        if (position++ == unexpected_at) break;
        const std::uint64_t hash = hashes.Hash(std::string_view(entry.full_name).substr(prefix.size()));
        if (hash % parts == part && !hashes.Add(hash)) {
          throw InvalidDataError(std::string(kUnsafeArchiveEntryMessage));
        }
      }
    }
  }
  if (!failure.empty()) throw InvalidDataError(std::string(failure));

  // Layout, metadata, authentication, placement, count: no path has two
  // entries, so each name has at most one.
  const bool bundle = bundle_manifest.has_value();
  const auto read = [&](const std::optional<WindowedEntry>& where, std::int32_t limit) {
    if (!where) throw InvalidDataError(std::string(kArchiveMetadataMissingMessage));
    const platform::ZipArchive window = windows.OpenWindow(where->window);
    return ReadMetadata(window, &window.Entries()[where->index], limit);
  };
  const std::vector<std::uint8_t> manifest_bytes = read(bundle ? bundle_manifest : manifest, kManifestBound);
  const std::vector<std::uint8_t> signature_bytes = read(bundle ? bundle_signature : signature, kSignatureBound);
  const PackageManifest authentic = Authenticate(manifest_bytes, signature_bytes);
  if (authentic.MacTeam().has_value() != bundle) throw InvalidDataError(std::string(kInvalidPlacementMessage));
  throw InvalidDataError(std::string(kArchiveDiffersMessage));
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
        WriteMetadataFile(stage, manifest_name, manifest_bytes);
        WriteMetadataFile(stage, signature_name, signature_bytes);
        verified.emplace(VerifyDirectory(stage.fd(), stage.path()));
        stage.Publish(place.name);
      });
  return std::move(*verified);
}

}  // namespace nivalet::Package
