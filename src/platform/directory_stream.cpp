/*
 * Wraps the C directory stream calls so that a listing closes itself and reports its failures as
 * exceptions. DirectoryStream takes over a descriptor and hands out one entry per call of Next,
 * typed from the listing alone. When that type is unknown, a caller can pass the name and the
 * stream's descriptor to ResolveEntryType.
 */
#include "platform/directory_stream.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/system_failure.h"

namespace nivalet::platform {
namespace {

constexpr const char* kListOperation = "Cannot list directory";

EntryType EntryTypeOfListing(unsigned char type) {
  switch (type) {
    case DT_REG: return EntryType::kRegularFile;
    case DT_DIR: return EntryType::kDirectory;
    case DT_LNK: return EntryType::kSymbolicLink;
    case DT_UNKNOWN: return EntryType::kUnknown;
    default: return EntryType::kOther;
  }
}

}  // namespace

DirectoryStream::DirectoryStream(Fd directory, std::string shown) : shown_(std::move(shown)) {
  stream_ = fdopendir(directory.get());
  if (stream_ == nullptr) ThrowFileSystemError(errno, kListOperation, shown_);
  // fdopendir owns the descriptor only once it has succeeded, so it is let go here; on the failure
  // path above, `directory` still closes it.
  directory.release();
}

DirectoryStream::~DirectoryStream() { closedir(stream_); }

std::optional<DirectoryEntry> DirectoryStream::Next() {
  for (;;) {
    // readdir returns null both at the end and on failure, and only a changed errno tells them
    // apart.
    errno = 0;
    const dirent* entry = readdir(stream_);
    if (entry == nullptr) {
      if (errno != 0) ThrowFileSystemError(errno, kListOperation, shown_);
      return std::nullopt;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    return DirectoryEntry{name, EntryTypeOfListing(entry->d_type)};
  }
}

EntryType EntryTypeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::kRegularFile;
  if (S_ISDIR(mode)) return EntryType::kDirectory;
  if (S_ISLNK(mode)) return EntryType::kSymbolicLink;
  return EntryType::kOther;
}

EntryType ResolveEntryType(int directory, const char* name, const std::string& shown) {
  struct stat status {};
  if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    ThrowFileSystemError(errno, "Cannot inspect", shown);
  }
  return EntryTypeOfMode(status.st_mode);
}

}  // namespace nivalet::platform
