#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "installation/chunk_cache.h"
#include "installation/game_update.h"
#include "installation/staging_directory.h"
#include "platform/aligned_buffer.h"
#include "platform/errors.h"
#include "platform/file_descriptor.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "verification/manifest_authentication.h"
#include "verification/path_rules.h"
#include "verification/tree_verification.h"

namespace nivalet::GameUpdate {
namespace {

constexpr std::string_view kUpdateStageKind = "update";

}  // namespace

void Install(PackageManifest manifest, std::vector<std::uint8_t> manifest_bytes,
             std::span<const std::uint8_t> signature_bytes, const std::string& cache_directory,
             const std::string& destination) {
  // The cache and the destination's parent are held from their checks on,
  // so the directories that were checked are the ones used.
  const Package::RealDirectory cache = Package::OpenRealDirectory(cache_directory);
  const installation::NewDestination place =
      installation::CheckNewDestination(destination, kInstallDestinationExistsMessage);

  const std::string& parent = place.parent.path;
  const platform::Fd cache_for_reading = platform::OpenDirectoryAt(cache.descriptor.get(), ".", cache.path);
  const platform::Fd parent_for_stage =
      platform::OpenDirectoryAt(place.parent.descriptor.get(), ".", parent);
  installation::WithStaging(
      parent_for_stage.get(), parent, kUpdateStageKind, [&](installation::StagingDirectory& stage) {
        {
          // The manifest, and the buffer every chunk is read into (no file
          // is ever held whole in memory), live only while the files are
          // written: the verification below holds a manifest of its own.
          const PackageManifest listed = std::move(manifest);
          platform::AlignedBuffer buffer;
          // Files of one directory mostly follow each other in the list:
          // the directory the last file went into serves the next one too.
          std::optional<platform::Fd> holder;
          std::string_view holder_part;  // the path before the last '/'
          for (const PackageFile& file : listed.Files()) {
            const std::string_view path = file.Path();
            const std::string_view part = path.substr(0, path.rfind('/') + 1);
            if (!holder || part != holder_part) {
              holder = stage.CreateParentDirectories(path);
              holder_part = part;
            }
            installation::StagedFile target = stage.CreateFile(*holder, path);
            for (const Chunk& chunk : file.Chunks()) {
              const std::optional<std::span<const std::uint8_t>> bytes =
                  Cached(cache_for_reading.get(), chunk, buffer);
              if (!bytes) throw InvalidDataError(kChunkUnavailablePrefix + chunk.Sha256().Hex());
              target.Write(*bytes);
            }
            target.Finish(installation::ListedFileMode(file.Executable()));
          }
        }
        stage.WriteFile(Package::kManifestName, manifest_bytes);
        std::vector<std::uint8_t>().swap(manifest_bytes);
        stage.WriteFile(Package::kSignatureName, signature_bytes);
        Package::VerifyDirectory(stage.fd(), stage.path());
        stage.Publish(place.name);
      });
}

}  // namespace nivalet::GameUpdate
