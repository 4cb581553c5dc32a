#pragma once

#include <string>
#include <string_view>

#include "verification/manifest_records.h"

// Repair: a new, verified installation built from a release ZIP archive.
namespace nivalet::Package {

inline constexpr std::string_view kRepairDestinationExistsMessage = "Repair destination already exists";
inline constexpr std::string_view kInvalidArchiveRootMessage = "Invalid archive root";
inline constexpr std::string_view kUnexpectedArchiveEntryMessage = "Unexpected archive entry";
inline constexpr std::string_view kUnsafeArchiveEntryMessage = "Unsafe archive entry";
inline constexpr std::string_view kArchiveMetadataMissingMessage = "Archive metadata missing";
inline constexpr std::string_view kArchiveMetadataTooLargeMessage = "Archive metadata too large";
inline constexpr std::string_view kArchiveDiffersMessage = "Archive differs from manifest";
// Followed by the listed file's path as the manifest writes it.
inline constexpr std::string_view kArchiveFileMissingMessage = "Archive file missing: ";

// The hidden name of a repair's staging directory begins with this.
inline constexpr std::string_view kRepairStageKind = "repair";

// Builds the installation that the release archive holds under its one top
// folder and moves it into place at `destination`, which must not exist.
// Nothing from the archive is used but what its signed manifest lists: every
// listed file is written with exactly mode 0755 or 0644 and verified right
// after, and the finished tree is verified as a whole before one rename
// (never replacing anything) publishes it. Both paths may be relative to the
// working directory. Prints nothing.
//
// On failure raises the first failure met (InvalidDataError with one of the
// messages above for a refused archive, the verification's own failures, the
// platform's failures otherwise); the destination has not been created and
// the staging directory has been removed. A failure to remove the staging
// directory is raised in place of the failure that caused the removal.
//
// Returns what the verification of the finished tree read: the tree that the
// rename published, whatever the destination's path text leads to by then.
VerifiedManifest Repair(const std::string& archive_path, const std::string& destination);

}  // namespace nivalet::Package
