#include "selfupdate/worker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "platform/decimal.h"
#include "platform/errors.h"
#include "platform/file_descriptor.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/system_failure.h"
#include "platform/tree_sync.h"
#include "platform/utf8.h"
#include "verification/package.h"

namespace nivalet::SelfUpdate {
namespace {

using Arguments = std::vector<std::string>;

constexpr std::size_t kWordsWithoutCaller = 5;
constexpr std::size_t kWordsWithCaller = 7;

bool IsLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The length of a command-line word in UTF-16 code units, the measure in
// which the worker's word lengths are stated; each ill-formed part of the
// UTF-8 counts as one replacement character.
std::size_t CharacterCount(std::string_view text) {
  const std::string repaired = platform::RepairUtf8(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  std::size_t count = 0;
  for (const char c : repaired) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;
    count += byte >= 0xF0 ? 2 : 1;
  }
  return count;
}

// The last component of a normalised absolute path ("" for the root).
std::string NameOf(const std::string& absolute) { return absolute.substr(absolute.rfind('/') + 1); }


// Whether a directory, or a link to one, stands there; a path that cannot be
// inspected counts as holding none.
bool DirectoryExists(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool DirectoryExistsAt(int parent, const std::string& name) {
  struct stat status {};
  return fstatat(parent, name.c_str(), &status, 0) == 0 && S_ISDIR(status.st_mode);
}

struct Request {
  std::string installation;  // I
  std::string stage;         // S
  std::string parent;        // P
  std::string token;
  std::int32_t launcher_process_id = 0;
};

// The worker command line's form, or none when it is not a worker request.
std::optional<Request> ReadRequest(const Arguments& arguments) {
  if (arguments.size() != kWordsWithoutCaller && arguments.size() != kWordsWithCaller) {
    return std::nullopt;
  }
  const std::optional<std::int32_t> launcher = platform::ParseInt32(arguments[3]);
  if (!launcher || *launcher < 0) return std::nullopt;
  const std::string& digest = arguments[4];
  if (CharacterCount(digest) != kArchiveDigestLength) return std::nullopt;
  if (arguments[1].empty() || arguments[2].empty()) return std::nullopt;

  Request request;
  request.launcher_process_id = *launcher;
  request.stage = platform::AbsoluteNormalized(arguments[1]);
  request.installation = platform::AbsoluteNormalized(arguments[2]);
  if (request.installation == "/") return std::nullopt;
  request.parent = platform::ParentDirectory(request.installation);
  if (request.stage == "/" || platform::ParentDirectory(request.stage) != request.parent) {
    return std::nullopt;
  }
  // Were the stage the installation itself, the clean-up after a refused
  // candidate would remove the installation.
  if (request.stage == request.installation) return std::nullopt;

  const std::string stage_name = NameOf(request.stage);
  const std::string expected_start = std::string(kStageDirectoryPrefix) +
                                     digest.substr(0, kTokenDigestPrefixLength) + "-";
  if (!stage_name.starts_with(expected_start)) return std::nullopt;
  request.token = stage_name.substr(kStageDirectoryPrefix.size());
  if (!IsUpdateToken(request.token)) return std::nullopt;
  return request;
}

// What the worker leaves behind is decided by what stands at I: with an
// installation there the stage is no longer needed (swapped in, or refused),
// without one it may be the only copy left and stays.
void CleanUp(const Request& request) {
  if (DirectoryExists(request.installation)) DeleteTemporaryDirectory(request.stage);
  const std::optional<std::string> executable = platform::ExecutablePath();
  const std::string worker = platform::JoinPath(request.parent, std::string(kWorkerExecutablePrefix) + request.token);
  if (executable && *executable == worker) DeleteTemporaryFile(*executable);
}

void RequireUpdate(const PackageManifest& installed, const PackageManifest& candidate) {
  if (candidate.Package() != installed.Package() ||
      candidate.LauncherSequence() <= installed.LauncherSequence()) {
    throw InvalidDataError(std::string(kInvalidUpdateCandidateMessage));
  }
}

// Another program may hold the installation open for a moment (the
// launcher's own process still closing, a file manager): an input/output
// failure is tried again, any other is final.
void RenameToBackup(int parent, const std::string& installation_name, const std::string& backup_name,
                    const std::string& backup) {
  for (int attempt = 1;; ++attempt) {
    try {
      platform::RenameNoReplaceAt(parent, installation_name, parent, backup_name, backup);
      return;
    } catch (const IoError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kBackupRenamePauseMilliseconds));
      if (attempt == kBackupRenameAttempts) throw;
    }
  }
}

void StartLauncher(const std::string& installation, const std::string& launcher) {
  platform::SpawnRequest request;
  request.program = installation + "/" + launcher;
  request.arguments = {request.program};
  request.working_directory = platform::ParentDirectory(request.program);
  platform::ChildProcess child = platform::Spawn(request);
  if (!child.valid()) throw IoError(std::string(kLauncherCouldNotRestartMessage));
  child.Release();
}

// Puts the old installation back at I, the candidate (when it reached I)
// back at S. Each rename is tried once; its failure ends the rollback.
void RollBack(int parent, const std::string& parent_path, const std::string& installation_name,
              const std::string& stage_name, const std::string& backup_name,
              const std::string& installation, const std::string& stage) {
  if (DirectoryExistsAt(parent, installation_name)) {
    platform::RenameNoReplaceAt(parent, installation_name, parent, stage_name, stage);
  }
  platform::RenameNoReplaceAt(parent, backup_name, parent, installation_name, installation);
  // The swap's own failure is the one to report; the flush only helps the
  // restored state survive a power cut.
  try {
    platform::Sync(parent, parent_path);
  } catch (const Error&) {
  }
}

struct DirCloser {
  void operator()(DIR* stream) const { closedir(stream); }
};

bool RemoveBestEffort(int parent, const char* name);

void RemoveContentsBestEffort(platform::Fd directory) {
  DIR* raw = fdopendir(directory.get());
  if (raw == nullptr) return;
  directory.release();
  const std::unique_ptr<DIR, DirCloser> stream(raw);
  // The names are read whole first, so that removing entries cannot disturb
  // the listing.
  std::vector<std::string> names;
  while (const dirent* entry = readdir(stream.get())) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    names.emplace_back(name);
  }
  for (const std::string& name : names) RemoveBestEffort(dirfd(stream.get()), name.c_str());
}

// Removes the entry and, for a directory, what it holds, passing over what
// cannot be removed. True when the entry is gone.
bool RemoveBestEffort(int parent, const char* name) {
  struct stat status {};
  if (fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (S_ISDIR(status.st_mode)) {
    platform::Fd directory(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (directory.valid()) {
      RemoveContentsBestEffort(std::move(directory));
    } else if (errno == ENOTDIR || errno == ELOOP) {
      // Swapped for something else since it was inspected: removed as what
      // it is now, never followed.
      return unlinkat(parent, name, 0) == 0 || errno == ENOENT;
    }
    return unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
  }
  return unlinkat(parent, name, 0) == 0 || errno == ENOENT;
}

}  // namespace

bool IsUpdateToken(std::string_view text) {
  if (text.size() != kUpdateTokenLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == kTokenDigestPrefixLength ? text[i] != '-' : !IsLowerHexDigit(text[i])) return false;
  }
  return true;
}

void WaitForExit(std::int32_t process_id) {
  if (process_id == 0) return;
  if (!platform::WaitForExit(process_id, std::chrono::milliseconds(kProcessWaitMilliseconds))) {
    throw IoError(std::string(kLauncherDidNotCloseMessage));
  }
}

void Apply(const Arguments& arguments) {
  const std::optional<Request> request = ReadRequest(arguments);
  if (!request) throw ArgumentError(std::string(kInvalidUpdateRequestMessage));

  if (chdir(request->parent.c_str()) != 0) {
    platform::ThrowFileSystemError(errno, "Cannot change the working directory to", request->parent);
  }
  try {
    Activate(arguments, request->installation, request->stage, request->launcher_process_id,
             request->token);
  } catch (...) {
    CleanUp(*request);
    throw;
  }
  CleanUp(*request);
}

void Activate(const Arguments& arguments, const std::string& installation, const std::string& stage,
              std::int32_t launcher_process_id, [[maybe_unused]] const std::string& token) {
  if (arguments.size() == kWordsWithCaller) {
    const std::optional<std::int32_t> caller = platform::ParseInt32(arguments[5]);
    if (!caller || *caller < 1) throw ArgumentError(std::string(kInvalidLauncherProcessMessage));
    WaitForExit(*caller);
  }
  WaitForExit(launcher_process_id);

  const PackageManifest installed = Package::VerifyDirectory(installation).Manifest;
  const PackageManifest candidate = Package::VerifyDirectory(stage).Manifest;
  RequireUpdate(installed, candidate);

  const std::string backup = installation + std::string(kBackupInfix) +
                             installed.ReleaseId().substr(0, kBackupReleaseIdLength) + "-" +
                             std::to_string(installed.LauncherSequence());
  const std::string parent_path = platform::ParentDirectory(installation);
  const std::string installation_name = NameOf(installation);
  const std::string stage_name = NameOf(stage);
  const std::string backup_name = NameOf(backup);

  // Every rename below is made within this one directory, by name, so none
  // of them can land anywhere else than beside the installation.
  const platform::Fd parent(open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) platform::ThrowFileSystemError(errno, "Cannot open directory", parent_path);

  if (DirectoryExistsAt(parent.get(), backup_name)) throw IoError(std::string(kBackupExistsMessage));

  // The stage must be on the disk before it takes the installation's name,
  // or a power cut could leave a half-present installation in its place.
  platform::SyncTree(platform::OpenDirectoryAt(parent.get(), stage_name, stage).get(), stage);

  RenameToBackup(parent.get(), installation_name, backup_name, backup);
  try {
    platform::RenameNoReplaceAt(parent.get(), stage_name, parent.get(), installation_name, installation);
    platform::Sync(parent.get(), parent_path);
    // What is started is named by the manifest that has just been proven at
    // I, and that manifest must still be the update that was checked.
    const PackageManifest placed = Package::VerifyDirectory(installation).Manifest;
    RequireUpdate(installed, placed);
    StartLauncher(installation, placed.Launcher());
  } catch (...) {
    RollBack(parent.get(), parent_path, installation_name, stage_name, backup_name, installation, stage);
    throw;
  }

  DeleteTemporaryDirectory(backup);
}

void DeleteTemporaryDirectory(const std::string& path) {
  try {
    if (path.empty()) return;
    const std::string absolute = platform::AbsoluteNormalized(path);
    if (absolute == "/" || !DirectoryExists(absolute)) return;
    const std::string parent_path = platform::ParentDirectory(absolute);
    const std::string name = NameOf(absolute);
    const platform::Fd parent(open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return;
    // Only a directory itself is removed; a link to one is left as it is,
    // and so is what it points to.
    struct stat status {};
    if (fstatat(parent.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(status.st_mode)) {
      return;
    }
    RemoveBestEffort(parent.get(), name.c_str());
  } catch (const IoError&) {
  } catch (const AccessDeniedError&) {
  }
}

void DeleteTemporaryFile(const std::string& path) {
  if (path.empty()) return;
  struct stat status {};
  if (lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return;
  // unlink never follows the last component: a link goes, its target stays.
  // A file that is missing or cannot be removed is left as it is.
  unlink(path.c_str());
}

}  // namespace nivalet::SelfUpdate
