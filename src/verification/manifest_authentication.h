#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "verification/manifest_records.h"

namespace nivalet::platform::json {
class Value;
}

// Authentication of a signed distribution manifest: the signature under the
// trusted key, then every manifest rule. Nothing here reads files.
namespace nivalet::Package {

// The longest manifest and signature file that are read at all.
inline constexpr std::int32_t kManifestBound = 16'777'216;
inline constexpr std::int32_t kSignatureBound = 16'384;
// What an authentic manifest may list: at most this many files, each of at
// most kMaxFileBytes, in chunks of at most kMaxChunkBytes.
inline constexpr std::size_t kMaxFiles = 100'000;
inline constexpr std::int64_t kMaxFileBytes = std::int64_t{1} << 36;
inline constexpr std::int32_t kMaxChunkBytes = std::int32_t{1} << 22;

inline constexpr std::string_view kManifestName = "MANIFEST.json";
inline constexpr std::string_view kSignatureName = "MANIFEST.json.minisig";
// Where a macOS bundle keeps them; this platform accepts no bundle.
inline constexpr std::string_view kBundleManifestName = "Contents/Resources/MANIFEST.json";
inline constexpr std::string_view kBundleSignatureName = "Contents/Resources/MANIFEST.json.minisig";

// The platform string that manifests and channel documents must name.
inline constexpr std::string_view Platform = "linux-amd64";

// Proves the signature under the trusted key and every manifest rule, in
// their fixed order. On success returns the record; on failure raises the
// first broken rule's failure and keeps nothing.
PackageManifest Authenticate(std::span<const std::uint8_t> manifest,
                             std::span<const std::uint8_t> signature);
// The same for manifest bytes that the records may keep: a path that the
// manifest writes without escapes is then a view of these very bytes rather
// than a copy, and they live as long as any record of the manifest does.
PackageManifest Authenticate(std::shared_ptr<const std::vector<std::uint8_t>> manifest,
                             std::span<const std::uint8_t> signature);

// The passkey that the record constructors demand. Only Authenticate can make
// one, so no record exists that did not pass every manifest rule.
class RecordKey {
 public:
  RecordKey(const RecordKey&) = delete;
  RecordKey& operator=(const RecordKey&) = delete;

 private:
  RecordKey() {}
  friend PackageManifest Authenticate(std::span<const std::uint8_t> manifest,
                                      std::span<const std::uint8_t> signature);
  friend PackageManifest Authenticate(std::shared_ptr<const std::vector<std::uint8_t>> manifest,
                                      std::span<const std::uint8_t> signature);
};

// Reads the string member `key` of a JSON object of a signed document.
// MissingKeyError when the key is absent; InvalidDataError "Missing <key>"
// when it holds null; InvalidOperationError when the value is not an object
// or the member is of another kind or not valid UTF-8.
std::string RequiredString(const platform::json::Value& object, std::string_view key);

}  // namespace nivalet::Package
