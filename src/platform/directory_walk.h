#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/directory_stream.h"

namespace nivalet::platform {

struct WalkEntry {
  int directory;                   // the listing directory, for *at calls on `name`
  const char* name;                // the entry's name in that directory
  std::string_view relative_path;  // components below the root joined by '/'
  EntryType type;                  // never kUnknown
};

struct WalkOptions {
  // How many directories the walk keeps open while their subdirectories
  // wait in its queue; unset, as many as the descriptor limit leaves spare
  // when the walk begins (SpareDescriptors). Past this many, a waiting
  // subdirectory's parent is opened again from the root, component by
  // component without following a link, and must still be the directory
  // (device and inode) that was listed, else IoError kDirectoryChangedMessage.
  std::optional<std::size_t> max_open_parents;
};

inline constexpr std::string_view kDirectoryChangedMessage = "Directory changed while it was read: ";

// Visits every entry below `root` (borrowed) breadth-first: all entries of a
// directory before any entry of its subdirectories, subdirectories in the
// order they were met, each directory's entries in the file system's order,
// hidden names included. Nothing is looked up by path and no symbolic link
// is followed: each directory is opened through its parent's descriptor
// with O_NOFOLLOW. `visit` returns true to descend into a directory entry;
// for other entries its answer is ignored. A directory that cannot be opened
// or listed raises through ThrowFileSystemError with `shown_root` joined to
// its relative path; failures raised by `visit` end the walk and pass
// through. Every descriptor is closed on every path.
void WalkBreadthFirst(int root, const std::string& shown_root,
                      const std::function<bool(const WalkEntry&)>& visit,
                      const WalkOptions& options = {});

}  // namespace nivalet::platform
