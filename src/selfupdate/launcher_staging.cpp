#include "selfupdate/launcher_staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "installation/repair.h"
#include "platform/aligned_buffer.h"
#include "platform/errors.h"
#include "platform/executable_directory.h"
#include "platform/file_descriptor.h"
#include "platform/file_system.h"
#include "platform/https_client.h"
#include "platform/json.h"
#include "platform/output.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "platform/system_failure.h"
#include "platform/url.h"
#include "platform/utf8.h"
#include "selfupdate/worker.h"
#include "verification/build_constants.h"
#include "verification/manifest_authentication.h"
#include "verification/minisign.h"
#include "verification/path_rules.h"

namespace nivalet::SelfUpdate {
namespace {

namespace json = platform::json;

constexpr std::size_t kCopyBufferSize = 65'536;
// The download arrives in libcurl's blocks of at most 16 KiB; gathered into
// one aligned buffer, it reaches the file in large writes.
constexpr std::size_t kDownloadBufferSize = std::size_t{1} << 20;
constexpr mode_t kWorkerMode = 0700;

using json::Required;

[[noreturn]] void Refuse(std::string_view message) { throw InvalidDataError(std::string(message)); }

// A string member in which null stands for empty text.
std::string StringOrEmpty(const json::Value& object, std::string_view key) {
  const json::Value value = Required(object, key);
  return value.IsNull() ? std::string() : value.GetString();
}

// An absolute https URL without user information, query or fragment; even
// a bare "@", "?" or "#" is refused, since no honest address carries one.
bool IsPlainHttpsUrl(const platform::AbsoluteUrl& url) {
  return url.scheme == "https" && !url.has_user_info && !url.has_query && !url.has_fragment;
}

platform::AbsoluteUrl ChannelAddress(const std::string& text) {
  std::optional<platform::AbsoluteUrl> url = platform::ParseAbsoluteUrl(text);
  if (!url || !IsPlainHttpsUrl(*url)) Refuse(kInvalidUpdateUrlMessage);
  return std::move(*url);
}

struct ChannelRelease {
  std::int64_t sequence = 0;
  std::string release_id;
  std::string archive_sha256;
  platform::AbsoluteUrl archive_url;
};

// Reads the verified channel document key by key, in a fixed order, so that
// every key is judged before the next one is even looked at. Nothing when
// the channel's launcher is not newer than `installed_sequence`.
std::optional<ChannelRelease> ReadChannel(std::span<const std::uint8_t> document,
                                          std::int64_t installed_sequence,
                                          const platform::AbsoluteUrl& channel_url) {
  const json::Document parsed = json::Document::Parse(document);
  const json::Value root = parsed.Root();

  if (Required(root, "schema").GetInt32() != kChannelSchema) Refuse(kInvalidChannelMessage);
  const json::Value platform = Required(root, "platform");
  if (platform.IsNull() || platform.GetString() != Package::Platform) {
    Refuse(kInvalidChannelMessage);
  }

  ChannelRelease release;
  release.sequence = Required(root, "sequence").GetInt64();
  if (installed_sequence >= release.sequence) return std::nullopt;

  release.release_id = StringOrEmpty(root, "release_id");
  release.archive_sha256 = StringOrEmpty(root, "archive_sha256");
  // The channel states its text lengths in UTF-16 code units.
  if (platform::Utf16Length(release.release_id) != kChannelReleaseIdLength ||
      !Package::Hex(release.archive_sha256, kArchiveDigestLength)) {
    Refuse(kInvalidArchiveIdentityMessage);
  }

  const json::Value archive_url = Required(root, "archive_url");
  std::optional<platform::AbsoluteUrl> url;
  if (!archive_url.IsNull()) url = platform::ParseAbsoluteUrl(archive_url.GetString());
  // The archive must come from the very server that signed channel names,
  // as the URL parser normalises authorities (host case, default port).
  if (!url || !IsPlainHttpsUrl(*url) || url->authority != channel_url.authority) {
    Refuse(kInvalidArchiveUrlMessage);
  }
  release.archive_url = std::move(*url);
  return release;
}

void WriteDownloadLine(std::int64_t received, std::int64_t length) {
  platform::WriteLine(std::string(kDownloadLinePrefix) + std::to_string(received) + " " +
                      std::to_string(length));
}

// Streams the archive into a new file `name` of `directory` and returns its
// SHA-256, computed in the same pass. Each wait, for the headers and for
// every block, may last Timeout.
std::string DownloadArchive(const platform::AbsoluteUrl& url, int directory,
                            const std::string& name, const std::string& shown, bool report,
                            const std::string& ca_file_for_tests, const platform::Clock& clock) {
  platform::Fd file;
  platform::Sha256 digest;
  platform::AlignedBuffer pending(kDownloadBufferSize);
  std::size_t pending_bytes = 0;
  const auto write_pending = [&] {
    platform::WriteAll(file.get(), pending.first(pending_bytes), shown);
    pending_bytes = 0;
  };
  std::int64_t length = 0;
  std::int64_t received = 0;
  platform::Clock::TimePoint stopwatch;

  platform::HttpsGet(
      url, RequestOptions(platform::HttpsDeadline::RestartingPerBlock, ca_file_for_tests, clock),
      [&](int status, std::optional<std::int64_t> content_length) {
        if (status != 200) {
          throw IoError(std::string(kArchiveHttpMessagePrefix) + std::to_string(status));
        }
        file = platform::CreateFileAt(directory, name, shown);
        length = content_length.value_or(0);
        if (report) WriteDownloadLine(0, length);
        stopwatch = clock.Now();
        return true;
      },
      [&](std::span<const std::uint8_t> block) {
        received += static_cast<std::int64_t>(block.size());
        if (received > kArchiveLimit) Refuse(kArchiveTooLargeMessage);
        digest.Update(block);
        while (!block.empty()) {
          const std::size_t taken = std::min(block.size(), pending.size() - pending_bytes);
          std::memcpy(pending.data() + pending_bytes, block.data(), taken);
          pending_bytes += taken;
          block = block.subspan(taken);
          if (pending_bytes == pending.size()) write_pending();
        }
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - stopwatch);
        if (elapsed >= kProgressInterval) {
          if (report) WriteDownloadLine(received, length);
          stopwatch = clock.Now();
        }
      });
  write_pending();

  if (report) {
    WriteDownloadLine(received, length);
    platform::WriteLine(kVerifyUpdateLine);
  }
  return digest.FinishHex();
}

// Copies the running program to a new file `name` of `directory`, never
// replacing anything there, with exactly mode 0700, flushed to the disk.
void CopyExecutable(const std::string& source, int directory, const std::string& name,
                    const std::string& shown) {
  const platform::Fd input(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input.valid()) platform::ThrowFileSystemError(errno, "Cannot open", source);
  // Closed before the worker starts: a file still open for writing cannot
  // be executed.
  const platform::Fd output = platform::CreateFileAt(directory, name, shown);
  const platform::AlignedBuffer buffer(kCopyBufferSize);
  for (;;) {
    const ssize_t count = platform::ReadUpTo(input.get(), buffer.span());
    if (count < 0) platform::ThrowFileSystemError(errno, "Cannot read", source);
    platform::WriteAll(output.get(), buffer.first(static_cast<std::size_t>(count)), shown);
    if (static_cast<std::size_t>(count) < buffer.size()) break;  // the end of the file
  }
  platform::SetExactMode(output.get(), kWorkerMode, shown);
  platform::Sync(output.get(), shown);
}

// Best-effort removal of the directory `name` in the held `parent`, never
// through its path: a directory moved there since, or a link put there,
// is not followed. What cannot be removed stays behind unreported.
void RemoveDirectoryAt(int parent, const std::string& name, const std::string& shown) noexcept {
  try {
    if (platform::IsRealDirectoryAt(parent, name, shown)) {
      platform::RemoveTreeAt(parent, name, shown, platform::RemovalMode::kBestEffort);
    }
  } catch (...) {
  }
}

// Creates the download directory `name` in `parent` and removes it, whatever
// it holds, when the call ends. The directory that holds it is held first,
// so the removal reaches the very directory the download was made in, and
// a failure to hold it leaves nothing behind.
class DownloadDirectory {
 public:
  DownloadDirectory(int parent, std::string name, std::string path)
      : parent_(platform::Duplicate(parent, path)), name_(std::move(name)), path_(std::move(path)) {
    platform::CreateDirectoryAt(parent_.get(), name_, path_);
  }
  ~DownloadDirectory() { RemoveDirectoryAt(parent_.get(), name_, path_); }
  DownloadDirectory(const DownloadDirectory&) = delete;
  DownloadDirectory& operator=(const DownloadDirectory&) = delete;

 private:
  platform::Fd parent_;
  std::string name_;
  std::string path_;
};

// Removes the stage directory and the worker executable, both names in the
// held parent directory, when the call fails before the worker, their owner
// from then on, has started.
class StagedUpdate {
 public:
  StagedUpdate(int parent, std::string stage_name, std::string worker_name, const std::string& parent_path)
      : parent_(platform::Duplicate(parent, parent_path)),
        stage_name_(std::move(stage_name)),
        worker_name_(std::move(worker_name)),
        stage_path_(platform::JoinPath(parent_path, stage_name_)) {}
  ~StagedUpdate() {
    if (handed_over_) return;
    RemoveDirectoryAt(parent_.get(), stage_name_, stage_path_);
    // unlinkat never follows the name: a link there goes, its target
    // stays; a directory there is left alone.
    struct stat status {};
    if (fstatat(parent_.get(), worker_name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(status.st_mode)) {
      unlinkat(parent_.get(), worker_name_.c_str(), 0);
    }
  }
  StagedUpdate(const StagedUpdate&) = delete;
  StagedUpdate& operator=(const StagedUpdate&) = delete;

  void HandOver() { handed_over_ = true; }

 private:
  platform::Fd parent_;
  std::string stage_name_;
  std::string worker_name_;
  std::string stage_path_;
  bool handed_over_ = false;
};

// The signed channel: both files fetched, the signature proved by the build's
// key, and only then the document read. Nothing when it names no launcher
// newer than the installed one.
std::optional<ChannelRelease> ReadSignedChannel(const PackageManifest& installed,
                                                const StageSettings& settings) {
  const platform::AbsoluteUrl channel_url = ChannelAddress(settings.channel_url);
  const platform::AbsoluteUrl signature_url =
      ChannelAddress(settings.channel_url + std::string(kChannelSignatureSuffix));
  const std::vector<std::uint8_t> document =
      Fetch(channel_url, kChannelDocumentLimit, settings.ca_file_for_tests, *settings.clock);
  const std::vector<std::uint8_t> signature =
      Fetch(signature_url, kChannelSignatureLimit, settings.ca_file_for_tests, *settings.clock);
  if (!Minisign::Verify(BuildConstants::TrustedPublicKey(), document, signature)) {
    Refuse(kInvalidChannelSignatureMessage);
  }
  return ReadChannel(document, installed.LauncherSequence(), channel_url);
}

// Builds the stage from the downloaded archive and proves that it holds the
// very launcher the channel named, of the installed package; then removes
// the archive, which is no longer needed.
void RepairCandidate(const ChannelRelease& release, const PackageManifest& installed,
                     int download_directory, const std::string& archive_name,
                     const std::string& archive_path, const std::string& stage_path) {
  // The tree verified through the stage's own descriptor and published by
  // its rename; a second look by path could read another tree.
  const VerifiedManifest candidate = Package::Repair(archive_path, stage_path);
  if (candidate.Manifest.ReleaseId() != release.release_id ||
      candidate.Manifest.LauncherSequence() != release.sequence ||
      candidate.Manifest.Package() != installed.Package()) {
    Refuse(kCandidateDiffersMessage);
  }

  if (unlinkat(download_directory, archive_name.c_str(), 0) != 0) {
    platform::ThrowFileSystemError(errno, "Cannot remove", archive_path);
  }
}

// Starts the worker executable on the stage, never waiting for it: it
// outlives this process. A named caller and its language reach the worker.
void StartWorker(const std::string& worker_path, const std::string& stage_path,
                 const std::string& installation, const std::string& parent,
                 const ChannelRelease& release, std::int32_t caller_process_id,
                 const std::string& language) {
  platform::SpawnRequest request;
  request.program = worker_path;
  request.arguments = {worker_path,  std::string(kApplyOption), stage_path, installation,
                       std::to_string(getpid()), release.archive_sha256};
  if (caller_process_id > 0) {
    request.arguments.push_back(std::to_string(caller_process_id));
    request.arguments.push_back(language);
  }
  request.working_directory = parent;
  platform::ChildProcess worker = platform::Spawn(request);
  if (!worker.valid()) throw IoError(std::string(kUpdaterCouldNotStartMessage));
  worker.Release();
}

}  // namespace

bool Stage(const PackageManifest& installed, std::int32_t caller_process_id,
           const std::string& language) {
  return Stage(installed, caller_process_id, language, StageSettings{});
}

bool Stage(const PackageManifest& installed, std::int32_t caller_process_id,
           const std::string& language, const StageSettings& settings) {
  const bool report = caller_process_id > 0;
  if (report) platform::WriteLine(kCheckChannelLine);
  const std::optional<ChannelRelease> release = ReadSignedChannel(installed, settings);
  if (!release) return false;
  if (report) {
    platform::WriteLine(std::string(kUpdateFoundLinePrefix) + std::to_string(release->sequence));
  }

  const std::string installation = settings.installation_directory.empty()
                                       ? platform::ExecutableDirectory()
                                       : settings.installation_directory;
  const std::string parent = platform::ParentDirectory(installation);
  const platform::Fd parent_directory = platform::OpenDirectory(parent);

  const std::string download_name =
      std::string(kDownloadDirectoryPrefix) + platform::RandomHex128();
  const std::string download_path = platform::JoinPath(parent, download_name);
  const DownloadDirectory download_guard(parent_directory.get(), download_name, download_path);
  const platform::Fd download_directory =
      platform::OpenDirectoryAt(parent_directory.get(), download_name, download_path);
  const std::string archive_name(kArchiveFileName);
  const std::string archive_path = platform::JoinPath(download_path, archive_name);

  const std::string archive_sha256 =
      DownloadArchive(release->archive_url, download_directory.get(), archive_name, archive_path,
                      report, settings.ca_file_for_tests, *settings.clock);
  if (archive_sha256 != release->archive_sha256) Refuse(kArchiveChecksumMessage);

  const std::string token =
      release->archive_sha256.substr(0, kTokenDigestPrefixLength) + "-" + platform::RandomHex128();
  const std::string stage_name = std::string(kStageDirectoryPrefix) + token;
  const std::string stage_path = platform::JoinPath(parent, stage_name);
  const std::string worker_name = std::string(kWorkerExecutablePrefix) + token;
  const std::string worker_path = platform::JoinPath(parent, worker_name);
  StagedUpdate staged(parent_directory.get(), stage_name, worker_name, parent);

  RepairCandidate(*release, installed, download_directory.get(), archive_name, archive_path,
                  stage_path);
  CopyExecutable(settings.running_executable, parent_directory.get(), worker_name, worker_path);
  StartWorker(worker_path, stage_path, installation, parent, *release, caller_process_id, language);
  staged.HandOver();
  return true;
}

}  // namespace nivalet::SelfUpdate
