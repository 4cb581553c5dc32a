/*
 * Gives the three nested manifest records (manifest, file, chunk) their construction, diagnostic
 * text, equality and hash. Text grows by chaining members onto RecordText, hashes by chaining
 * fields onto HashBuilder, each begun with the record's type name. Lists enter equality and
 * hashing as pointers and the text form as a fixed word, so nothing here walks a list. Hashing a
 * field that operator== ignores would let equal records hash apart, so the two change together.
 */
#include "verification/manifest_records.h"

#include <string_view>
#include <utility>

namespace nivalet {
namespace {

// Stand-ins for list fields in the text form: a manifest may list 100,000
// files, and the text form is meant for diagnostics, not for the contents.
constexpr std::string_view kChunkListText = "List<Chunk>";
constexpr std::string_view kFileListText = "List<PackageFile>";

class HashBuilder {
 public:
  explicit HashBuilder(std::string_view type_name) : hash_(std::hash<std::string_view>{}(type_name)) {}

  HashBuilder& Add(std::size_t value) {
    // The shifts feed the old state back in, so order counts: adding a then b generally gives
    // another hash than b then a.
    hash_ ^= value + 0x9e3779b97f4a7c15ULL + (hash_ << 6) + (hash_ >> 2);
    return *this;
  }
  // Needed beside the string_view overload: a std::string converts equally well to string_view and
  // to optional<string>, so without this the call would be ambiguous.
  HashBuilder& Add(const std::string& text) { return Add(std::hash<std::string>{}(text)); }
  HashBuilder& Add(std::string_view text) { return Add(std::hash<std::string_view>{}(text)); }
  HashBuilder& Add(const platform::Sha256Digest& digest) { return Add(digest.GetHashCode()); }
  HashBuilder& Add(const std::optional<std::string>& text) {
    // Absent text still mixes in a 0. A present text whose hash is 0 would collide with it, but
    // operator== tells the two apart.
    return Add(text ? std::hash<std::string>{}(*text) : std::size_t{0});
  }
  // Lists hash by identity, matching equality.
  HashBuilder& Add(const void* list) { return Add(std::hash<const void*>{}(list)); }

  std::size_t Result() const { return hash_; }

 private:
  std::size_t hash_;
};

// Builds "Type { Name = value, ... }".
class RecordText {
 public:
  explicit RecordText(std::string_view type_name) {
    text_.append(type_name);
    text_.append(" { ");
  }

  RecordText& Member(std::string_view name, std::string_view value) {
    if (!first_) text_.append(", ");
    first_ = false;
    text_.append(name);
    text_.append(" = ");
    text_.append(value);
    return *this;
  }
  RecordText& Member(std::string_view name, std::int64_t value) {
    // The temporary string lives until the whole return expression ends, by which time the inner
    // call has copied it.
    return Member(name, std::string_view(std::to_string(value)));
  }
  RecordText& Member(std::string_view name, bool value) {
    // A bare literal would prefer the pointer-to-bool conversion over string_view, choose this
    // overload again and recurse without end; hence the explicit views.
    return Member(name, value ? std::string_view("True") : std::string_view("False"));
  }

  // Moves the text out, so it must be the last call on a builder.
  std::string Finish() {
    text_.append(" }");
    return std::move(text_);
  }

 private:
  std::string text_;
  bool first_ = true;
};

}  // namespace

Chunk::Chunk(const Package::RecordKey&, const platform::Sha256Digest& sha256, std::int32_t bytes)
    : sha256_(sha256), bytes_(bytes) {}

std::string Chunk::ToString() const {
  // Widened by hand because a plain int32 converts equally well to int64 and to bool, which would
  // make the Member call ambiguous.
  return RecordText("Chunk").Member("Sha256", sha256_.Hex()).Member("Bytes", std::int64_t{bytes_}).Finish();
}

bool Chunk::operator==(const Chunk& other) const {
  if (this == &other) return true;
  return sha256_ == other.sha256_ && bytes_ == other.bytes_;
}

std::size_t Chunk::GetHashCode() const {
  return HashBuilder("Chunk").Add(sha256_).Add(static_cast<std::size_t>(bytes_)).Result();
}

// Requires bytes in 0..kMaxBytes and a path of at most kMaxPathSize characters: the parts are ORed
// unmasked, so a larger one would spill into its neighbour. For 5 bytes, a 3-character path and
// the execute flag, packed_ is 5 | 3 << 37 | 1 << 63; Path() shifts right by 37 and its mask drops
// the flag, leaving 3.
PackageFile::PackageFile(const Package::RecordKey&, std::string_view path, std::int64_t bytes,
                         const platform::Sha256Digest& sha256, bool executable,
                         ChunkList chunks)
    : path_(path.data()),
      packed_(static_cast<std::uint64_t>(bytes) |
              static_cast<std::uint64_t>(path.size()) << kBytesBits |
              (executable ? kExecutableBit : 0)),
      sha256_(sha256),
      chunks_(std::move(chunks)) {}

std::string PackageFile::ToString() const {
  return RecordText("PackageFile")
      .Member("Path", Path())
      .Member("Bytes", Bytes())
      .Member("Sha256", sha256_.Hex())
      .Member("Executable", Executable())
      .Member("Chunks", kChunkListText)
      .Finish();
}

bool PackageFile::operator==(const PackageFile& other) const {
  if (this == &other) return true;
  // Equal packed_ words settle file length, path length and execute flag at once.
  return Path() == other.Path() && packed_ == other.packed_ &&
         sha256_ == other.sha256_ && chunks_ == other.chunks_;
}

std::size_t PackageFile::GetHashCode() const {
  return HashBuilder("PackageFile")
      .Add(Path())
      .Add(static_cast<std::size_t>(Bytes()))
      .Add(sha256_)
      .Add(static_cast<std::size_t>(Executable()))
      .Add(static_cast<const void*>(chunks_.get()))
      .Result();
}

// The file list must not be null, since Files() dereferences it without a test; an empty list is
// fine.
PackageManifest::PackageManifest(const Package::RecordKey&, std::string package,
                                 std::string platform, std::string entrypoint,
                                 std::string launcher, std::string release_id,
                                 std::int64_t launcher_sequence, std::int32_t launcher_handoff,
                                 std::int32_t update_protocol, bool development, FileList files,
                                 std::optional<std::string> mac_team)
    : package_(std::move(package)),
      platform_(std::move(platform)),
      entrypoint_(std::move(entrypoint)),
      launcher_(std::move(launcher)),
      release_id_(std::move(release_id)),
      launcher_sequence_(launcher_sequence),
      launcher_handoff_(launcher_handoff),
      update_protocol_(update_protocol),
      development_(development),
      files_(std::move(files)),
      mac_team_(std::move(mac_team)) {}

std::string PackageManifest::ToString() const {
  // An absent team prints like an empty one, with nothing after "MacTeam = ", although operator==
  // keeps the two apart.
  return RecordText("PackageManifest")
      .Member("Package", package_)
      .Member("Platform", platform_)
      .Member("Entrypoint", entrypoint_)
      .Member("Launcher", launcher_)
      .Member("ReleaseId", release_id_)
      .Member("LauncherSequence", launcher_sequence_)
      .Member("LauncherHandoff", std::int64_t{launcher_handoff_})
      .Member("UpdateProtocol", std::int64_t{update_protocol_})
      .Member("Development", development_)
      .Member("Files", kFileListText)
      .Member("MacTeam", mac_team_ ? std::string_view(*mac_team_) : std::string_view())
      .Finish();
}

bool PackageManifest::operator==(const PackageManifest& other) const {
  if (this == &other) return true;
  return package_ == other.package_ && platform_ == other.platform_ &&
         entrypoint_ == other.entrypoint_ && launcher_ == other.launcher_ &&
         release_id_ == other.release_id_ && launcher_sequence_ == other.launcher_sequence_ &&
         launcher_handoff_ == other.launcher_handoff_ &&
         update_protocol_ == other.update_protocol_ && development_ == other.development_ &&
         files_ == other.files_ && mac_team_ == other.mac_team_;
}

std::size_t PackageManifest::GetHashCode() const {
  // The list's address goes into the hash, so the value has meaning only within one run of the
  // process and is not for storing.
  return HashBuilder("PackageManifest")
      .Add(package_)
      .Add(platform_)
      .Add(entrypoint_)
      .Add(launcher_)
      .Add(release_id_)
      .Add(static_cast<std::size_t>(launcher_sequence_))
      .Add(static_cast<std::size_t>(launcher_handoff_))
      .Add(static_cast<std::size_t>(update_protocol_))
      .Add(static_cast<std::size_t>(development_))
      .Add(static_cast<const void*>(files_.get()))
      .Add(mac_team_)
      .Result();
}

}  // namespace nivalet
