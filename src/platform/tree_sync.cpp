#include "platform/tree_sync.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/directory_walk.h"
#include "platform/file_descriptor.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/signals.h"
#include "platform/system_failure.h"

namespace nivalet::platform {

void SyncTree(int directory, const std::string& shown) {
  WalkBreadthFirst(directory, shown, [&](const WalkEntry& entry) {
    ThrowIfInterrupted();
    if (entry.type != EntryType::kRegularFile && entry.type != EntryType::kDirectory) return false;
    const std::string path = JoinPath(shown, entry.relative_path);
    // O_NONBLOCK: should the entry have been swapped for a FIFO since it was
    // listed, the open must not wait for a writer.
    const int flags = entry.type == EntryType::kDirectory
                          ? O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC
                          : O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    const Fd opened(openat(entry.directory, entry.name, flags));
    if (!opened.valid()) ThrowFileSystemError(errno, "Cannot open", path);
    Sync(opened.get(), path);
    return entry.type == EntryType::kDirectory;
  });
  Sync(directory, shown);
}

}  // namespace nivalet::platform
