#include "platform/file_operations.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file_system.h"
#include "platform/tree_sync.h"

namespace nivalet::platform {
namespace {

class SystemFileOperations final : public FileOperations {
 public:
  void WriteAll(int fd, std::span<const std::uint8_t> bytes, const std::string& shown) override {
    platform::WriteAll(fd, bytes, shown);
  }
  void Sync(int fd, const std::string& shown) override { platform::Sync(fd, shown); }
  void SyncTree(int directory, const std::string& shown) override { platform::SyncTree(directory, shown); }
  void RenameNoReplaceAt(int from_parent, const std::string& from, int to_parent, const std::string& to,
                         const std::string& shown) override {
    platform::RenameNoReplaceAt(from_parent, from, to_parent, to, shown);
  }
  void MoveFileNoReplaceAt(int from_parent, const std::string& from, int to_parent, const std::string& to,
                           const std::string& operation, const std::string& shown) override {
    platform::MoveFileNoReplaceAt(from_parent, from, to_parent, to, operation, shown);
  }
  int ExchangeAt(int parent, const std::string& first, const std::string& second) override {
    return platform::ExchangeAt(parent, first, second);
  }
  void RemoveTreeAt(int parent, const std::string& name, const std::string& shown, RemovalMode mode) override {
    platform::RemoveTreeAt(parent, name, shown, mode);
  }
  Fd OpenUnnamedFileAt(int directory) override {
    return Fd(openat(directory, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, kDefaultFileMode));
  }
  int LinkUnnamedFileAt(int fd, int directory, const std::string& name) override {
    // linkat never replaces its target. Linking a descriptor itself needs a
    // privilege on most kernels (ENOENT without it); the file's entry in
    // /proc, followed, links the same file for anyone who holds it open.
    if (linkat(fd, "", directory, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM && errno != EINVAL) return errno;
    const std::string own_entry = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, own_entry.c_str(), directory, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    return errno;
  }
};

}  // namespace

FileOperations& RealFileOperations() {
  static SystemFileOperations operations;
  return operations;
}

}  // namespace nivalet::platform
