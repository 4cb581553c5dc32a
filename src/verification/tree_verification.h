#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_descriptor.h"
#include "verification/manifest_records.h"

// Verification of installed trees: a directory holds exactly what its signed
// manifest lists, each file of the signed size, content and execute bit.
namespace nivalet::Package {

// The layout does not fit the manifest's macOS signing team.
inline constexpr std::string_view kInvalidPlacementMessage = "Invalid manifest placement";

// Reads a metadata file whole: refuses a symbolic link ("Linked metadata")
// and anything longer than `bound` ("Metadata too large").
std::vector<std::uint8_t> ReadBounded(const std::string& path, std::int32_t bound);

// A directory as every step after its check uses it: the caller's path made
// absolute and normalised as text, and that very directory held open
// (O_PATH: no read permission is needed to hold it; reopen "." through it to
// list or flush it). Later steps name it by `path` or, better, reach it
// through `descriptor`, never by the caller's own spelling, which the kernel
// may resolve elsewhere (a ".." after a symbolic link).
struct RealDirectory {
  std::string path;
  platform::Fd descriptor;
};

// Fails with "Directory must be real" unless the path, normalised as text,
// names an existing directory whose last component is not a symbolic link
// (links among the parents are allowed). On success the directory is held.
RealDirectory OpenRealDirectory(const std::string& path);

// OpenRealDirectory for a caller that goes on to use its own spelling: also
// "Directory must be real" when the kernel resolves the spelling to another
// directory than the normalised text names.
RealDirectory OpenRealDirectoryAsSpelled(const std::string& path);

// OpenRealDirectory without keeping the directory.
void EnsureRealDirectory(const std::string& path);

// Verifies one installed file against its record (size, SHA-256, execute
// bit). Messages end with file.Path(). The second form reads through the
// caller's buffer, which must not be empty.
void VerifyFile(const std::string& path, const PackageFile& file);
void VerifyFile(const std::string& path, const PackageFile& file, std::span<std::uint8_t> buffer);
// The same for `name`, one component in a directory held open (a link there
// is refused, never followed); messages show `shown` where the path form
// shows its path. For a tree being built, whose path text may by now lead
// elsewhere.
void VerifyFile(int directory, const std::string& name, const PackageFile& file,
                std::span<std::uint8_t> buffer, std::string_view shown);

// Proves that the directory holds exactly what its signed manifest lists.
VerifiedManifest VerifyDirectory(const std::string& directory);
// The same for a directory already held: the very directory is listed.
VerifiedManifest VerifyDirectory(const RealDirectory& directory);
// The same for a directory held by any descriptor (O_PATH will do); messages
// show `shown` as the path. A stage is verified so, through the descriptor it
// was built and is published with.
VerifiedManifest VerifyDirectory(int directory, const std::string& shown);

}  // namespace nivalet::Package

namespace nivalet::MacLauncherSeal {

// True for the three code-seal paths of a macOS bundle.
bool Owns(std::string_view relative_path);

// Always fails on this platform: a bundle needs macOS signature validation.
[[noreturn]] void Verify(const std::string& directory, const std::string& team);

}  // namespace nivalet::MacLauncherSeal
