#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/json.h"
#include "verification/build_constants.h"
#include "verification/minisign.h"
#include "verification/package.h"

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

constexpr std::int32_t kManifestFormat = 2;
constexpr std::size_t kReleaseIdDigits = 40;
constexpr std::int64_t kMaxFileBytes = std::int64_t{1} << 36;
constexpr std::int32_t kMaxChunkBytes = std::int32_t{1} << 22;
constexpr std::size_t kMaxFiles = kMaxManifestFiles;
constexpr std::size_t kMaxPackageUnits = 128;
constexpr int kRootMemberDepth = 2;

[[noreturn]] void Refuse(std::string_view message) { throw InvalidDataError(std::string(message)); }

json::Value Required(const json::Value& object, std::string_view key) {
  std::optional<json::Value> value = object.Find(key);
  if (!value) throw MissingKeyError(std::string(platform::json::kMissingKeyPrefix) + std::string(key));
  return *value;
}

std::int32_t OptionalInt32(const json::Value& object, std::string_view key) {
  const std::optional<json::Value> value = object.Find(key);
  return value ? value->GetInt32() : 0;
}

std::int64_t OptionalInt64(const json::Value& object, std::string_view key) {
  const std::optional<json::Value> value = object.Find(key);
  return value ? value->GetInt64() : 0;
}

// ---- Hash tables over borrowed text ----------------------------------------
//
// The working tables of one call borrow their keys from records that stay
// in place for the whole call (reserved vectors and a deque never move their
// elements), so none allocates per entry. Open addressing with linear
// probing in a dense table of small slots, so that the table of a large
// manifest stays in the cache; a table doubles when four fifths full.

std::uint64_t Mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// Eight bytes of text at `offset` as one little-endian word; past the end
// of the text, zero bytes. A short tail is taken from the text's last eight
// bytes, shifted down, rather than by a copy of variable length.
std::uint64_t WordAt(std::string_view text, std::size_t offset) {
  static_assert(std::endian::native == std::endian::little);
  std::uint64_t word = 0;
  const std::size_t rest = text.size() - offset;
  if (rest >= 8) {
    std::memcpy(&word, text.data() + offset, 8);
  } else if (text.size() >= 8) {
    std::memcpy(&word, text.data() + text.size() - 8, 8);
    word >>= 8 * (8 - rest);
  } else {
    for (std::size_t k = 0; k < rest; ++k) {
      word |= std::uint64_t{static_cast<unsigned char>(text[offset + k])} << (8 * k);
    }
  }
  return word;
}

// Turns every ASCII 'A'-'Z' byte of the word into its lower case and leaves
// every other byte, non-ASCII ones included, as it is.
std::uint64_t FoldAsciiCase(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  const std::uint64_t seven_bits = word & (0x7F * kOnes);
  const std::uint64_t at_least_a = seven_bits + (0x80 - 'A') * kOnes;
  const std::uint64_t beyond_z = seven_bits + (0x80 - 'Z' - 1) * kOnes;
  const std::uint64_t upper = (at_least_a ^ beyond_z) & ~word & (0x80 * kOnes);
  return word | (upper >> 2);
}

template <bool kFoldCase>
std::uint64_t HashText(std::string_view text) {
  std::uint64_t h = text.size();
  for (std::size_t i = 0; i < text.size(); i += 8) {
    const std::uint64_t word = WordAt(text, i);
    h = (h ^ (kFoldCase ? FoldAsciiCase(word) : word)) * 0x9E3779B97F4A7C15ULL;
  }
  return Mix(h);
}

// Paths compare without regard to the case of ASCII letters.
struct FoldedText {
  static std::uint64_t Hash(std::string_view text) { return HashText<true>(text); }
  static bool Equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i += 8) {
      if (FoldAsciiCase(WordAt(a, i)) != FoldAsciiCase(WordAt(b, i))) return false;
    }
    return true;
  }
};

// Chunk digests (their 32 bytes) compare exactly.
struct ExactText {
  static std::uint64_t Hash(std::string_view text) { return HashText<false>(text); }
  static bool Equal(std::string_view a, std::string_view b) { return a == b; }
};

// Keys that the table keeps itself, with a value each, in insertion order.
class OwnKeys {
 public:
  void Reserve(std::size_t count) {
    keys_.reserve(count);
    values_.reserve(count);
  }
  void Add(std::string_view key, std::int32_t value) {
    keys_.push_back(key);
    values_.push_back(value);
  }
  std::size_t Size() const { return keys_.size(); }
  std::string_view Key(std::size_t entry) const { return keys_[entry]; }
  std::int32_t Value(std::size_t entry) const { return values_[entry]; }

 private:
  std::vector<std::string_view> keys_;
  std::vector<std::int32_t> values_;
};

template <typename Rule, typename Keys = OwnKeys>
class TextTable {
 public:
  // Where a key is, or where it would go: found from one probe and valid
  // until the next Insert.
  struct Place {
    std::size_t slot;
    std::uint32_t hash;
    bool found;
  };

  explicit TextTable(std::size_t expected, Keys keys = Keys()) : keys_(std::move(keys)) {
    slots_.resize(std::bit_ceil(std::max<std::size_t>(16, expected + expected / 4 + 1)));
    keys_.Reserve(expected);
  }

  static std::uint32_t Hash(std::string_view key) { return static_cast<std::uint32_t>(Rule::Hash(key)); }

  // Starts loading the slot where a key of this hash begins its probe, so
  // that a Locate a little later does not wait for memory.
  void Prefetch(std::uint32_t hash) const { __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]); }

  Place Locate(std::string_view key) const { return Locate(key, Hash(key)); }

  Place Locate(std::string_view key, std::uint32_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.entry == 0) return Place{i, hash, false};
      if (slot.hash == hash && Rule::Equal(keys_.Key(slot.entry - 1), key)) return Place{i, hash, true};
    }
  }

  std::int32_t ValueAt(const Place& place) const { return keys_.Value(slots_[place.slot].entry - 1); }

  template <typename Predicate>
  bool AnyKey(Predicate&& predicate) const {
    for (std::size_t entry = 0; entry < keys_.Size(); ++entry) {
      if (predicate(keys_.Key(entry))) return true;
    }
    return false;
  }

  // Stores a key that Locate did not find. The key's bytes must stay in
  // place for the table's lifetime.
  void Insert(const Place& place, std::string_view key, std::int32_t value) {
    keys_.Add(key, value);
    slots_[place.slot] = Slot{place.hash, static_cast<std::uint32_t>(keys_.Size())};
    if (keys_.Size() * 5 > slots_.size() * 4) Grow();
  }

 private:
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t entry = 0;  // index into the keys plus one; 0: empty
  };

  void Grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.entry == 0) continue;
      std::size_t i = slot.hash & mask;
      while (slots_[i].entry != 0) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  Keys keys_;
};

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

using PathSet = TextTable<FoldedText, RecordPaths>;
using DirectorySet = TextTable<FoldedText>;

// The ancestor directories of the listed paths, gathered as the paths
// arrive, so that the directory rule needs one lookup per distinct
// directory instead of one per ancestor of every path.
class Directories {
 public:
  Directories() : set_(1024) {}

  // The path's bytes stay in place for the lifetime of this object.
  void AddAncestorsOf(std::string_view path) {
    const std::size_t last_slash = path.rfind('/');
    if (last_slash == std::string_view::npos) return;
    const std::string_view parent = path.substr(0, last_slash);
    // Files of one directory tend to stand together.
    if (parent == last_parent_) return;
    last_parent_ = parent;
    // A safe path has no empty segment, so no ancestor is empty.
    for (std::string_view ancestor = parent;;) {
      const auto place = set_.Locate(ancestor);
      if (place.found) return;  // and so are all of its own ancestors
      set_.Insert(place, Keep(ancestor), 0);
      const std::size_t slash = ancestor.rfind('/');
      if (slash == std::string_view::npos) return;
      ancestor = ancestor.substr(0, slash);
    }
  }

  // True when any of the directories is itself in the path set.
  bool AnyIn(const PathSet& paths) const {
    return set_.AnyKey([&](std::string_view directory) { return paths.Locate(directory).found; });
  }

 private:
  // A copy of the name in blocks of this object's own: the distinct
  // directories, usually few, then lie together, and comparing a path's
  // parent against them stays in the cache.
  std::string_view Keep(std::string_view name) {
    if (block_size_ - block_used_ < name.size()) {
      block_size_ = std::max(kBlockSize, name.size());
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
      block_used_ = 0;
    }
    char* copy = blocks_.back().get() + block_used_;
    std::memcpy(copy, name.data(), name.size());
    block_used_ += name.size();
    return {copy, name.size()};
  }

  static constexpr std::size_t kBlockSize = 64 * 1024;
  DirectorySet set_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t block_size_ = 0;
  std::size_t block_used_ = 0;
  std::string_view last_parent_;
};

// ---- Package identity ------------------------------------------------------

bool UnicodeWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The text is valid UTF-8: the JSON reader refuses any other string.
bool ValidPackageIdentity(std::string_view text) {
  std::size_t utf16_units = 0;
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
    utf16_units += c >= 0x10000 ? 2 : 1;
    if (!UnicodeWhiteSpace(c)) only_white_space = false;
  }
  return !text.empty() && !only_white_space && utf16_units <= kMaxPackageUnits;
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

}  // namespace

// The rules run in one fixed order and the first broken one decides the
// failure, so the order of the reads below is part of the contract.
PackageManifest Authenticate(std::span<const std::uint8_t> manifest,
                             std::span<const std::uint8_t> signature) {
  // Bound the work an unsigned input can cause before anything looks at it.
  if (manifest.empty() || manifest.size() > static_cast<std::size_t>(kManifestBound) ||
      signature.empty() || signature.size() > static_cast<std::size_t>(kSignatureBound)) {
    Refuse(kInvalidSignatureMessage);
  }
  if (!Minisign::Verify(BuildConstants::TrustedPublicKey(), manifest, signature)) {
    Refuse(kInvalidSignatureMessage);
  }

  // The containers inside the root, "files" among them, are folded: a large
  // manifest would otherwise take a node for every value of every entry,
  // several times the size of its text. The entries are parsed one at a
  // time when their turn comes, into one reused document.
  const json::Document document = json::Document::Parse(manifest, kRootMemberDepth);
  const json::Value root = document.Root();
  if (!root.IsObject()) Refuse(kIncompatibleManifestMessage);

  if (Required(root, "format").GetInt32() != kManifestFormat) Refuse(kIncompatibleManifestMessage);
  std::string platform = RequiredString(root, "platform");
  if (platform != Platform) Refuse(kIncompatibleManifestMessage);
  if (!Required(root, "self_contained_dotnet").GetBool()) Refuse(kIncompatibleManifestMessage);

  const bool development_build = BuildConstants::DevelopmentBuild();
  std::string release_id = RequiredString(root, "release_id");
  if (!Hex(release_id, kReleaseIdDigits)) Refuse(kInvalidReleaseMessage);
  if (RequiredString(root, "source_revision") != release_id) Refuse(kInvalidReleaseMessage);
  if (Required(root, "source_worktree_dirty").GetBool() && !development_build) {
    Refuse(kInvalidReleaseMessage);
  }
  if (Required(root, "development").GetBool() != development_build) Refuse(kInvalidReleaseMessage);

  const std::int32_t launcher_handoff = OptionalInt32(root, "launcher_handoff");
  const std::int32_t update_protocol = OptionalInt32(root, "update_protocol");
  const std::int64_t launcher_sequence = OptionalInt64(root, "launcher_sequence");
  if (launcher_handoff < 0 || launcher_handoff > 1 || update_protocol < 0 || update_protocol > 1 ||
      launcher_sequence < 0) {
    Refuse(kInvalidCapabilityMessage);
  }

  if (const std::optional<json::Value> team = root.Find("macos_team_id")) {
    if (team->IsNull()) Refuse(kMissingMacTeamMessage);
    static_cast<void>(team->GetString());  // another kind fails as the reader's own error
    Refuse(kInvalidMacIdentityMessage);
  }

  json::FoldedArray files_array(Required(root, "files"));
  const std::size_t file_count = files_array.Size();

  // Records stay where they are made: the tables below borrow their text.
  // Entries past the limit are still checked, then refused as a whole.
  const std::size_t listed = std::min(file_count, kMaxFiles);
  std::vector<PackageFile> files;
  files.reserve(listed);
  std::deque<PackageFile> excess_files;

  PathSet paths(std::min(file_count, kMaxFiles + 1) + 2, RecordPaths(files, excess_files));
  paths.Insert(paths.Locate(kManifestName), kManifestName, kNoRecord);
  paths.Insert(paths.Locate(kSignatureName), kSignatureName, kNoRecord);
  // The manifest names hold no "/": only listed paths have ancestors.
  Directories directories;
  // Most manifests list no chunks at all: this table starts small and grows.
  TextTable<ExactText> chunk_sizes(0);
  // The chunk lists of all listed files, in one container that every file
  // record keeps alive (a deque: lists stay where they are made). A file
  // without chunks points at the one empty list of this call, which costs
  // nothing per file; records of this call still never compare equal, as
  // their paths differ, and no other call's record shares a list with them.
  const auto chunk_lists = std::make_shared<std::deque<std::vector<Chunk>>>(1);
  const ChunkList no_chunks(chunk_lists, &chunk_lists->front());
  const RecordKey key;

  std::string text_storage;  // a digest written with escapes, decoded
  for (std::size_t index = 0; index < file_count; ++index) {
    const json::Value element = files_array.Next();
    std::string path = RequiredString(element, "path");
    const std::uint32_t path_hash = PathSet::Hash(path);
    paths.Prefetch(path_hash);
    const std::int64_t bytes = Required(element, "bytes").GetInt64();
    const std::string_view sha256 = RequiredText(element, "sha256", text_storage);

    if (!SafePath(path)) Refuse(kUnsafeFileMessage);
    // Recorded in the path set once the record holds the path; any failure
    // before then ends the call, so the set is never consulted in between.
    const auto path_place = paths.Locate(path, path_hash);
    if (path_place.found) Refuse(kUnsafeFileMessage);
    if (bytes < 0 || bytes > kMaxFileBytes) Refuse(kUnsafeFileMessage);
    // Decoding is the check: exactly 64 lowercase hexadecimal digits.
    const std::optional<platform::Sha256Digest> digest = platform::Sha256Digest::FromHex(sha256);
    if (!digest) Refuse(kUnsafeFileMessage);

    const bool within_limit = index < kMaxFiles;
    std::vector<Chunk> excess_chunks;
    std::vector<Chunk>* listed_chunks = nullptr;
    std::int64_t covered = 0;
    if (const std::optional<json::Value> chunk_array = element.Find("chunks")) {
      const std::size_t chunk_count = chunk_array->ArraySize();
      if (within_limit && chunk_count != 0) listed_chunks = &chunk_lists->emplace_back();
      std::vector<Chunk>& chunks = listed_chunks != nullptr ? *listed_chunks : excess_chunks;
      chunks.reserve(chunk_count);
      for (std::size_t c = 0; c < chunk_count; ++c) {
        const json::Value chunk = chunk_array->ArrayElement(c);
        const std::string_view chunk_sha256 = RequiredText(chunk, "sha256", text_storage);
        const std::int32_t chunk_bytes = Required(chunk, "bytes").GetInt32();
        const std::optional<platform::Sha256Digest> chunk_digest =
            platform::Sha256Digest::FromHex(chunk_sha256);
        if (!chunk_digest) Refuse(kInvalidChunkMessage);
        if (chunk_bytes < 1 || chunk_bytes > kMaxChunkBytes) Refuse(kInvalidChunkMessage);
        if (covered + chunk_bytes > bytes) Refuse(kInvalidChunkMessage);
        const auto size_place = chunk_sizes.Locate(chunk_digest->View());
        if (size_place.found && chunk_sizes.ValueAt(size_place) != chunk_bytes) {
          Refuse(kInvalidChunkMessage);
        }
        covered += chunk_bytes;
        const Chunk& made = chunks.emplace_back(key, *chunk_digest, chunk_bytes);
        if (!size_place.found) chunk_sizes.Insert(size_place, made.Sha256().View(), chunk_bytes);
      }
    }
    const bool has_chunks = listed_chunks != nullptr || !excess_chunks.empty();
    if (update_protocol == 1 ? covered != bytes : has_chunks) Refuse(kInvalidCoverageMessage);

    const bool executable = Required(element, "executable").GetBool();
    ChunkList chunk_list = no_chunks;
    if (!within_limit) {
      chunk_list = std::make_shared<const std::vector<Chunk>>(std::move(excess_chunks));
    } else if (listed_chunks != nullptr) {
      chunk_list = ChunkList(chunk_lists, listed_chunks);
    }
    const PackageFile& made =
        within_limit ? files.emplace_back(key, std::move(path), bytes, *digest, executable,
                                          std::move(chunk_list))
                     : excess_files.emplace_back(key, std::move(path), bytes, *digest, executable,
                                                 std::move(chunk_list));
    paths.Insert(path_place, made.Path(),
                 within_limit ? static_cast<std::int32_t>(files.size() - 1) : kNoRecord);
    directories.AddAncestorsOf(made.Path());
  }
  if (files.empty() || !excess_files.empty()) Refuse(kInvalidInventoryMessage);

  std::string entrypoint = RequiredString(root, "entrypoint");
  std::string launcher = RequiredString(root, "launcher");
  // Listed paths are unique without regard to case, so a name can match at
  // most the one record that the case-blind lookup finds.
  const auto listed_executable = [&](std::string_view name) {
    const auto place = paths.Locate(name);
    if (!place.found || paths.ValueAt(place) == kNoRecord) return false;
    const PackageFile& file = files[static_cast<std::size_t>(paths.ValueAt(place))];
    return file.Executable() && file.Path() == name;
  };
  if (!listed_executable(entrypoint) || !listed_executable(launcher) || entrypoint == launcher) {
    Refuse(kMissingEntrypointMessage);
  }

  if (directories.AnyIn(paths)) Refuse(kDirectoryConflictMessage);

  std::string package = RequiredString(root, "package");
  if (!ValidPackageIdentity(package)) Refuse(kInvalidPackageMessage);

  return PackageManifest(key, std::move(package), std::move(platform), std::move(entrypoint),
                         std::move(launcher), std::move(release_id), launcher_sequence,
                         launcher_handoff, update_protocol, development_build,
                         std::make_shared<const std::vector<PackageFile>>(std::move(files)),
                         std::nullopt);
}

}  // namespace nivalet::Package
