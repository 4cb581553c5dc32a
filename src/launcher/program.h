#pragma once

#include <string>
#include <vector>

// The launcher's entry point with its one failure handler. The command line
// is read in dispatch.h, the game started in game_start.h and a failure
// reported in startup_error.h.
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

}  // namespace nivalet::Program
