#include "installation/game_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "installation/chunk_cache.h"
#include "installation/staging_directory.h"
#include "platform/aligned_buffer.h"
#include "platform/errors.h"
#include "platform/file_descriptor.h"
#include "platform/file_system.h"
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

constexpr std::string_view kUpdateStageKind = "update";

using platform::Fd;


bool IsDirectoryFollowingLinks(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The needed chunks that the cache lacks, found by digest through their
// positions in the needed list, sorted by digest: eight bytes a chunk,
// where a hash table of copies of the chunks took about a hundred.
class MissingChunks {
 public:
  explicit MissingChunks(const std::vector<Chunk>& needed) : needed_(needed), found_(needed.size()) {}

  void Add(std::size_t position) { positions_.push_back(position); }
  // Called once all are added.
  void Sort() {
    std::sort(positions_.begin(), positions_.end(),
              [&](std::size_t left, std::size_t right) { return Digest(left) < Digest(right); });
    remaining_ = positions_.size();
  }

  bool empty() const { return remaining_ == 0; }
  // The needed chunk with this digest while it is still missing.
  const Chunk* Find(const platform::Sha256Digest& digest) const {
    const auto at = std::lower_bound(positions_.begin(), positions_.end(), digest.View(),
                                     [&](std::size_t position, std::string_view wanted) {
                                       return Digest(position) < wanted;
                                     });
    if (at == positions_.end() || Digest(*at) != digest.View() || found_[*at]) return nullptr;
    return &needed_[*at];
  }
  void MarkFound(const Chunk& chunk) {
    found_[static_cast<std::size_t>(&chunk - needed_.data())] = true;
    --remaining_;
  }

 private:
  std::string_view Digest(std::size_t position) const { return needed_[position].Sha256().View(); }

  const std::vector<Chunk>& needed_;
  std::vector<std::size_t> positions_;
  std::vector<bool> found_;  // by position in the needed list
  std::size_t remaining_ = 0;
};

// Stores into the cache every missing chunk that the previous installation
// holds at the place its own signed manifest says. The installation itself
// is not trusted: every chunk read is checked by Store before it counts.
void ReuseFromPrevious(const std::string& previous, int cache, MissingChunks& missing,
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
      const Chunk* const wanted = missing.Find(chunk.Sha256());
      if (!wanted) {
        offset += chunk.Bytes();
        continue;
      }
      chunk_bytes.Reserve(static_cast<std::size_t>(chunk.Bytes()));
      const std::span<std::uint8_t> bytes = chunk_bytes.first(static_cast<std::size_t>(chunk.Bytes()));
      if (!ReadExactlyOrFalse(fd.get(), offset, bytes)) break;
      try {
        Store(cache, *wanted, bytes, scratch);
      } catch (const InvalidDataError&) {
        continue;  // this copy differs from the signed chunk; it stays missing
      }
      missing.MarkFound(*wanted);
    }
  }
}

}  // namespace

std::vector<Chunk> DistinctChunks(const PackageManifest& manifest) {
  std::vector<Chunk> all;
  for (const PackageFile& file : manifest.Files()) {
    all.insert(all.end(), file.Chunks().begin(), file.Chunks().end());
  }
  // Positions ordered by digest, the first listed first among equal ones,
  // pick out each digest's first place without a table of digests.
  std::vector<std::size_t> order(all.size());
  for (std::size_t position = 0; position < order.size(); ++position) order[position] = position;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t left, std::size_t right) {
    return all[left].Sha256().View() < all[right].Sha256().View();
  });
  std::vector<bool> first(all.size());
  std::size_t count = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i == 0 || all[order[i]].Sha256() != all[order[i - 1]].Sha256()) {
      first[order[i]] = true;
      ++count;
    }
  }
  std::vector<Chunk> distinct;
  distinct.reserve(count);
  for (std::size_t position = 0; position < all.size(); ++position) {
    if (first[position]) distinct.push_back(all[position]);
  }
  return distinct;
}

std::vector<Chunk> Plan(const std::vector<Chunk>& needed, const std::string& previous_installation,
                        const std::string& cache_directory) {
  // Reopened through the directory that was checked, never re-resolved.
  const Package::RealDirectory checked = Package::OpenRealDirectory(cache_directory);
  Fd cache(openat(checked.descriptor.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cache.valid()) platform::ThrowFileSystemError(errno, "Could not open chunk cache", cache_directory);

  // Every chunk file is read into this one buffer, and every check of the
  // cache after it.
  platform::AlignedBuffer scratch;
  MissingChunks missing(needed);
  for (std::size_t position = 0; position < needed.size(); ++position) {
    const Chunk& chunk = needed[position];
    const Inspection found = Inspect(cache.get(), chunk, scratch);
    if (found.bytes) continue;
    // Only an entry that was there and invalid is removed (a stale file, or
    // a link itself, never its target): another process may store the
    // chunk under its name at any moment.
    if (found.invalid) RemoveInvalid(cache.get(), chunk, *found.invalid, scratch);
    missing.Add(position);
  }
  missing.Sort();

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
    if (missing.Find(chunk.Sha256())) plan.push_back(chunk);
  }
  return plan;
}

std::string PlanReport(std::string_view release_id, const platform::Sha256Digest& manifest_sha256,
                       const std::vector<Chunk>& plan) {
  platform::json::Writer writer;
  writer.BeginObject()
      .Key("release_id").String(release_id)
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
  std::optional<PackageManifest> manifest(Package::Authenticate(manifest_bytes, signature_bytes));
  if (manifest->UpdateProtocol() != 1 || manifest->LauncherHandoff() != 1) {
    throw InvalidDataError(kNoIncrementalUpdatesMessage);
  }
  if (arguments[0] == "--update-plan") {
    if (arguments[5] != "-") throw ArgumentError(kInvalidPlanArgumentsMessage);
    // The report needs only the text's digest, the release and the chunk
    // list; text and manifest go before the plan reads the previous
    // installation's manifest and chunks.
    const platform::Sha256Digest manifest_sha256 = platform::Sha256Of(manifest_bytes);
    std::vector<std::uint8_t>().swap(manifest_bytes);
    const std::string release_id = manifest->ReleaseId();
    const std::vector<Chunk> needed = DistinctChunks(*manifest);
    manifest.reset();
    const std::vector<Chunk> plan = Plan(needed, arguments[3], arguments[4]);
    const std::string report = PlanReport(release_id, manifest_sha256, plan);
    platform::WriteRaw(std::span(reinterpret_cast<const std::uint8_t*>(report.data()), report.size()));
  } else if (arguments[0] == "--update-install") {
    if (arguments[3] != "-") throw ArgumentError(kInvalidInstallArgumentsMessage);
    Install(std::move(*manifest), std::move(manifest_bytes), signature_bytes, arguments[4], arguments[5]);
  } else {
    throw ArgumentError(kUnknownUpdateCommandMessage);
  }
}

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
