#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/file_descriptor.h"
#include "platform/file_operations.h"
#include "verification/tree_verification.h"

// The hidden working directory in which a new installation is assembled
// beside its destination, and the one rename that publishes it.
//
// Durability: every file and every directory of the stage is flushed just
// before the publishing rename, and the parent directory right after it, so
// that after a power loss the parent holds either the complete, flushed tree
// under the destination name or a leftover stage, never a destination with
// missing contents. Write-back of each file starts while it is written, so
// the flush before the rename finds little left to do.
namespace nivalet::installation {

inline constexpr std::string_view kStagePrefix = ".nivalet-";

// The exact mode of a listed file in a new tree: the manifest signs only the
// execute bit, so every tree built from it gets the same two modes whatever
// the file-creation mask of the caller.
inline constexpr mode_t kExecutableFileMode = 0755;
inline constexpr mode_t kPlainFileMode = 0644;
inline constexpr mode_t ListedFileMode(bool executable) {
  return executable ? kExecutableFileMode : kPlainFileMode;
}

// Where a new tree is to be published: the destination's parent directory,
// checked and held, and the destination's name in it, both taken from the
// destination's normalised text. The stage is made in and renamed within
// that held directory, never through the caller's spelling, which the
// kernel may resolve elsewhere ("missing/../out", a ".." after a link).
struct NewDestination {
  Package::RealDirectory parent;
  std::string name;
};

// Checks a destination that must not exist yet, in this order: IoError
// `exists_message` when anything exists at its normalised text (a dangling
// link included; a trailing '/' still asks for a directory there, as the
// spelling did), then InvalidDataError "Directory must be real" unless its
// parent is a real directory (a trailing '/' makes the destination its own
// parent), then `exists_message` again when the spelling names the parent
// itself or one above it ("/a/b/.", "/a/b/.."), which can only have passed
// the first test if it appeared meanwhile.
NewDestination CheckNewDestination(const std::string& destination, std::string_view exists_message);

// A file being written inside a stage. Dropped unfinished, it is simply
// closed (a failure is on its way then, and the stage goes with it).
class StagedFile {
 public:
  StagedFile(platform::Fd fd, std::string path,
             platform::FileOperations& operations = platform::RealFileOperations())
      : fd_(std::move(fd)), path_(std::move(path)), operations_(&operations) {}

  int fd() const { return fd_.get(); }
  // The file's full path (stage path + "/" + relative path).
  const std::string& path() const { return path_; }

  void Write(std::span<const std::uint8_t> bytes);
  // Sets exactly `mode` when given (the file-creation mask does not apply;
  // otherwise the file keeps its default mode) and closes the file. Raises
  // the platform's failure of either. The flush to the disk is Publish's.
  void Finish(std::optional<mode_t> mode = std::nullopt);

 private:
  static constexpr std::uint64_t kWriteBackStep = 8 << 20;

  platform::Fd fd_;
  std::string path_;
  platform::FileOperations* operations_;
  std::uint64_t written_ = 0;
  std::uint64_t started_ = 0;  // write-back has been started below this
};

class StagingDirectory {
 public:
  // Creates parent_path + "/" + ".nivalet-" + kind + "-" + 32 lowercase
  // hexadecimal digits of a new random identifier, with the default mode for
  // new directories, in the directory open as `parent` (which parent_path
  // names). On failure raises the platform's failure and leaves nothing.
  // The writes of its files, its flushes, its publishing rename and its
  // removal go through `operations`.
  StagingDirectory(int parent, std::string parent_path, std::string_view kind,
                   platform::FileOperations& operations = platform::RealFileOperations());
  // A last resort for a stage that was neither published nor discarded:
  // removes it and swallows any failure. Discard is the way to remove it.
  ~StagingDirectory();
  StagingDirectory(const StagingDirectory&) = delete;
  StagingDirectory& operator=(const StagingDirectory&) = delete;

  int fd() const { return directory_.get(); }
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }

  // Creates the missing directories before the last '/' of `relative` (a
  // safe relative path) with the default mode, each through the descriptor
  // of the one before it, and returns the directory that is to hold the
  // last component. An existing link or file on the way fails.
  platform::Fd CreateParentDirectories(std::string_view relative);

  // Creates the new, empty file `relative` with the default mode in
  // `holder`, the directory that CreateParentDirectories gave for it;
  // fails when anything is already there.
  StagedFile CreateFile(const platform::Fd& holder, std::string_view relative);
  // Both of the above.
  StagedFile CreateFile(std::string_view relative);
  // Creates the file `relative` as CreateFile does, writes `bytes` to it and
  // finishes it with the default mode: the manifest and the signature beside
  // a new tree, which are read whole anyway.
  void WriteFile(std::string_view relative, std::span<const std::uint8_t> bytes);

  // Flushes every file and directory of the stage, renames the stage to
  // `destination_name` in the parent directory (never replacing anything
  // there, also no empty directory or dangling link), then flushes the
  // parent. On failure the stage is still in place for Discard: a failed
  // flush of the parent takes the rename back first where it can.
  void Publish(const std::string& destination_name);

  // Removes the stage with everything in it (links as links, never
  // followed) when a directory still stands at its name; nothing after a
  // successful Publish. Raises the removal's failure. Safe to call again.
  void Discard();

 private:
  platform::Fd parent_;
  std::string parent_path_;
  std::string name_;
  std::string path_;
  platform::Fd directory_;
  platform::FileOperations* operations_;
  bool settled_ = false;  // published or discarded
};

// Creates a stage (as the StagingDirectory constructor does) and runs
// body(stage). Every way out passes through Discard: after the body returns
// (nothing is left to remove once it has published) and when the body fails,
// before its failure goes on. The removal is not guarded: when it fails, its
// failure goes on in place of the body's.
template <typename Body>
void WithStaging(int parent, std::string parent_path, std::string_view kind, Body&& body) {
  StagingDirectory stage(parent, std::move(parent_path), kind);
  try {
    std::forward<Body>(body)(stage);
  } catch (...) {
    stage.Discard();
    throw;
  }
  stage.Discard();
}

}  // namespace nivalet::installation
