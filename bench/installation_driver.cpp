// Package::Repair and GameUpdate::Command without the launcher around them:
// the benchmarks fall back to it while the launcher does not serve these
// command lines, and it is the smaller target for a profiler.
//
//   installation_driver PUBLIC_KEY_LINE --repair ARCHIVE --destination DIR
//   installation_driver PUBLIC_KEY_LINE --update-plan|--update-install ARG...
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "installation/game_update.h"
#include "installation/repair.h"
#include "verification/build_constants.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  nivalet::BuildConstants::Store(argv[1], false);
  const std::vector<std::string> arguments(argv + 2, argv + argc);
  try {
    if (arguments.size() == 4 && arguments[0] == "--repair" && arguments[2] == "--destination") {
      nivalet::Package::Repair(arguments[1], arguments[3]);
    } else if (arguments[0] == "--update-plan" || arguments[0] == "--update-install") {
      nivalet::GameUpdate::Command(arguments);
    } else {
      return 2;
    }
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "failed: %s\n", failure.what());
    return 1;
  }
  return 0;
}
