#include "launcher/dispatch.h"

#include <unistd.h>

#include <algorithm>
#include <initializer_list>

#include "installation/game_update.h"
#include "installation/repair.h"
#include "launcher/desktop_entry.h"
#include "launcher/game_start.h"
#include "platform/decimal.h"
#include "platform/errors.h"
#include "platform/input.h"
#include "platform/output.h"
#include "selfupdate/worker.h"
#if NIVALET_SELF_UPDATE
#include "selfupdate/launcher_staging.h"
#endif
#include "verification/manifest_authentication.h"
#include "verification/path_rules.h"
#include "verification/tree_verification.h"

namespace nivalet::Program {
namespace {

using Arguments = std::vector<std::string>;

bool HasPrefix(const Arguments& arguments, std::initializer_list<std::string_view> words) {
  return arguments.size() >= words.size() &&
         std::equal(words.begin(), words.end(), arguments.begin());
}

bool Is(const Arguments& arguments, std::initializer_list<std::string_view> words) {
  return arguments.size() == words.size() && HasPrefix(arguments, words);
}

// The caller goes on to use the directory by its own spelling, so the
// spelling has to reach the directory that is verified.
VerifiedManifest VerifyHandoffDirectory(const Package::RealDirectory& directory) {
  VerifiedManifest verified = Package::VerifyDirectory(directory);
  if (verified.Manifest.LauncherHandoff() != 1) throw InvalidDataError(std::string(kNoHandoffMessage));
  return verified;
}

// "--prepare-launch-directory <directory>": the caller learns from "READY"
// that the directory is proven, then hands over the pipe token for the game.
// The game starts from the directory that was verified, named by the text
// that was checked; only its program name keeps the caller's spelling.
void PrepareLaunchDirectory(const std::string& spelled) {
  const Package::RealDirectory directory = Package::OpenRealDirectoryAsSpelled(spelled);
  const VerifiedManifest verified = VerifyHandoffDirectory(directory);
  platform::WriteLine(kReadyLine);
  const std::string token = ReadLauncherPipeToken(STDIN_FILENO);
  RunEngine(directory.path, verified.Manifest, *verified.ManifestBytes,
            {"--", "--launcher-pipe", token}, spelled);
}

// "--self-update-check [process id, language]": the form first, then the
// running installation. The offline build never updates itself; the
// self-updating build asks the signed channel once the installation takes
// part in launcher updates at all (a sequence above 0).
void CheckForSelfUpdate(const Arguments& arguments) {
  const SelfUpdateRequest request = ParseSelfUpdateCheck(arguments);
  const VerifiedManifest verified = Package::VerifyDirectory(InstallationDirectory());
#if NIVALET_SELF_UPDATE
  const bool staged = verified.Manifest.LauncherSequence() > 0 &&
                      SelfUpdate::Stage(verified.Manifest, request.caller_process_id, request.language);
  platform::WriteLine(staged ? kUpdatedLine : kCurrentLine);
#else
  static_cast<void>(request);
  static_cast<void>(verified);
  platform::WriteLine(kCurrentLine);
#endif
}

// The commands that are served before, or instead of, a verification of the
// running installation. True when one of them matched and ran.
bool RunCommandOfItsOwn(const Arguments& arguments) {
  const std::size_t n = arguments.size();

  // "--self-update-apply ...": the update worker checks its own command line.
  if (n >= 1 && arguments[0] == SelfUpdate::kApplyOption) {
    SelfUpdate::Apply(arguments);
    return true;
  }

  if (n >= 1 && arguments[0] == "--self-update-check") {
    CheckForSelfUpdate(arguments);
    return true;
  }

  // The game update checks its own count and form, and proves the manifests
  // it is given instead of the running installation.
  if (n >= 1 && (arguments[0] == "--update-plan" || arguments[0] == "--update-install")) {
    GameUpdate::Command(arguments);
    return true;
  }

  // A repair builds and proves a new installation from an archive; the
  // running one may be the damaged one that needs it.
  if (n == 4 && arguments[0] == "--repair" && arguments[2] == "--destination") {
    Package::Repair(arguments[1], arguments[3]);
    platform::WriteLine(kRepairedLine);
    return true;
  }

  // The hand-off commands prove the directory they name for the caller.
  if (n == 2 && arguments[0] == "--verify-directory") {
    VerifyHandoffDirectory(Package::OpenRealDirectoryAsSpelled(arguments[1]));
    return true;
  }
  if (n == 2 && arguments[0] == "--prepare-launch-directory") {
    PrepareLaunchDirectory(arguments[1]);
    return true;
  }
  return false;
}

}  // namespace

bool IsProfileName(std::string_view text) {
  if (text.empty() || text.size() > kMaxProfileNameLength) return false;
  for (char c : text) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

bool IsEngineVector(const Arguments& arguments) {
  const std::initializer_list<std::string_view> kPackageSmoke = {
      "--headless", "--", "--package-smoke", "--require-export"};
  if (Is(arguments, kPackageSmoke)) return true;
  if (arguments.size() == 6 && HasPrefix(arguments, kPackageSmoke) && arguments[4] == "--report") {
    return true;
  }
  if (Is(arguments, {"--headless", "--", "--public-session-smoke"})) return true;
  return arguments.size() == 5 && HasPrefix(arguments, {"--headless", "--", "--profile"}) &&
         IsProfileName(arguments[3]) && arguments[4] == "--profile-catalogs-tests";
}

bool IsLauncherPipeToken(std::string_view text) {
  return text.size() == kPipeTokenLength && text.starts_with(kPipeTokenPrefix) &&
         Package::Hex(text.substr(kPipeTokenPrefix.size()), kPipeTokenLength - kPipeTokenPrefix.size());
}

std::string ReadLauncherPipeToken(int fd) {
  std::optional<std::string> line = platform::ReadLine(fd, kPipeTokenLength);
  if (!line) throw InvalidDataError(std::string(kMissingPipeMessage));
  if (!IsLauncherPipeToken(*line)) throw InvalidDataError(std::string(kInvalidPipeMessage));
  return *line;
}

SelfUpdateRequest ParseSelfUpdateCheck(const Arguments& arguments) {
  SelfUpdateRequest request;
  if (arguments.size() == 1) return request;
  if (arguments.size() == 3) {
    const std::optional<std::int32_t> caller = platform::ParseInt32(arguments[1]);
    if (caller && *caller > 0) {
      request.caller_process_id = *caller;
      request.language = arguments[2] == "es" ? "es" : "en";
      return request;
    }
  }
  throw ArgumentError(std::string(kInvalidUpdateRequestMessage));
}

void Run(const Arguments& arguments) {
  if (RunCommandOfItsOwn(arguments)) return;

  // Everything else proves the running installation first, so that even a
  // line that is refused is refused only by an intact launcher.
  const std::string installation = InstallationDirectory();
  const VerifiedManifest verified = Package::VerifyDirectory(installation);
  const PackageManifest& manifest = verified.Manifest;

  if (Is(arguments, {"--install-desktop-entry"})) {
    DesktopEntry::Install(installation, std::string(manifest.LauncherHandoff() == 1
                                                        ? kHandoffEntryName
                                                        : kLauncherEntryName));
    return;
  }
  if (Is(arguments, {"--verify"})) {
    platform::WriteLine(std::string(kVerifiedLinePrefix) + manifest.ReleaseId() + " (" +
                        manifest.Platform() + ")");
    return;
  }
  if (arguments.empty() || IsEngineVector(arguments)) {
    RunEngine(installation, manifest, *verified.ManifestBytes, arguments);
    return;
  }
  throw ArgumentError(std::string(kUnsupportedArgumentsMessage));
}

}  // namespace nivalet::Program
