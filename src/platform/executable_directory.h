#pragma once

#include <string>
#include <string_view>

namespace nivalet::platform {

inline constexpr std::string_view kExecutableUnavailableMessage = "Executable unavailable";

// The directory that holds the running executable, every symbolic link
// resolved (ExecutablePath without its last component). IoError
// kExecutableUnavailableMessage when the system cannot tell.
std::string ExecutableDirectory();

}  // namespace nivalet::platform
