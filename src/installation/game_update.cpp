#include "installation/game_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include "installation/chunk_cache.h"
#include "platform/aligned_buffer.h"
#include "platform/errors.h"
#include "platform/file_descriptor.h"
#include "platform/json.h"
#include "platform/output.h"
#include "platform/path_text.h"
#include "platform/sha256.h"
#include "platform/system_failure.h"
#include "verification/manifest_authentication.h"
#include "verification/path_rules.h"
#include "verification/tree_verification.h"

namespace nivalet::GameUpdate {
namespace {

using platform::Fd;


bool IsDirectoryFollowingLinks(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Stores into the cache every missing chunk that the previous installation
// holds at the place its own signed manifest says. The installation itself
// is not trusted: every chunk read is checked by Store before it counts.
void ReuseFromPrevious(const std::string& previous, int cache,
                       std::unordered_map<platform::Sha256Digest, Chunk>& missing,
                       platform::AlignedBuffer& scratch) {
  // The text is needed only to authenticate: it goes before any chunk is read.
  const PackageManifest previous_manifest = [&] {
    const auto manifest_bytes = Package::ReadBounded(
        platform::JoinPath(previous, std::string(Package::kManifestName)), Package::kManifestBound);
    const auto signature_bytes = Package::ReadBounded(
        platform::JoinPath(previous, std::string(Package::kSignatureName)), Package::kSignatureBound);
    return Package::Authenticate(manifest_bytes, signature_bytes);
  }();
  if (previous_manifest.UpdateProtocol() != 1) return;

  platform::AlignedBuffer chunk_bytes;

  for (const PackageFile& file : previous_manifest.Files()) {
    if (missing.empty()) return;  // nothing left that another file could supply
    const std::string path = platform::JoinPath(previous, file.Path());
    // O_NOFOLLOW passes over a link in the last component; O_NONBLOCK and
    // the regular-file test pass over FIFOs and devices, which could block
    // the update or never end.
    Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
      platform::ThrowFileSystemError(errno, "Could not open previous installation file", path);
    }
    struct stat status;
    if (fstat(fd.get(), &status) != 0) {
      platform::ThrowFileSystemError(errno, "Could not inspect previous installation file", path);
    }
    if (!S_ISREG(status.st_mode)) continue;

    std::int64_t offset = 0;
    for (const Chunk& chunk : file.Chunks()) {
      auto wanted = missing.find(chunk.Sha256());
      if (wanted == missing.end()) {
        offset += chunk.Bytes();
        continue;
      }
      chunk_bytes.Reserve(static_cast<std::size_t>(chunk.Bytes()));
      const std::span<std::uint8_t> bytes = chunk_bytes.first(static_cast<std::size_t>(chunk.Bytes()));
      if (!ReadExactlyOrFalse(fd.get(), offset, bytes)) break;
      try {
        Store(cache, wanted->second, bytes, scratch);
      } catch (const InvalidDataError&) {
        continue;  // this copy differs from the signed chunk; it stays missing
      }
      missing.erase(wanted);
    }
  }
}

}  // namespace

std::vector<Chunk> Plan(const PackageManifest& manifest, const std::string& previous_installation,
                        const std::string& cache_directory) {
  // Reopened through the directory that was checked, never re-resolved.
  const Package::RealDirectory checked = Package::OpenRealDirectory(cache_directory);
  Fd cache(openat(checked.descriptor.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cache.valid()) platform::ThrowFileSystemError(errno, "Could not open chunk cache", cache_directory);

  std::vector<Chunk> needed;
  {
    std::unordered_set<platform::Sha256Digest> seen;
    for (const PackageFile& file : manifest.Files()) {
      for (const Chunk& chunk : file.Chunks()) {
        if (seen.insert(chunk.Sha256()).second) needed.push_back(chunk);
      }
    }
  }

  // Every chunk file is read into this one buffer, and every check of the
  // cache after it.
  platform::AlignedBuffer scratch;
  std::unordered_map<platform::Sha256Digest, Chunk> missing;
  for (const Chunk& chunk : needed) {
    const Inspection found = Inspect(cache.get(), chunk, scratch);
    if (found.bytes) continue;
    // Only an entry that was there and invalid is removed (a stale file, or
    // a link itself, never its target): another process may store the
    // chunk under its name at any moment.
    if (found.invalid) RemoveInvalid(cache.get(), chunk, *found.invalid, scratch);
    missing.emplace(chunk.Sha256(), chunk);
  }

  if (previous_installation != "-" && !missing.empty() &&
      IsDirectoryFollowingLinks(previous_installation)) {
    try {
      ReuseFromPrevious(previous_installation, cache.get(), missing, scratch);
    } catch (const IoError&) {
    } catch (const AccessDeniedError&) {
    } catch (const InvalidDataError&) {
    } catch (const JsonSyntaxError&) {
    }
  }

  std::vector<Chunk> plan;
  for (const Chunk& chunk : needed) {
    if (missing.count(chunk.Sha256())) plan.push_back(chunk);
  }
  return plan;
}

std::string PlanReport(const PackageManifest& manifest, const platform::Sha256Digest& manifest_sha256,
                       const std::vector<Chunk>& plan) {
  platform::json::Writer writer;
  writer.BeginObject()
      .Key("release_id").String(manifest.ReleaseId())
      .Key("manifest_sha256").String(manifest_sha256.Hex())
      .Key("missing").BeginArray();
  for (const Chunk& chunk : plan) {
    writer.BeginObject().Key("sha256").String(chunk.Sha256().Hex()).Key("bytes").Number(chunk.Bytes()).EndObject();
  }
  writer.EndArray().EndObject();
  return writer.Text();
}

void Command(const std::vector<std::string>& arguments) {
  if (arguments.size() != 6) throw ArgumentError(kInvalidUpdateArgumentsMessage);
  std::vector<std::uint8_t> manifest_bytes = Package::ReadBounded(arguments[1], Package::kManifestBound);
  const auto signature_bytes = Package::ReadBounded(arguments[2], Package::kSignatureBound);
  const PackageManifest manifest = Package::Authenticate(manifest_bytes, signature_bytes);
  if (manifest.UpdateProtocol() != 1 || manifest.LauncherHandoff() != 1) {
    throw InvalidDataError(kNoIncrementalUpdatesMessage);
  }
  if (arguments[0] == "--update-plan") {
    if (arguments[5] != "-") throw ArgumentError(kInvalidPlanArgumentsMessage);
    // The report needs only the text's digest; the text itself goes before
    // the plan reads the previous installation's manifest and chunks.
    const platform::Sha256Digest manifest_sha256 = platform::Sha256Of(manifest_bytes);
    std::vector<std::uint8_t>().swap(manifest_bytes);
    const std::vector<Chunk> plan = Plan(manifest, arguments[3], arguments[4]);
    const std::string report = PlanReport(manifest, manifest_sha256, plan);
    platform::WriteRaw(std::span(reinterpret_cast<const std::uint8_t*>(report.data()), report.size()));
  } else if (arguments[0] == "--update-install") {
    if (arguments[3] != "-") throw ArgumentError(kInvalidInstallArgumentsMessage);
    Install(manifest, manifest_bytes, signature_bytes, arguments[4], arguments[5]);
  } else {
    throw ArgumentError(kUnknownUpdateCommandMessage);
  }
}

}  // namespace nivalet::GameUpdate
