#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/sha256.h"

// Immutable records of a verified distribution manifest. Only the
// authenticating code can create them (it alone can make a RecordKey), so
// holding a PackageManifest means holding a manifest that the trusted key
// signed and that obeys every manifest rule.
//
// Value semantics: fields compare by value, except list fields, which compare
// by identity of the list object. Every record is created with lists of its
// own, so a PackageFile or PackageManifest equals only itself (and copies of
// its handle), while two Chunks with the same digest and length are equal.
namespace nivalet {

namespace Package {
class RecordKey;
}

class Chunk {
 public:
  Chunk(const Package::RecordKey&, const platform::Sha256Digest& sha256, std::int32_t bytes);

  const platform::Sha256Digest& Sha256() const { return sha256_; }
  std::int32_t Bytes() const { return bytes_; }

  std::string ToString() const;
  bool operator==(const Chunk& other) const;
  template <typename Other>
  bool Equals(const Other& other) const;
  std::size_t GetHashCode() const;

 private:
  platform::Sha256Digest sha256_;
  std::int32_t bytes_;
};

using ChunkList = std::shared_ptr<const std::vector<Chunk>>;

class PackageFile {
 public:
  // `path` lies in memory that the owner of `chunks` keeps: the records of
  // one manifest share one block of path text, kept alive by each record
  // (and each copy of one) through its chunk list's owner, rather than a
  // string of their own each.
  PackageFile(const Package::RecordKey&, std::string_view path, std::int64_t bytes,
              const platform::Sha256Digest& sha256, bool executable, ChunkList chunks);

  // The longest file and the longest path that a record can hold.
  static constexpr std::int64_t kMaxBytes = (std::int64_t{1} << 37) - 1;
  static constexpr std::size_t kMaxPathSize = (std::size_t{1} << 26) - 1;

  std::string_view Path() const {
    return {path_, static_cast<std::size_t>(packed_ >> kBytesBits & kPathSizeMask)};
  }
  std::int64_t Bytes() const { return static_cast<std::int64_t>(packed_ & kBytesMask); }
  const platform::Sha256Digest& Sha256() const { return sha256_; }
  bool Executable() const { return (packed_ & kExecutableBit) != 0; }
  const std::vector<Chunk>& Chunks() const { return *chunks_; }

  std::string ToString() const;
  bool operator==(const PackageFile& other) const;
  template <typename Other>
  bool Equals(const Other& other) const;
  std::size_t GetHashCode() const;

 private:
  // A manifest of 100,000 files keeps 100,000 of these records, so the
  // signed length (bits 0-36), the path's length (bits 37-62) and the
  // execute flag (bit 63) share one word.
  static constexpr int kBytesBits = 37;
  static constexpr std::uint64_t kBytesMask = static_cast<std::uint64_t>(kMaxBytes);
  static constexpr std::uint64_t kPathSizeMask = kMaxPathSize;
  static constexpr std::uint64_t kExecutableBit = std::uint64_t{1} << 63;
  static_assert(kBytesMask == (std::uint64_t{1} << kBytesBits) - 1 &&
                (kPathSizeMask << kBytesBits >> kBytesBits) == kPathSizeMask &&
                (kPathSizeMask << kBytesBits & kExecutableBit) == 0);
  const char* path_;
  std::uint64_t packed_;
  platform::Sha256Digest sha256_;
  ChunkList chunks_;
};

using FileList = std::shared_ptr<const std::vector<PackageFile>>;

class PackageManifest {
 public:
  PackageManifest(const Package::RecordKey&, std::string package, std::string platform,
                  std::string entrypoint, std::string launcher, std::string release_id,
                  std::int64_t launcher_sequence, std::int32_t launcher_handoff,
                  std::int32_t update_protocol, bool development, FileList files,
                  std::optional<std::string> mac_team);

  const std::string& Package() const { return package_; }
  const std::string& Platform() const { return platform_; }
  const std::string& Entrypoint() const { return entrypoint_; }
  const std::string& Launcher() const { return launcher_; }
  const std::string& ReleaseId() const { return release_id_; }
  std::int64_t LauncherSequence() const { return launcher_sequence_; }
  std::int32_t LauncherHandoff() const { return launcher_handoff_; }
  std::int32_t UpdateProtocol() const { return update_protocol_; }
  bool Development() const { return development_; }
  const std::vector<PackageFile>& Files() const { return *files_; }
  const std::optional<std::string>& MacTeam() const { return mac_team_; }

  std::string ToString() const;
  bool operator==(const PackageManifest& other) const;
  template <typename Other>
  bool Equals(const Other& other) const;
  std::size_t GetHashCode() const;

 private:
  std::string package_;
  std::string platform_;
  std::string entrypoint_;
  std::string launcher_;
  std::string release_id_;
  std::int64_t launcher_sequence_;
  std::int32_t launcher_handoff_;
  std::int32_t update_protocol_;
  bool development_;
  FileList files_;
  std::optional<std::string> mac_team_;
};

// Comparing a record with an object of another type is never true.
template <typename Other>
bool Chunk::Equals(const Other& other) const {
  if constexpr (std::is_same_v<Other, Chunk>) return *this == other; else return false;
}
template <typename Other>
bool PackageFile::Equals(const Other& other) const {
  if constexpr (std::is_same_v<Other, PackageFile>) return *this == other; else return false;
}
template <typename Other>
bool PackageManifest::Equals(const Other& other) const {
  if constexpr (std::is_same_v<Other, PackageManifest>) return *this == other; else return false;
}

// The result of verifying an installation directory: the manifest and the
// exact bytes it was authenticated from (never read a second time).
struct VerifiedManifest {
  PackageManifest Manifest;
  // Shared with the records, whose paths may be views of these bytes.
  std::shared_ptr<const std::vector<std::uint8_t>> ManifestBytes;
};

}  // namespace nivalet

// Records hash through GetHashCode, so they can key unordered containers.
template <>
struct std::hash<nivalet::Chunk> {
  std::size_t operator()(const nivalet::Chunk& chunk) const { return chunk.GetHashCode(); }
};
template <>
struct std::hash<nivalet::PackageFile> {
  std::size_t operator()(const nivalet::PackageFile& file) const { return file.GetHashCode(); }
};
template <>
struct std::hash<nivalet::PackageManifest> {
  std::size_t operator()(const nivalet::PackageManifest& manifest) const {
    return manifest.GetHashCode();
  }
};
