#include "platform/executable_directory.h"

#include <optional>

#include "platform/errors.h"
#include "platform/process.h"

namespace nivalet::platform {

std::string ExecutableDirectory() {
  const std::optional<std::string> executable = ExecutablePath();
  if (!executable) throw IoError(std::string(kExecutableUnavailableMessage));
  // ExecutablePath is absolute, so there is always a '/'.
  const std::size_t slash = executable->rfind('/');
  if (slash == 0) return "/";
  return executable->substr(0, slash);
}

}  // namespace nivalet::platform
