#include "verification/manifest_authentication.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/json.h"
#include "platform/utf8.h"
#include "verification/build_constants.h"
#include "verification/minisign.h"
#include "verification/path_rules.h"
#include "verification/path_set.h"

namespace nivalet::Package {
namespace {

constexpr std::string_view kInvalidSignatureMessage = "Invalid distribution signature";
constexpr std::string_view kIncompatibleManifestMessage = "Incompatible distribution manifest";
constexpr std::string_view kMissingValuePrefix = "Missing ";
constexpr std::string_view kInvalidReleaseMessage = "Invalid release identity";
constexpr std::string_view kInvalidCapabilityMessage = "Invalid package capability";
constexpr std::string_view kMissingMacTeamMessage = "Missing Mac signing team";
constexpr std::string_view kInvalidMacIdentityMessage = "Invalid Mac launcher identity";
constexpr std::string_view kUnsafeFileMessage = "Unsafe signed file";
constexpr std::string_view kInvalidChunkMessage = "Invalid signed chunk";
constexpr std::string_view kInvalidCoverageMessage = "Invalid chunk coverage";
constexpr std::string_view kInvalidInventoryMessage = "Invalid signed inventory";
constexpr std::string_view kMissingEntrypointMessage = "Missing signed entrypoint";
constexpr std::string_view kDirectoryConflictMessage = "File conflicts with directory";
constexpr std::string_view kInvalidPackageMessage = "Invalid package identity";

namespace json = platform::json;
using json::Required;

constexpr std::int32_t kManifestFormat = 2;
constexpr std::size_t kReleaseIdDigits = 40;
constexpr std::size_t kMaxPackageUnits = 128;
constexpr int kRootMemberDepth = 2;

[[noreturn]] void Refuse(std::string_view message) { throw InvalidDataError(std::string(message)); }

std::int32_t OptionalInt32(const json::Value& object, std::string_view key) {
  const std::optional<json::Value> value = object.Find(key);
  return value ? value->GetInt32() : 0;
}

std::int64_t OptionalInt64(const json::Value& object, std::string_view key) {
  const std::optional<json::Value> value = object.Find(key);
  return value ? value->GetInt64() : 0;
}

// Value of the path set for a path that no listed record holds: the two
// manifest names, and entries past the file limit.
constexpr std::int32_t kNoRecord = -1;

// The keys of the path set, read where they already are rather than kept
// a second time (a manifest may list 100,000 paths): the two manifest
// names, then the path of every record in the order the records are made,
// those within the file limit first, then any past it.
class RecordPaths {
 public:
  RecordPaths(const std::vector<PackageFile>& files, const std::deque<PackageFile>& excess)
      : files_(&files), excess_(&excess) {}

  void Reserve(std::size_t) {}
  // The key is the path of the record just made (or the next manifest name).
  void Add(std::string_view, std::int32_t) { ++size_; }
  std::size_t Size() const { return size_; }
  std::string_view Key(std::size_t entry) const {
    if (entry < kNames) return entry == 0 ? kManifestName : kSignatureName;
    const std::size_t record = entry - kNames;
    return record < files_->size() ? std::string_view((*files_)[record].Path())
                                   : std::string_view((*excess_)[record - files_->size()].Path());
  }
  std::int32_t Value(std::size_t entry) const {
    const bool listed = entry >= kNames && entry - kNames < files_->size();
    return listed ? static_cast<std::int32_t>(entry - kNames) : kNoRecord;
  }

 private:
  static constexpr std::size_t kNames = 2;
  const std::vector<PackageFile>* files_;
  const std::deque<PackageFile>* excess_;
  std::size_t size_ = 0;
};

using ManifestPaths = PathSet<RecordPaths>;

// Records hold what the rules let through: no longer file, no longer path.
static_assert(kMaxFileBytes <= PackageFile::kMaxBytes &&
              static_cast<std::size_t>(kManifestBound) <= PackageFile::kMaxPathSize);

// What the records of one call share, each keeping it alive through its
// chunk list's owner: the text of every path, and every chunk list (a
// deque: lists stay where they are made). The first list is the one empty
// list that every file without chunks points at, which costs nothing per
// file; records of this call still never compare equal, as their paths
// differ, and no other call's record shares a list with them.
struct RecordStorage {
  // The manifest's bytes, when the caller lets the records keep them: its
  // paths written without escapes are then read where they stand.
  std::shared_ptr<const std::vector<std::uint8_t>> manifest;
  TextBlocks paths;
  std::deque<std::vector<Chunk>> chunk_lists = std::deque<std::vector<Chunk>>(1);
};

// ---- Package identity ------------------------------------------------------

bool UnicodeWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The text is valid UTF-8: the JSON reader refuses any other string.
bool ValidPackageIdentity(std::string_view text) {
  bool only_white_space = true;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (i + length > text.size()) return false;
    char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t k = 1; k < length; ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += length;
    if (c < 0x20) return false;
    if (!UnicodeWhiteSpace(c)) only_white_space = false;
  }
  return !text.empty() && !only_white_space && platform::Utf16Length(text) <= kMaxPackageUnits;
}

}  // namespace

std::string RequiredString(const json::Value& object, std::string_view key) {
  const json::Value value = Required(object, key);
  if (value.IsNull()) throw InvalidDataError(std::string(kMissingValuePrefix) + std::string(key));
  return value.GetString();
}

namespace {

// RequiredString without a copy: a view of the text, valid while the
// document and `storage` live.
std::string_view RequiredText(const json::Value& object, std::string_view key, std::string& storage) {
  const json::Value value = Required(object, key);
  if (value.IsNull()) throw InvalidDataError(std::string(kMissingValuePrefix) + std::string(key));
  return value.GetString(storage);
}

// Bound the work an unsigned input can cause before anything looks at it.
void CheckSignature(std::span<const std::uint8_t> manifest, std::span<const std::uint8_t> signature) {
  if (manifest.empty() || manifest.size() > static_cast<std::size_t>(kManifestBound) ||
      signature.empty() || signature.size() > static_cast<std::size_t>(kSignatureBound)) {
    Refuse(kInvalidSignatureMessage);
  }
  if (!Minisign::Verify(BuildConstants::TrustedPublicKey(), manifest, signature)) {
    Refuse(kInvalidSignatureMessage);
  }
}

// What the root says about the release before its files.
struct Identity {
  std::string platform;
  std::string release_id;
  bool development_build = false;
  std::int32_t launcher_handoff = 0;
  std::int32_t update_protocol = 0;
  std::int64_t launcher_sequence = 0;
};

Identity ReadIdentity(const json::Value& root) {
  if (Required(root, "format").GetInt32() != kManifestFormat) Refuse(kIncompatibleManifestMessage);
  Identity identity;
  identity.platform = RequiredString(root, "platform");
  if (identity.platform != Platform) Refuse(kIncompatibleManifestMessage);
  if (!Required(root, "self_contained_dotnet").GetBool()) Refuse(kIncompatibleManifestMessage);

  identity.development_build = BuildConstants::DevelopmentBuild();
  identity.release_id = RequiredString(root, "release_id");
  if (!Hex(identity.release_id, kReleaseIdDigits)) Refuse(kInvalidReleaseMessage);
  if (RequiredString(root, "source_revision") != identity.release_id) Refuse(kInvalidReleaseMessage);
  if (Required(root, "source_worktree_dirty").GetBool() && !identity.development_build) {
    Refuse(kInvalidReleaseMessage);
  }
  if (Required(root, "development").GetBool() != identity.development_build) Refuse(kInvalidReleaseMessage);

  identity.launcher_handoff = OptionalInt32(root, "launcher_handoff");
  identity.update_protocol = OptionalInt32(root, "update_protocol");
  identity.launcher_sequence = OptionalInt64(root, "launcher_sequence");
  if (identity.launcher_handoff < 0 || identity.launcher_handoff > 1 || identity.update_protocol < 0 ||
      identity.update_protocol > 1 || identity.launcher_sequence < 0) {
    Refuse(kInvalidCapabilityMessage);
  }

  if (const std::optional<json::Value> team = root.Find("macos_team_id")) {
    if (team->IsNull()) Refuse(kMissingMacTeamMessage);
    static_cast<void>(team->GetString());  // another kind fails as the reader's own error
    Refuse(kInvalidMacIdentityMessage);
  }
  return identity;
}

// The file records of one call and the tables that judge them, one file
// object at a time. Records stay where they are made: the tables borrow
// their text. Entries past the file limit are still checked, then refused
// as a whole.
class Inventory {
 public:
  Inventory(std::size_t file_count, std::int32_t update_protocol, const RecordKey& key,
            std::shared_ptr<const std::vector<std::uint8_t>> kept_manifest)
      : key_(key),
        update_protocol_(update_protocol),
        paths_(std::min(file_count, kMaxFiles + 1) + 2, RecordPaths(files_, excess_files_)),
        // Most manifests list no chunks at all: this table starts small and grows.
        chunk_sizes_(0),
        storage_(std::make_shared<RecordStorage>()),
        no_chunks_(storage_, &storage_->chunk_lists.front()) {
    storage_->manifest = std::move(kept_manifest);
    files_.reserve(std::min(file_count, kMaxFiles));
    paths_.Insert(paths_.Locate(kManifestName), kManifestName, kNoRecord);
    paths_.Insert(paths_.Locate(kSignatureName), kSignatureName, kNoRecord);
  }
  // The tables hold pointers to the records.
  Inventory(const Inventory&) = delete;
  Inventory& operator=(const Inventory&) = delete;

  // Reads, checks and records the file object at `index` of "files".
  void Add(const json::Value& element, std::size_t index);

  // Between 1 and kMaxFiles files were listed.
  bool Complete() const { return !files_.empty() && excess_files_.empty(); }

  // Listed paths are unique without regard to case, so a name can match at
  // most the one record that the case-blind lookup finds.
  bool ListsExecutable(std::string_view name) const {
    const auto place = paths_.Locate(name);
    if (!place.found || paths_.ValueAt(place) == kNoRecord) return false;
    const PackageFile& file = files_[static_cast<std::size_t>(paths_.ValueAt(place))];
    return file.Executable() && file.Path() == name;
  }

  // Some listed path is also an ancestor directory of another.
  bool ListsADirectory() const { return directories_.AnyIn(paths_); }

  std::vector<PackageFile> TakeFiles() { return std::move(files_); }

 private:
  // The chunks of one file object, checked in order against the file's
  // length and the chunk sizes seen so far.
  struct ReadChunks {
    std::vector<Chunk>* listed = nullptr;  // in the storage, for a file within the limit
    std::vector<Chunk> excess;             // for a file past it
    std::int64_t covered = 0;
  };
  ReadChunks AddChunks(const json::Value& chunk_array, std::int64_t bytes, bool within_limit);

  // True when the text lies within the manifest bytes that the records keep.
  bool InKeptManifest(std::string_view text) const {
    if (!storage_->manifest) return false;
    const auto* begin = reinterpret_cast<const char*>(storage_->manifest->data());
    const std::less_equal<const char*> not_after;
    return not_after(begin, text.data()) && not_after(text.data() + text.size(), begin + storage_->manifest->size());
  }

  const RecordKey& key_;
  const std::int32_t update_protocol_;
  std::vector<PackageFile> files_;
  std::deque<PackageFile> excess_files_;
  ManifestPaths paths_;
  // The manifest names hold no "/": only listed paths have ancestors.
  AncestorDirectories directories_;
  TextTable<ExactText> chunk_sizes_;
  std::shared_ptr<RecordStorage> storage_;
  ChunkList no_chunks_;
  // Text written with escapes, decoded: a path until its record keeps a
  // copy, and a digest.
  std::string path_storage_;
  std::string text_storage_;
};

void Inventory::Add(const json::Value& element, std::size_t index) {
  const std::string_view path = RequiredText(element, "path", path_storage_);
  const std::uint32_t path_hash = ManifestPaths::Hash(path);
  paths_.Prefetch(path_hash);
  const std::int64_t bytes = Required(element, "bytes").GetInt64();
  const std::string_view sha256 = RequiredText(element, "sha256", text_storage_);

  if (!SafePath(path)) Refuse(kUnsafeFileMessage);
  // Recorded in the path set once the record holds the path; any failure
  // before then ends the call, so the set is never consulted in between.
  const auto path_place = paths_.Locate(path, path_hash);
  if (path_place.found) Refuse(kUnsafeFileMessage);
  if (bytes < 0 || bytes > kMaxFileBytes) Refuse(kUnsafeFileMessage);
  // Decoding is the check: exactly 64 lowercase hexadecimal digits.
  const std::optional<platform::Sha256Digest> digest = platform::Sha256Digest::FromHex(sha256);
  if (!digest) Refuse(kUnsafeFileMessage);

  const bool within_limit = index < kMaxFiles;
  ReadChunks chunks;
  if (const std::optional<json::Value> chunk_array = element.Find("chunks")) {
    chunks = AddChunks(*chunk_array, bytes, within_limit);
  }
  const bool has_chunks = chunks.listed != nullptr || !chunks.excess.empty();
  if (update_protocol_ == 1 ? chunks.covered != bytes : has_chunks) Refuse(kInvalidCoverageMessage);

  const bool executable = Required(element, "executable").GetBool();
  ChunkList chunk_list = no_chunks_;
  if (!within_limit) {
    chunk_list = ChunkList(storage_, &storage_->chunk_lists.emplace_back(std::move(chunks.excess)));
  } else if (chunks.listed != nullptr) {
    chunk_list = ChunkList(storage_, chunks.listed);
  }
  const std::string_view kept_path = InKeptManifest(path) ? path : storage_->paths.Keep(path);
  const PackageFile& made =
      within_limit ? files_.emplace_back(key_, kept_path, bytes, *digest, executable, std::move(chunk_list))
                   : excess_files_.emplace_back(key_, kept_path, bytes, *digest, executable,
                                                std::move(chunk_list));
  paths_.Insert(path_place, made.Path(),
                within_limit ? static_cast<std::int32_t>(files_.size() - 1) : kNoRecord);
  directories_.AddAncestorsOf(made.Path());
}

Inventory::ReadChunks Inventory::AddChunks(const json::Value& chunk_array, std::int64_t bytes,
                                           bool within_limit) {
  ReadChunks read;
  const std::size_t chunk_count = chunk_array.ArraySize();
  if (within_limit && chunk_count != 0) read.listed = &storage_->chunk_lists.emplace_back();
  std::vector<Chunk>& chunks = read.listed != nullptr ? *read.listed : read.excess;
  chunks.reserve(chunk_count);
  for (std::size_t c = 0; c < chunk_count; ++c) {
    const json::Value chunk = chunk_array.ArrayElement(c);
    const std::string_view chunk_sha256 = RequiredText(chunk, "sha256", text_storage_);
    const std::int32_t chunk_bytes = Required(chunk, "bytes").GetInt32();
    const std::optional<platform::Sha256Digest> chunk_digest = platform::Sha256Digest::FromHex(chunk_sha256);
    if (!chunk_digest) Refuse(kInvalidChunkMessage);
    if (chunk_bytes < 1 || chunk_bytes > kMaxChunkBytes) Refuse(kInvalidChunkMessage);
    if (read.covered + chunk_bytes > bytes) Refuse(kInvalidChunkMessage);
    const auto size_place = chunk_sizes_.Locate(chunk_digest->View());
    if (size_place.found && chunk_sizes_.ValueAt(size_place) != chunk_bytes) {
      Refuse(kInvalidChunkMessage);
    }
    read.covered += chunk_bytes;
    const Chunk& made = chunks.emplace_back(key_, *chunk_digest, chunk_bytes);
    if (!size_place.found) chunk_sizes_.Insert(size_place, made.Sha256().View(), chunk_bytes);
  }
  return read;
}

struct EntryPoints {
  std::string entrypoint;
  std::string launcher;
};

// Two distinct listed executables, each named with the case of its record.
EntryPoints ReadEntryPoints(const json::Value& root, const Inventory& inventory) {
  EntryPoints entry{RequiredString(root, "entrypoint"), RequiredString(root, "launcher")};
  if (!inventory.ListsExecutable(entry.entrypoint) || !inventory.ListsExecutable(entry.launcher) ||
      entry.entrypoint == entry.launcher) {
    Refuse(kMissingEntrypointMessage);
  }
  return entry;
}

}  // namespace

namespace {

// The rules run in one fixed order and the first broken one decides the
// failure, so the order of the reads below is part of the contract.
PackageManifest AuthenticateWith(const RecordKey& key, std::span<const std::uint8_t> manifest,
                                 std::span<const std::uint8_t> signature,
                                 std::shared_ptr<const std::vector<std::uint8_t>> kept_manifest) {
  CheckSignature(manifest, signature);

  // The containers inside the root, "files" among them, are folded: a large
  // manifest would otherwise take a node for every value of every entry,
  // several times the size of its text. The entries are parsed one at a
  // time when their turn comes, into one reused document.
  const json::Document document = json::Document::Parse(manifest, kRootMemberDepth);
  const json::Value root = document.Root();
  if (!root.IsObject()) Refuse(kIncompatibleManifestMessage);
  Identity identity = ReadIdentity(root);

  json::FoldedArray files_array(Required(root, "files"));
  const std::size_t file_count = files_array.Size();
  Inventory inventory(file_count, identity.update_protocol, key, std::move(kept_manifest));
  for (std::size_t index = 0; index < file_count; ++index) inventory.Add(files_array.Next(), index);
  if (!inventory.Complete()) Refuse(kInvalidInventoryMessage);

  EntryPoints entry = ReadEntryPoints(root, inventory);
  if (inventory.ListsADirectory()) Refuse(kDirectoryConflictMessage);

  std::string package = RequiredString(root, "package");
  if (!ValidPackageIdentity(package)) Refuse(kInvalidPackageMessage);

  return PackageManifest(key, std::move(package), std::move(identity.platform), std::move(entry.entrypoint),
                         std::move(entry.launcher), std::move(identity.release_id),
                         identity.launcher_sequence, identity.launcher_handoff, identity.update_protocol,
                         identity.development_build,
                         std::make_shared<const std::vector<PackageFile>>(inventory.TakeFiles()),
                         std::nullopt);
}

}  // namespace

PackageManifest Authenticate(std::span<const std::uint8_t> manifest,
                             std::span<const std::uint8_t> signature) {
  const RecordKey key;
  return AuthenticateWith(key, manifest, signature, nullptr);
}

PackageManifest Authenticate(std::shared_ptr<const std::vector<std::uint8_t>> manifest,
                             std::span<const std::uint8_t> signature) {
  const RecordKey key;
  const std::span<const std::uint8_t> bytes = manifest ? std::span<const std::uint8_t>(*manifest)
                                                       : std::span<const std::uint8_t>();
  return AuthenticateWith(key, bytes, signature, std::move(manifest));
}

}  // namespace nivalet::Package
