#include "selfupdate/worker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <span>
#include <utility>

#include "platform/decimal.h"
#include "platform/errors.h"
#include "platform/file_descriptor.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/system_failure.h"
#include "platform/utf8.h"
#include "verification/path_rules.h"
#include "verification/tree_verification.h"

namespace nivalet::SelfUpdate {
namespace {

using Arguments = std::vector<std::string>;

constexpr std::size_t kWordsWithoutCaller = 5;
constexpr std::size_t kWordsWithCaller = 7;

// The length of a command-line word in UTF-16 code units, the measure in
// which the worker's word lengths are stated; each ill-formed part of the
// UTF-8 counts as one replacement character.
std::size_t CharacterCount(std::string_view text) {
  return platform::Utf16Length(platform::RepairUtf8(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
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

// A directory as the file system knows it, whatever name it has.
struct DirectoryIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const DirectoryIdentity&) const = default;
};

// The directory `name` in `parent` itself (a link there is none).
std::optional<DirectoryIdentity> IdentityAt(int parent, const std::string& name) {
  struct stat status {};
  if (fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode)) {
    return std::nullopt;
  }
  return DirectoryIdentity{status.st_dev, status.st_ino};
}

// What the worker leaves behind is decided by what stands at I: with an
// installation there the stage is no longer needed (swapped in, or refused),
// without one it may be the only copy left and stays. Only the staged tree
// itself is removed: a rollback that stopped half-way may have left the old
// installation at the stage's name.
void CleanUp(const Request& request, const std::optional<DirectoryIdentity>& staged) {
  if (DirectoryExists(request.installation) && staged &&
      IdentityAt(AT_FDCWD, request.stage) == staged) {
    DeleteTemporaryDirectory(request.stage);
  }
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

// The update's trees as verified: what each manifest says, and which
// directory said it.
struct VerifiedTree {
  PackageManifest manifest;
  DirectoryIdentity identity;
};

// Verifies the tree at `name` in `parent` (`path` names the same entry) and
// keeps which directory that was, so that the swap can tell that it moves
// exactly the trees that were proven. The directory read is the one held
// open, and it must be the one at `name`: a link among the parents of
// `path`, turned meanwhile, could lead the path to another tree.
VerifiedTree VerifyTree(int parent, const std::string& name, const std::string& path) {
  const std::optional<DirectoryIdentity> before = IdentityAt(parent, name);
  const Package::RealDirectory tree = Package::OpenRealDirectory(path);
  struct stat held {};
  if (fstat(tree.descriptor.get(), &held) != 0) platform::ThrowFileSystemError(errno, "Cannot inspect", path);
  PackageManifest manifest = Package::VerifyDirectory(tree).Manifest;
  const std::optional<DirectoryIdentity> after = IdentityAt(parent, name);
  if (!before || before != after || *before != DirectoryIdentity{held.st_dev, held.st_ino}) {
    throw InvalidDataError(std::string(kInvalidUpdateCandidateMessage));
  }
  return {std::move(manifest), *before};
}

// Waits until no other worker holds P: one at a time may verify, swap and
// restart beside these installations. The lock is taken on P because P is
// the one directory that stays in place across a swap (the installation
// directory itself moves to the stage's and the backup's names), and it
// leaves no file behind. The kernel drops it with the descriptor, also
// when the worker is killed.
void LockParent(int parent, const std::string& parent_path) {
  while (flock(parent, LOCK_EX) != 0) {
    if (errno != EINTR) platform::ThrowFileSystemError(errno, "Cannot lock directory", parent_path);
    platform::ThrowIfInterrupted();
  }
}

// Another program may hold the installation for a moment (a file system
// that reports a directory in use as busy): that failure is tried again.
// Any other describes the entries themselves and is final. Nothing has
// moved when this fails.
void ExchangeRetryingWhileBusy(platform::FileOperations& files, const platform::Clock& clock, int parent,
                               const std::string& first, const std::string& second, const std::string& shown) {
  for (int attempt = 1;; ++attempt) {
    const int error = files.ExchangeAt(parent, first, second);
    if (error == 0) return;
    if (error != EBUSY || attempt == kExchangeAttempts) {
      platform::ThrowExchangeError(error, shown);
    }
    clock.SleepFor(std::chrono::milliseconds(kExchangePauseMilliseconds));
  }
}

void Exchange(platform::FileOperations& files, int parent, const std::string& first, const std::string& second,
              const std::string& shown) {
  const int error = files.ExchangeAt(parent, first, second);
  if (error != 0) platform::ThrowExchangeError(error, shown);
}

void StartLauncher(const std::string& installation, const std::string& launcher) {
  platform::SpawnRequest request;
  request.program = platform::JoinPath(installation, launcher);
  request.arguments = {request.program};
  request.working_directory = platform::ParentDirectory(request.program);
  platform::ChildProcess child = platform::Spawn(request);
  if (!child.valid()) throw IoError(std::string(kLauncherCouldNotRestartMessage));
  child.Release();
}

// The entries of P that one swap moves; each path names its entry for the
// failure messages and the verification.
struct SwapEntries {
  platform::FileOperations* files = nullptr;
  const platform::Clock* clock = nullptr;
  int parent = -1;
  std::string parent_path;
  std::string installation_name, stage_name, backup_name;
  std::string installation, stage, backup;
};

void SyncBestEffort(const SwapEntries& entries) {
  // The swap's own failure is the one to report; the flush only helps the
  // restored state survive a power cut.
  try {
    entries.files->Sync(entries.parent, entries.parent_path);
  } catch (const Error&) {
  }
}

// Puts the old installation back at I and the candidate back at S, the swap
// run backwards, so that an installation stands at I at every instant. Each
// step is tried once; its failure ends the rollback and is raised.
void RollBack(const SwapEntries& entries) {
  const int parent = entries.parent;
  platform::FileOperations& files = *entries.files;
  if (IdentityAt(parent, entries.installation_name)) {
    files.RenameNoReplaceAt(parent, entries.backup_name, parent, entries.stage_name, entries.stage);
    Exchange(files, parent, entries.stage_name, entries.installation_name, entries.installation);
  } else {
    files.RenameNoReplaceAt(parent, entries.backup_name, parent, entries.installation_name, entries.installation);
  }
  SyncBestEffort(entries);
}

// The swap, from its first rename to its last: whatever step it ends at,
// even when the worker is killed, an installation, old or new, stands at I.
//   A: I old installation, S candidate
//   exchange S and I:          I candidate, S old installation
//   rename S to the backup:    I candidate, backup old installation
//   verify I, start its launcher
// A failure before the backup exists is undone by exchanging once more; a
// later one by RollBack.
void SwapIn(const SwapEntries& entries, const VerifiedTree& installed, const VerifiedTree& candidate) {
  const int parent = entries.parent;
  platform::FileOperations& files = *entries.files;
  ExchangeRetryingWhileBusy(files, *entries.clock, parent, entries.stage_name, entries.installation_name,
                            entries.installation);
  try {
    // The exchange shows what it moved: it must be the two trees proven.
    if (IdentityAt(parent, entries.installation_name) != candidate.identity ||
        IdentityAt(parent, entries.stage_name) != installed.identity) {
      throw InvalidDataError(std::string(kInvalidUpdateCandidateMessage));
    }
    files.RenameNoReplaceAt(parent, entries.stage_name, parent, entries.backup_name, entries.backup);
  } catch (...) {
    Exchange(files, parent, entries.stage_name, entries.installation_name, entries.installation);
    throw;
  }
  try {
    files.Sync(parent, entries.parent_path);
    // What is started is named by the manifest that has just been proven at
    // I, and that must still be the candidate that was checked.
    const VerifiedTree placed = VerifyTree(parent, entries.installation_name, entries.installation);
    if (placed.identity != candidate.identity) {
      throw InvalidDataError(std::string(kInvalidUpdateCandidateMessage));
    }
    RequireUpdate(installed.manifest, placed.manifest);
    StartLauncher(entries.installation, placed.manifest.Launcher());
  } catch (...) {
    RollBack(entries);
    throw;
  }
}

}  // namespace

bool IsUpdateToken(std::string_view text) {
  constexpr std::size_t kSuffix = kUpdateTokenLength - kTokenDigestPrefixLength - 1;
  return text.size() == kUpdateTokenLength && text[kTokenDigestPrefixLength] == '-' &&
         Package::Hex(text.substr(0, kTokenDigestPrefixLength), kTokenDigestPrefixLength) &&
         Package::Hex(text.substr(kTokenDigestPrefixLength + 1), kSuffix);
}

namespace {

void AwaitEnd(const platform::WatchedProcess& process, const platform::Clock& clock) {
  const platform::Deadline deadline(clock, std::chrono::milliseconds(kProcessWaitMilliseconds));
  // On the real clock the first wait lasts the whole limit; another clock
  // may cut it into the real slices it needs.
  while (!process.WaitForExit(deadline.RealWait())) {
    if (deadline.Passed()) throw IoError(std::string(kLauncherDidNotCloseMessage));
  }
}

}  // namespace

void WaitForExit(std::int32_t process_id, const platform::Clock& clock) {
  AwaitEnd(platform::WatchProcess(process_id), clock);
}

void Apply(const Arguments& arguments, const platform::Clock& clock, platform::FileOperations& files) {
  const std::optional<Request> request = ReadRequest(arguments);
  if (!request) throw ArgumentError(std::string(kInvalidUpdateRequestMessage));

  if (chdir(request->parent.c_str()) != 0) {
    platform::ThrowFileSystemError(errno, "Cannot change the working directory to", request->parent);
  }
  const std::optional<DirectoryIdentity> staged = IdentityAt(AT_FDCWD, request->stage);
  try {
    Activate(arguments, request->installation, request->stage, request->launcher_process_id,
             request->token, clock, files);
  } catch (...) {
    CleanUp(*request, staged);
    throw;
  }
  CleanUp(*request, staged);
}

void Activate(const Arguments& arguments, const std::string& installation, const std::string& stage,
              std::int32_t launcher_process_id, [[maybe_unused]] const std::string& token,
              const platform::Clock& clock, platform::FileOperations& files) {
  // Both processes are taken hold of before any wait: by the time the
  // caller has ended, the staging launcher's id may belong to another
  // process. Each of them started before this worker.
  const platform::WatchedProcess launcher = platform::WatchEarlierProcess(launcher_process_id);
  std::optional<std::int32_t> caller;
  platform::WatchedProcess caller_process;
  if (arguments.size() == kWordsWithCaller) {
    caller = platform::ParseInt32(arguments[5]);
    if (caller && *caller >= 1) caller_process = platform::WatchEarlierProcess(*caller);
    if (!caller || *caller < 1) throw ArgumentError(std::string(kInvalidLauncherProcessMessage));
    AwaitEnd(caller_process, clock);
  }
  AwaitEnd(launcher, clock);

  SwapEntries entries;
  entries.files = &files;
  entries.clock = &clock;
  entries.parent_path = platform::ParentDirectory(installation);
  entries.installation = installation;
  entries.stage = stage;
  entries.installation_name = NameOf(installation);
  entries.stage_name = NameOf(stage);

  // Every rename below is made within this one directory, by name, so none
  // of them can land anywhere else than beside the installation.
  const platform::Fd parent(open(entries.parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) platform::ThrowFileSystemError(errno, "Cannot open directory", entries.parent_path);
  entries.parent = parent.get();
  // Held through the verification, the swap and the restart: a second
  // worker then sees the installation this one leaves, and refuses a
  // candidate that is not newer than it.
  LockParent(parent.get(), entries.parent_path);

  const VerifiedTree installed = VerifyTree(parent.get(), entries.installation_name, installation);
  const VerifiedTree candidate = VerifyTree(parent.get(), entries.stage_name, stage);
  RequireUpdate(installed.manifest, candidate.manifest);

  entries.backup = installation + std::string(kBackupInfix) +
                   installed.manifest.ReleaseId().substr(0, kBackupReleaseIdLength) + "-" +
                   std::to_string(installed.manifest.LauncherSequence());
  entries.backup_name = NameOf(entries.backup);
  if (DirectoryExistsAt(parent.get(), entries.backup_name)) throw IoError(std::string(kBackupExistsMessage));

  // The stage must be on the disk before it takes the installation's name,
  // or a power cut could leave a half-present installation in its place.
  files.SyncTree(platform::OpenDirectoryAt(parent.get(), entries.stage_name, stage).get(), stage);

  // From the exchange on, the swap runs to its end (or its rollback) and
  // the backup goes, whatever signal arrives; the signal then ends the worker.
  const platform::DeferInterruption swap_in_progress;
  SwapIn(entries, installed, candidate);
  DeleteTemporaryDirectory(entries.backup);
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
    // What cannot be removed is passed over and the rest still goes.
    platform::RemoveTreeAt(parent.get(), name, absolute, platform::RemovalMode::kBestEffort);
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
