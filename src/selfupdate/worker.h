#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/file_operations.h"

// The second half of the launcher's self-update, in both builds: the worker
// copy of the launcher, started beside the installation with
// "--self-update-apply", swaps the staged installation into place with a
// backup and rollback and restarts the new launcher.
//
// Worker command line (without the program's own path):
//   "--self-update-apply" <stage directory> <installation directory>
//   <launcher process id> <archive sha256> [<caller process id> <language>]
// The stage directory is P + "/.nivalet-stage-" + token and the worker
// executable P + "/.nivalet-worker-" + token, P being the directory that
// holds the installation.
namespace nivalet::SelfUpdate {

inline constexpr std::string_view kApplyOption = "--self-update-apply";
inline constexpr std::string_view kStageDirectoryPrefix = ".nivalet-stage-";
inline constexpr std::string_view kWorkerExecutablePrefix = ".nivalet-worker-";
inline constexpr std::string_view kBackupInfix = ".previous-";

// The update token: the first 16 digits of the archive's SHA-256, '-', and
// 32 digits of a random 128-bit identifier, all lowercase hexadecimal.
inline constexpr std::size_t kUpdateTokenLength = 49;
inline constexpr std::size_t kTokenDigestPrefixLength = 16;
inline constexpr std::size_t kArchiveDigestLength = 64;
// How much of the replaced installation's release id names its backup.
inline constexpr std::size_t kBackupReleaseIdLength = 12;

// How long the worker waits for each process it follows.
inline constexpr int kProcessWaitMilliseconds = 30'000;
// The exchange of the stage and the installation is tried this often, with
// this pause after each attempt that the system refuses as busy, while
// another program may hold the directory for a moment.
inline constexpr int kExchangeAttempts = 150;
inline constexpr int kExchangePauseMilliseconds = 200;

inline constexpr std::string_view kInvalidUpdateRequestMessage = "Invalid launcher update request";
inline constexpr std::string_view kInvalidLauncherProcessMessage = "Invalid launcher process";
inline constexpr std::string_view kLauncherDidNotCloseMessage = "Launcher did not close for the update";
inline constexpr std::string_view kInvalidUpdateCandidateMessage = "Invalid launcher update candidate";
inline constexpr std::string_view kBackupExistsMessage = "Launcher backup already exists";
inline constexpr std::string_view kLauncherCouldNotRestartMessage = "Launcher could not restart";

// Serves the whole worker command line. Checks its form first (5 or 7
// words; a launcher process id of 0 or more; a 64-character digest; a stage
// directory named with an update token that begins with the digest's first
// 16 characters, beside an installation directory that is not the root) and
// refuses any other with ArgumentError kInvalidUpdateRequestMessage, having
// touched nothing. Then changes the working directory to P (its failure is
// raised unchanged, nothing removed) and runs Activate. Whichever way
// Activate ends, afterwards removes the stage when a directory stands at the
// installation's path (so a stage is kept while it may be the only copy of
// an installation), and removes the worker executable when this process
// runs from exactly that file. A stage that no longer holds the staged tree
// (a rollback stopped half-way may leave the old installation there) is
// kept. Activate's failure then goes on. `clock` and `files` are Activate's.
void Apply(const std::vector<std::string>& arguments, const platform::Clock& clock = platform::RealClock(),
           platform::FileOperations& files = platform::RealFileOperations());

// Takes hold of the staging launcher and (7-word form) the caller at once,
// then waits for both to end. Then, holding an exclusive lock on P so that
// one worker at a time verifies, swaps and restarts there, verifies both
// trees and swaps them so that an installation stands at I at every
// instant: the stage and the installation are exchanged in one step, the
// old installation then moves from the stage's name to its backup (I +
// ".previous-" + 12 characters of its release id + "-" + its launcher
// sequence), I is verified and its launcher started; the backup is then
// removed. Each move checks that it moves the very directories that were
// verified. A failure after the exchange puts the old installation back at
// I and the candidate at S, again without a moment with nothing at I.
// `installation` and `stage` are absolute and lie in one directory.
// Failures: ArgumentError kInvalidLauncherProcessMessage, IoError
// kLauncherDidNotCloseMessage, the lock's and the verification's failures,
// InvalidDataError kInvalidUpdateCandidateMessage (also when a tree is not
// the one verified), IoError kBackupExistsMessage, the renames' failures,
// IoError kLauncherCouldNotRestartMessage, SystemError when the system
// refuses to start the new launcher.
// The waits and the pauses between exchange attempts are measured on
// `clock`; the flushes and the renames of the swap go through `files`.
void Activate(const std::vector<std::string>& arguments, const std::string& installation,
              const std::string& stage, std::int32_t launcher_process_id, const std::string& token,
              const platform::Clock& clock = platform::RealClock(),
              platform::FileOperations& files = platform::RealFileOperations());

// Returns once the process has ended or when no process has that id (0 is
// none); a process that exists but may not be signalled counts as running.
// IoError kLauncherDidNotCloseMessage when it still runs after
// kProcessWaitMilliseconds on `clock`. The process need not be a child of
// this one.
void WaitForExit(std::int32_t process_id, const platform::Clock& clock = platform::RealClock());

// True for exactly 49 characters: 16 lowercase hexadecimal digits, '-', 32
// lowercase hexadecimal digits.
bool IsUpdateToken(std::string_view text);

// Best-effort removal of the directory tree at the path. Nothing happens
// when no directory is there (a link is followed for that test) or when the
// path's last component is a symbolic link. Links inside are removed as
// links and never followed; an entry that cannot be removed is passed over
// while the others go, and the directories that hold it then stay. IoError
// (with its narrower kinds) and AccessDeniedError are swallowed.
void DeleteTemporaryDirectory(const std::string& path);

// Best-effort removal of the file at the path: a symbolic link there is
// removed itself, a missing file is no failure, a directory is left alone.
// IoError (with its narrower kinds) and AccessDeniedError are swallowed.
void DeleteTemporaryFile(const std::string& path);

}  // namespace nivalet::SelfUpdate
