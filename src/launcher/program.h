#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "verification/manifest_records.h"

// The launcher front end: the entry point with its one failure handler, the
// command-line dispatch and the game start.
namespace nivalet::Program {

// The program's entry point, given the command-line arguments without the
// program's own name. Stores the build constants, runs the command line
// under the one top-level failure handler and returns the exit code: the
// game's when a command started it and it ended with a non-zero code, 1
// after a failure (reported on standard error, and in a dialog for the plain
// launch and the update worker), else 0. Never lets a failure escape. A job
// that SIGINT, SIGTERM or SIGHUP interrupts ends as a failure would, without
// the report, and the process then ends by that signal.
int Main(const std::vector<std::string>& arguments);

// Runs the one command that the arguments select; every failure is raised
// to Main. Writes only to standard output, reads only standard input.
void Run(const std::vector<std::string>& arguments);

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

// Shows the message in the desktop's error dialog when the dialog program is
// installed, without waiting for it. Never fails.
void ShowStartupError(const std::string& message) noexcept;

}  // namespace nivalet::Program
