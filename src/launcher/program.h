#pragma once

#include <string>
#include <vector>

namespace nivalet::Program {

// The program's entry point: stores the build constants, runs the command
// line under the one top-level failure handler and returns the exit code.
int Main(const std::vector<std::string>& arguments);

}  // namespace nivalet::Program
