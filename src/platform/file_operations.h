#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/file_descriptor.h"
#include "platform/file_system.h"

// The file operations on which building and moving new trees depends for
// its "nothing lost, nothing left behind" promises: the writes of a file,
// the flushes to the disk, the renames that publish, store or swap, and the
// links that give a file written without a name its name.
// Code that takes a FileOperations runs on RealFileOperations() unless a
// caller passes another; a test derives from FileOperationsWrapper and
// fails the call it chooses (the Nth write, a flush, a rename) with the
// failure the system would raise, without root or a full disk.
//
// Each operation has the contract of the platform function it is named
// after (platform/file_system.h, platform/tree_sync.h). The verification of
// an installation does not go through here.
namespace nivalet::platform {

class FileOperations {
 public:
  virtual ~FileOperations() = default;

  // platform::WriteAll: all the bytes, or the failure raised.
  virtual void WriteAll(int fd, std::span<const std::uint8_t> bytes, const std::string& shown) = 0;
  // platform::Sync: one file or one directory's entries to the disk.
  virtual void Sync(int fd, const std::string& shown) = 0;
  // platform::SyncTree: every file and directory of the tree to the disk.
  virtual void SyncTree(int directory, const std::string& shown) = 0;
  // platform::RenameNoReplaceAt: never replaces what stands at `to`.
  virtual void RenameNoReplaceAt(int from_parent, const std::string& from, int to_parent,
                                 const std::string& to, const std::string& shown) = 0;
  // platform::MoveFileNoReplaceAt: the same for a file, with its fallback.
  virtual void MoveFileNoReplaceAt(int from_parent, const std::string& from, int to_parent,
                                   const std::string& to, const std::string& operation,
                                   const std::string& shown) = 0;
  // platform::ExchangeAt: 0, or the errno value when nothing was exchanged.
  virtual int ExchangeAt(int parent, const std::string& first, const std::string& second) = 0;
  // platform::RemoveTreeAt: the entry and all it holds, links never followed.
  virtual void RemoveTreeAt(int parent, const std::string& name, const std::string& shown, RemovalMode mode) = 0;
  // A new file open for writing in `directory` that has no name yet
  // (O_TMPFILE, the default file mode): nothing of it remains when it is
  // closed unlinked. An invalid descriptor, errno telling why, when none was
  // made (EOPNOTSUPP, EISDIR or EINVAL where the file system or the kernel
  // makes no such files).
  virtual Fd OpenUnnamedFileAt(int directory) = 0;
  // Gives the unnamed file `fd` the name `name` in `directory`, never
  // replacing what stands there: through the descriptor itself, or where the
  // kernel refuses that, through the file's entry in /proc. 0, or the errno
  // value when no name was given (EEXIST: the name is taken; ENOENT, EPERM,
  // EINVAL or EOPNOTSUPP: no way to link the file here).
  virtual int LinkUnnamedFileAt(int fd, int directory, const std::string& name) = 0;
};

// Calls the system through the platform functions.
FileOperations& RealFileOperations();

// Forwards every operation to another; a test overrides the ones it fails.
class FileOperationsWrapper : public FileOperations {
 public:
  explicit FileOperationsWrapper(FileOperations& target) : target_(target) {}

  void WriteAll(int fd, std::span<const std::uint8_t> bytes, const std::string& shown) override {
    target_.WriteAll(fd, bytes, shown);
  }
  void Sync(int fd, const std::string& shown) override { target_.Sync(fd, shown); }
  void SyncTree(int directory, const std::string& shown) override { target_.SyncTree(directory, shown); }
  void RenameNoReplaceAt(int from_parent, const std::string& from, int to_parent, const std::string& to,
                         const std::string& shown) override {
    target_.RenameNoReplaceAt(from_parent, from, to_parent, to, shown);
  }
  void MoveFileNoReplaceAt(int from_parent, const std::string& from, int to_parent, const std::string& to,
                           const std::string& operation, const std::string& shown) override {
    target_.MoveFileNoReplaceAt(from_parent, from, to_parent, to, operation, shown);
  }
  int ExchangeAt(int parent, const std::string& first, const std::string& second) override {
    return target_.ExchangeAt(parent, first, second);
  }
  void RemoveTreeAt(int parent, const std::string& name, const std::string& shown, RemovalMode mode) override {
    target_.RemoveTreeAt(parent, name, shown, mode);
  }
  Fd OpenUnnamedFileAt(int directory) override { return target_.OpenUnnamedFileAt(directory); }
  int LinkUnnamedFileAt(int fd, int directory, const std::string& name) override {
    return target_.LinkUnnamedFileAt(fd, directory, name);
  }

 private:
  FileOperations& target_;
};

}  // namespace nivalet::platform
