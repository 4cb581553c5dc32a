#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "verification/manifest_records.h"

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

// The directory that holds the running launcher executable, every symbolic
// link resolved. IoError "Executable unavailable" when it cannot be found.
std::string InstallationDirectory();

// Starts the game of a verified installation (its entry point, in the
// folder that holds it, with the given arguments and the cleaned
// environment), waits for it without a time limit, and makes a non-zero exit
// code of the game (128 plus the signal's number for a signal) the process
// exit code. SystemError when the system refuses the start.
void RunEngine(const std::string& directory, const PackageManifest& manifest,
               std::span<const std::uint8_t> manifest_bytes,
               const std::vector<std::string>& arguments);
// The same, started from `directory` but with the program name (argv[0])
// formed from `named_directory`, the spelling by which the caller knows it.
void RunEngine(const std::string& directory, const PackageManifest& manifest,
               std::span<const std::uint8_t> manifest_bytes,
               const std::vector<std::string>& arguments, const std::string& named_directory);

// The process exit code: 0 until RunEngine sets the game's non-zero code.
std::int32_t ExitCode();

// The directory joined with the manifest's entry point, one '/' between
// (an empty directory gives the entry point as a relative path).
std::string GameExecutablePath(const std::string& directory, const std::string& entrypoint);

// The folder that the game starts in: the executable's path as spelled,
// without its last component ("/" for a file at the root, "." for a path
// without a '/'). Unlike platform::ParentDirectory nothing is made absolute
// or normalised, so the folder reads like the program path the game sees.
std::string GameWorkingDirectory(const std::string& executable_path);

// True when the variable's name, upper-cased, begins with a removed prefix.
bool IsRemovedVariable(std::string_view entry);

// The game's environment: the inherited "NAME=value" entries without the
// removed variables (and without entries that have no '='), followed by the
// release id and the SHA-256 of the verified manifest bytes.
std::vector<std::string> GameEnvironment(const std::vector<std::string>& inherited,
                                         std::string_view release_id,
                                         std::string_view manifest_sha256);

}  // namespace nivalet::Program
