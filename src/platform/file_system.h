#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/file_descriptor.h"

// Descriptor-based file-system operations for building new trees. Every
// operation works relative to a directory descriptor that the caller holds,
// so a name is looked up in the directory that was checked, never through a
// path that might have been swapped for a symbolic link meanwhile.
//
// `shown` arguments are only used in failure messages. Failures are raised
// through ThrowFileSystemError: FileMissingError, AccessDeniedError or
// IoError, with the operation, the shown path and the system's reason.
namespace nivalet::platform {

// Modes asked for when creating; the process's file-creation mask applies.
inline constexpr mode_t kDefaultDirectoryMode = 0777;
inline constexpr mode_t kDefaultFileMode = 0666;

inline constexpr std::string_view kRenameNoReplaceUnsupportedMessage =
    "The file system cannot rename without replacing the target";

// Opens an existing directory for *at calls. Its last component is never
// followed: a symbolic link there fails (ELOOP/ENOTDIR as IoError/FileMissing).
Fd OpenDirectory(const std::string& path);
Fd OpenDirectoryAt(int parent, const std::string& name, const std::string& shown);

// A second descriptor of the open directory, close-on-exec, for a holder
// whose lifetime is not the caller's.
Fd Duplicate(int directory, const std::string& shown);

// Creates one new directory `name` in `parent` with the default mode.
// Fails when anything exists at the name.
void CreateDirectoryAt(int parent, const std::string& name, const std::string& shown);

// Makes sure every directory before the last '/' of `relative` exists below
// `root`, creating the missing ones with the default mode, and returns the
// directory that is to hold the last component. Each component is opened
// through the one before it without following links, so an existing symbolic
// link or non-directory on the way fails instead of being used. `relative`
// must be a safe relative path (no empty, "." or ".." components).
Fd CreateParentDirectoriesAt(int root, std::string_view relative, const std::string& shown_root);

// The last component of a '/'-separated relative path.
std::string_view LastComponent(std::string_view relative);

// Creates a new, empty regular file `name` in `parent` with the default mode
// and opens it for writing. Fails when anything exists at the name, a
// dangling symbolic link included.
Fd CreateFileAt(int parent, const std::string& name, const std::string& shown);

// WriteAll (platform/file_descriptor.h) with its failure raised, and a
// check point of interruption (platform/signals.h) after every piece.
// Each write() passes at most kWritePieceBytes: a single larger write into a
// new file makes the kernel fill its page cache with large folios, which
// took half again as long to get ready as the bytes took to copy (a 1 MiB
// chunk written at once cost a third more than in 256 KiB pieces).
inline constexpr std::size_t kWritePieceBytes = 256 << 10;
void WriteAll(int fd, std::span<const std::uint8_t> bytes, const std::string& shown);

// Sets exactly these permission bits; the file-creation mask does not apply.
void SetExactMode(int fd, mode_t mode, const std::string& shown);

// Flushes a file's data and metadata, or a directory's entries, to the disk.
void Sync(int fd, const std::string& shown);

// Renames `from` in `from_parent` to `to` in `to_parent` (both on one file
// system). Fails with the platform's failure when anything exists at `to`,
// also an empty directory or a dangling symbolic link; it never replaces.
// A file system that cannot rename without replacing fails with IoError
// kRenameNoReplaceUnsupportedMessage instead of falling back to a rename
// that could replace.
void RenameNoReplaceAt(int from_parent, const std::string& from, int to_parent,
                       const std::string& to, const std::string& shown);

// Moves the file `from` to `to` as RenameNoReplaceAt does, never replacing.
// A file system that cannot rename without replacing gets a hard link at
// `to` and then the removal of `from` instead, which also fails on anything
// standing at `to`; `from` may stay behind as a second name of the file when
// its removal fails. Only for files: a directory cannot be linked, so there
// its move fails (AccessDeniedError). Failures are raised under `operation`
// and `shown`.
void MoveFileNoReplaceAt(int from_parent, const std::string& from, int to_parent,
                         const std::string& to, const std::string& operation,
                         const std::string& shown);

inline constexpr std::string_view kExchangeUnsupportedMessage =
    "The file system cannot exchange two directories";

// Exchanges the entries `first` and `second` of `parent` in one step: at
// every instant each name holds one of the two. Returns 0, or the system's
// errno value when nothing was exchanged (ENOENT when either is missing).
int ExchangeAt(int parent, const std::string& first, const std::string& second);

// Raises the failure of an exchange that returned `error`; a file system
// that cannot exchange gives IoError kExchangeUnsupportedMessage.
[[noreturn]] void ThrowExchangeError(int error, const std::string& shown);

inline constexpr std::string_view kDirectoryMovedMessage = "Directory moved while it was removed: ";

// What a tree removal does when an entry cannot be removed.
enum class RemovalMode {
  // Raises that failure at once and leaves the rest: for trees whose
  // removal is part of an operation that must report it.
  kStopAtFirstFailure,
  // Passes over the entry (and so the directories holding it) and removes
  // all else that can be removed, then raises the first failure met: for
  // clean-ups that would rather leave one stuck entry than a whole tree.
  kBestEffort,
};

// Removes the entry `name` of `parent` and, when it is a directory, all that
// it holds. Symbolic links are removed as links and never followed; entries
// that vanish meanwhile are passed over. Nothing happens when `name` does not
// exist. A failure is raised as `mode` says; in kBestEffort mode a directory
// that cannot be opened is still removed when it is empty.
// Any depth is removed within the descriptors the limit leaves spare: past
// them, a directory is opened again through its child's "..", and must be
// the very directory (device and inode) that was listed, else IoError
// kDirectoryMovedMessage; what stands above it is then left in either mode,
// since no descriptor leads there any more.
void RemoveTreeAt(int parent, const std::string& name, const std::string& shown,
                  RemovalMode mode = RemovalMode::kStopAtFirstFailure);

// True when anything exists at the path or name, a dangling symbolic link
// included (the last component is not followed). False only when the path
// leads nowhere (ENOENT, ENOTDIR); other failures are raised.
bool Exists(const std::string& path);
bool ExistsAt(int parent, const std::string& name, const std::string& shown);

// True when `name` in `parent` is a directory itself, not a link to one.
bool IsRealDirectoryAt(int parent, const std::string& name, const std::string& shown);

}  // namespace nivalet::platform
