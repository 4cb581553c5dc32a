#include <optional>
#include <string>

#include "installation/chunk_cache.h"
#include "installation/game_update.h"
#include "installation/staging_directory.h"
#include "platform/aligned_buffer.h"
#include "platform/errors.h"
#include "platform/file_descriptor.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "verification/package.h"

namespace nivalet::GameUpdate {
namespace {

constexpr std::string_view kUpdateStageKind = "update";
constexpr mode_t kExecutableMode = 0755;
constexpr mode_t kPlainFileMode = 0644;

void WriteMetadataFile(installation::StagingDirectory& stage, std::string_view name,
                       std::span<const std::uint8_t> bytes) {
  installation::StagedFile file = stage.CreateFile(name);
  file.Write(bytes);
  file.Finish();
}

}  // namespace

void Install(const PackageManifest& manifest, std::span<const std::uint8_t> manifest_bytes,
             std::span<const std::uint8_t> signature_bytes, const std::string& cache_directory,
             const std::string& destination) {
  // The cache and the parent are held from their checks on, and the
  // destination is tested by the normalised text that names it below that
  // parent, so the directories that were checked are the ones used.
  const Package::RealDirectory cache = Package::OpenRealDirectory(cache_directory);
  const std::string absolute = platform::AbsoluteNormalized(destination);
  // A trailing '/' keeps asking for a directory, as the spelling did.
  const std::string tested = destination.ends_with('/') && absolute != "/" ? absolute + "/" : absolute;
  if (platform::Exists(tested)) throw IoError(kInstallDestinationExistsMessage);
  // A destination spelled with a trailing '/' is its own parent, which does
  // not exist yet, so such a request fails here.
  const std::string parent = platform::ParentDirectory(destination);
  const Package::RealDirectory parent_directory = Package::OpenRealDirectory(parent);
  // A destination spelled so that it names the parent itself ("/a/b/.")
  // can only pass the test above if it appeared meanwhile; it must not be
  // taken for a name below the parent.
  const std::string destination_name(platform::LastComponent(absolute));
  if (platform::ParentDirectory(absolute) != parent || destination_name.empty()) {
    throw IoError(kInstallDestinationExistsMessage);
  }

  const platform::Fd cache_for_reading = platform::OpenDirectoryAt(cache.descriptor.get(), ".", cache.path);
  const platform::Fd parent_for_stage =
      platform::OpenDirectoryAt(parent_directory.descriptor.get(), ".", parent);
  installation::WithStaging(
      parent_for_stage.get(), parent, kUpdateStageKind, [&](installation::StagingDirectory& stage) {
        // One chunk at a time, each read into this one buffer: no file is
        // ever held whole in memory.
        platform::AlignedBuffer buffer;
        for (const PackageFile& file : manifest.Files()) {
          installation::StagedFile target = stage.CreateFile(file.Path());
          for (const Chunk& chunk : file.Chunks()) {
            const std::optional<std::span<const std::uint8_t>> bytes = Cached(cache_for_reading.get(), chunk, buffer);
            if (!bytes) throw InvalidDataError(kChunkUnavailablePrefix + chunk.Sha256().Hex());
            target.Write(*bytes);
          }
          target.Finish(file.Executable() ? kExecutableMode : kPlainFileMode);
        }
        WriteMetadataFile(stage, Package::kManifestName, manifest_bytes);
        WriteMetadataFile(stage, Package::kSignatureName, signature_bytes);
        Package::VerifyDirectory(stage.path());
        stage.Publish(destination_name);
      });
}

}  // namespace nivalet::GameUpdate
