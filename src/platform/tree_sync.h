#pragma once

#include <string>

namespace nivalet::platform {

// Flushes to the disk every regular file below `directory` (borrowed), every
// directory below it and `directory` itself, so that a tree written by
// someone else is durable before it is moved into place. Nothing is looked
// up by path and no symbolic link is followed; entries other than files and
// directories are passed over. `shown` only names the tree in failure
// messages, which are raised through ThrowFileSystemError.
void SyncTree(int directory, const std::string& shown);

}  // namespace nivalet::platform
