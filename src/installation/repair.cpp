#include "installation/repair.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "installation/staging_directory.h"
#include "platform/aligned_buffer.h"
#include "platform/errors.h"
#include "platform/file_descriptor.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/zip_reader.h"
#include "verification/package.h"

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

// Keys are relative paths that passed SafePath, so printable ASCII: ASCII
// case folding is the whole of "ignoring case" for them.
struct AsciiCaseHash {
  std::size_t operator()(std::string_view text) const {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : text) {
      hash ^= static_cast<unsigned char>(AsciiLower(c));
      hash *= 1099511628211ull;
    }
    return static_cast<std::size_t>(hash);
  }
};

struct AsciiCaseEqual {
  bool operator()(std::string_view left, std::string_view right) const {
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
      if (AsciiLower(left[i]) != AsciiLower(right[i])) return false;
    }
    return true;
  }
};

// The archive's entries by relative path, letter case ignored. Every lookup
// after validation goes through it, so no name rule of the archive reader's
// own ever decides what an entry is.
class EntryMap {
 public:
  explicit EntryMap(const platform::ZipArchive& archive) : archive_(archive) {}

  // False when the map already holds the path, in any letter case.
  bool Add(std::string_view relative_path, const platform::ZipEntry& entry) {
    return entries_.emplace(relative_path, &entry).second;
  }

  const platform::ZipEntry* Find(std::string_view relative_path) const {
    const auto found = entries_.find(relative_path);
    return found == entries_.end() ? nullptr : found->second;
  }

  platform::ZipEntryStream Open(const platform::ZipEntry& entry) const { return archive_.OpenEntry(entry); }

 private:
  const platform::ZipArchive& archive_;
  // The views point into the archive's entry list, which lives as long.
  std::unordered_map<std::string_view, const platform::ZipEntry*, AsciiCaseHash, AsciiCaseEqual> entries_;
};

// The whole decompressed content of a metadata entry, at most `limit` bytes.
std::vector<std::uint8_t> ReadZip(const EntryMap& entries, std::string_view name, std::int32_t limit) {
  const platform::ZipEntry* entry = entries.Find(name);
  if (entry == nullptr || entry->declared_length > limit) {
    throw InvalidDataError(std::string(kArchiveMetadataMissingMessage));
  }
  platform::ZipEntryStream stream = entries.Open(*entry);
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

// Steps 4 and 5: one top folder, and every entry a safe, distinct, regular
// file below it.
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

// Step 12 for one listed file: streamed from the entry to a new file in the
// stage, given its exact mode, then proved against its record.
void WriteListedFile(const EntryMap& entries, installation::StagingDirectory& stage,
                     const PackageFile& file, std::span<std::uint8_t> buffer) {
  const platform::ZipEntry* entry = entries.Find(file.Path());
  if (entry == nullptr || entry->declared_length != file.Bytes()) {
    throw InvalidDataError(std::string(kArchiveFileMissingMessage) + file.Path());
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
  VerifyFile(stage.path() + "/" + file.Path(), file, buffer);
}

void WriteMetadataFile(installation::StagingDirectory& stage, std::string_view name,
                       std::span<const std::uint8_t> bytes) {
  const platform::Fd holder = stage.CreateParentDirectories(name);
  installation::StagedFile target = stage.CreateFile(holder, name);
  target.Write(bytes);
  target.Finish();
}

}  // namespace

void Repair(const std::string& archive_path, const std::string& destination) {
  if (platform::Exists(destination)) throw IoError(std::string(kRepairDestinationExistsMessage));

  const std::string parent = platform::ParentDirectory(destination);
  EnsureRealDirectory(parent);
  // The stage is renamed to a name inside the parent. A destination spelled
  // so that it names the parent itself or one above it ("/a/b/", "/a/b/.",
  // "/a/b/..") exists once the parent does; it can only pass the first test
  // if it was created meanwhile, and must not be taken for a name below.
  const std::string absolute = platform::AbsoluteNormalized(destination);
  const std::string destination_name(platform::LastComponent(absolute));
  if (platform::ParentDirectory(absolute) != parent || destination_name.empty()) {
    throw IoError(std::string(kRepairDestinationExistsMessage));
  }

  const platform::ZipArchive archive = platform::ZipArchive::Open(archive_path);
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

  // Opened only now, where the staging directory is created, so that a
  // failure to open it counts as a failure to create that directory;
  // O_NOFOLLOW keeps it the directory that was checked to be real.
  const platform::Fd parent_directory = platform::OpenDirectory(parent);
  installation::WithStaging(
      parent_directory.get(), parent, kRepairStageKind, [&](installation::StagingDirectory& stage) {
        const platform::AlignedBuffer buffer(kCopyBufferBytes);
        for (const PackageFile& file : manifest.Files()) {
          WriteListedFile(entries, stage, file, buffer.span());
        }
        WriteMetadataFile(stage, manifest_name, manifest_bytes);
        WriteMetadataFile(stage, signature_name, signature_bytes);
        VerifyDirectory(stage.path());
        stage.Publish(destination_name);
      });
}

}  // namespace nivalet::Package
