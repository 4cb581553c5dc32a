// Package::VerifyDirectory alone, without the launcher around it: the
// smaller target for a profiler.
//
//   verify_tree PUBLIC_KEY_LINE DIR
#include <cstdio>
#include <exception>

#include "verification/build_constants.h"
#include "verification/tree_verification.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  nivalet::BuildConstants::Store(argv[1], false);
  try {
    const nivalet::VerifiedManifest verified = nivalet::Package::VerifyDirectory(argv[2]);
    std::printf("verified %zu files\n", verified.Manifest.Files().size());
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "verification failed: %s\n", failure.what());
    return 1;
  }
  return 0;
}
