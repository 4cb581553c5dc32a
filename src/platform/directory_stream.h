#pragma once

#include <dirent.h>

#include <optional>
#include <string>

#include "platform/file_descriptor.h"

namespace nivalet::platform {

// What a directory entry is, as far as a walk needs to know. kUnknown comes
// only from the listing (file systems that do not report entry types) and
// is never given once ResolveEntryType has looked.
enum class EntryType { kRegularFile, kDirectory, kSymbolicLink, kOther, kUnknown };

struct DirectoryEntry {
  const char* name;  // valid until the next call of Next
  EntryType type;    // as the listing reports it
};

// Lists one open directory, entries in the order the file system gives
// them, "." and ".." left out. The stream owns the descriptor, which also
// serves the caller's *at calls on the listed names while it lists.
class DirectoryStream {
 public:
  // Takes over `directory`; `shown` only names it in failure messages.
  // Failures are raised through ThrowFileSystemError.
  DirectoryStream(Fd directory, std::string shown);
  ~DirectoryStream();
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;

  // The next entry, or none once the listing has ended. A listing that
  // fails midway raises instead of ending early.
  std::optional<DirectoryEntry> Next();

  int fd() const { return dirfd(stream_); }
  const std::string& shown() const { return shown_; }

 private:
  DIR* stream_ = nullptr;
  std::string shown_;
};

// The type of `name` in `directory` by fstatat without following a link;
// `shown` only names it in failure messages (an entry that has vanished
// raises FileMissingError).
EntryType ResolveEntryType(int directory, const char* name, const std::string& shown);

// The entry type of a st_mode.
EntryType EntryTypeOfMode(mode_t mode);

}  // namespace nivalet::platform
