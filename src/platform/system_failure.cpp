/*
 * Sorts errno values into three exception types that callers can catch separately, all carrying
 * the same message.
 */
#include "platform/system_failure.h"

#include <cerrno>
#include <cstring>

#include "platform/errors.h"

namespace nivalet::platform {

void ThrowFileSystemError(int error, const std::string& operation, const std::string& path) {
  // Operation "Cannot open" on "/a" with ENOENT begins "Cannot open '/a': ".
  const std::string message = operation + " '" + path + "': " + std::strerror(error);
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      throw FileMissingError(message);
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      throw AccessDeniedError(message);
    default:
      throw IoError(message);
  }
}

}  // namespace nivalet::platform
