#include "launcher/game_start.h"

#include "platform/errors.h"
#include "platform/executable_directory.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "platform/signals.h"

namespace nivalet::Program {
namespace {

std::int32_t process_exit_code = 0;

// Upper-cases a variable name for the prefix test. Besides 'a' to 'z', the
// only characters whose upper case is an ASCII letter are U+0131 (dotless i,
// to 'I') and U+017F (long s, to 'S'); every other byte stays as it is and,
// being outside ASCII or no letter, cannot match a prefix character wrongly.
std::string UpperCaseForPrefixTest(std::string_view name) {
  std::string upper;
  upper.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c >= 'a' && c <= 'z') {
      upper += static_cast<char>(c - 'a' + 'A');
    } else if (name.substr(i, 2) == "\xC4\xB1") {
      upper += 'I';
      ++i;
    } else if (name.substr(i, 2) == "\xC5\xBF") {
      upper += 'S';
      ++i;
    } else {
      upper += c;
    }
  }
  return upper;
}

}  // namespace

std::int32_t ExitCode() { return process_exit_code; }

std::string InstallationDirectory() { return platform::ExecutableDirectory(); }

std::string GameExecutablePath(const std::string& directory, const std::string& entrypoint) {
  // An empty directory is the working directory, never the root.
  return platform::JoinPath(directory, entrypoint);
}

std::string GameWorkingDirectory(const std::string& executable_path) {
  const std::size_t slash = executable_path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return executable_path.substr(0, slash);
}

bool IsRemovedVariable(std::string_view entry) {
  const std::string name = UpperCaseForPrefixTest(entry.substr(0, entry.find('=')));
  for (std::string_view prefix : kRemovedEnvironmentPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

std::vector<std::string> GameEnvironment(const std::vector<std::string>& inherited,
                                         std::string_view release_id,
                                         std::string_view manifest_sha256) {
  std::vector<std::string> environment;
  environment.reserve(inherited.size() + 2);
  for (const std::string& entry : inherited) {
    if (entry.find('=') == std::string::npos || IsRemovedVariable(entry)) continue;
    environment.push_back(entry);
  }
  environment.push_back(std::string(kReleaseIdVariable) + "=" + std::string(release_id));
  environment.push_back(std::string(kManifestSha256Variable) + "=" + std::string(manifest_sha256));
  return environment;
}

void RunEngine(const std::string& directory, const PackageManifest& manifest,
               std::span<const std::uint8_t> manifest_bytes,
               const std::vector<std::string>& arguments) {
  RunEngine(directory, manifest, manifest_bytes, arguments, directory);
}

void RunEngine(const std::string& directory, const PackageManifest& manifest,
               std::span<const std::uint8_t> manifest_bytes,
               const std::vector<std::string>& arguments, const std::string& named_directory) {
  platform::SpawnRequest request;
  request.program = GameExecutablePath(directory, manifest.Entrypoint());
  request.working_directory = GameWorkingDirectory(request.program);
  request.arguments.reserve(arguments.size() + 1);
  request.arguments.push_back(GameExecutablePath(named_directory, manifest.Entrypoint()));
  request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
  request.environment = GameEnvironment(platform::CurrentEnvironment(), manifest.ReleaseId(),
                                        platform::Sha256Hex(manifest_bytes));

  // Once the game runs, Ctrl-C, SIGTERM and SIGHUP are its to act on: the
  // terminal signals the whole process group, and the launcher passes on
  // whatever the game makes of it, 130 for a game that SIGINT ended.
  platform::ThrowIfInterrupted();
  platform::ChildProcess game = platform::Spawn(request);
  const int exit_code = game.Wait();
  platform::ForgetInterruption();
  if (exit_code != 0) process_exit_code = exit_code;
}

}  // namespace nivalet::Program
