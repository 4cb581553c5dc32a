#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

// How the game of a verified installation is started.
namespace nivalet::Program {


inline constexpr std::string_view kReleaseIdVariable = "NIVALET_RELEASE_ID";
inline constexpr std::string_view kManifestSha256Variable = "NIVALET_MANIFEST_SHA256";

// Variables whose upper-cased names begin with one of these never reach the
// game: runtime and loader settings could make it run other code than the
// verified files, and stale values of ours must not survive.
inline constexpr std::array<std::string_view, 9> kRemovedEnvironmentPrefixes = {
    "DOTNET_", "CORECLR_", "COMPLUS_", "MONO_", "LD_", "DYLD_", "GODOT_",
    kReleaseIdVariable, kManifestSha256Variable};

// The directory joined with the manifest's entry point, one '/' between
// (an empty directory gives the entry point as a relative path).
std::string GameExecutablePath(const std::string& directory, const std::string& entrypoint);

// The path without its last component ("/" for a file at the root).
std::string ParentDirectory(const std::string& path);

// True when the variable's name, upper-cased, begins with a removed prefix.
bool IsRemovedVariable(std::string_view entry);

// The game's environment: the inherited "NAME=value" entries without the
// removed variables (and without entries that have no '='), followed by the
// release id and the SHA-256 of the verified manifest bytes.
std::vector<std::string> GameEnvironment(const std::vector<std::string>& inherited,
                                         std::string_view release_id,
                                         std::string_view manifest_sha256);

}  // namespace nivalet::Program
