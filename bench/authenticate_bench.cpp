// Times Package::Authenticate on one signed manifest, with the signature
// check and the JSON parse alone beside it for comparison. Built and run by
// bench/authenticate.py; a CMake target when NIVALET_BENCH is on.
//
//   authenticate_bench PUBLIC_KEY_LINE MANIFEST SIGNATURE ROUNDS
//
// Prints one line per measurement: "<name> <median seconds> <best seconds>".

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/json.h"
#include "verification/build_constants.h"
#include "verification/manifest_authentication.h"
#include "verification/minisign.h"

namespace {

std::vector<std::uint8_t> ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(2);
  }
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

template <typename Work>
void Measure(const char* name, int rounds, Work&& work) {
  std::vector<double> seconds;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("%s %.6f %.6f\n", name, seconds[seconds.size() / 2], seconds.front());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PUBLIC_KEY_LINE MANIFEST SIGNATURE ROUNDS\n", argv[0]);
    return 2;
  }
  nivalet::BuildConstants::Store(argv[1], false);
  const std::vector<std::uint8_t> manifest = ReadAll(argv[2]);
  const std::vector<std::uint8_t> signature = ReadAll(argv[3]);
  const int rounds = std::max(1, std::atoi(argv[4]));

  std::size_t files = 0;
  Measure("authenticate", rounds, [&] {
    files = nivalet::Package::Authenticate(manifest, signature).Files().size();
  });
  Measure("signature", rounds, [&] {
    if (!nivalet::Minisign::Verify(argv[1], manifest, signature)) std::exit(3);
  });
  Measure("parse", rounds, [&] { nivalet::platform::json::Document::Parse(manifest); });
  std::printf("files %zu\n", files);
  return 0;
}
