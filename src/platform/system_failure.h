#pragma once

#include <string>

namespace nivalet::platform {

// Turns an errno value from a file-system call into the program's failure
// kind: ENOENT and ENOTDIR are FileMissingError, EACCES, EPERM, EISDIR and
// EROFS are AccessDeniedError, everything else IoError. The message names
// the operation and the path, then the system's reason.
[[noreturn]] void ThrowFileSystemError(int error, const std::string& operation,
                                       const std::string& path);

}  // namespace nivalet::platform
