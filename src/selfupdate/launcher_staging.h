#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "selfupdate/channel_fetch.h"
#include "verification/manifest_records.h"

// The first half of the launcher's self-update (self-updating build only):
// read the signed release channel, and when it names a newer launcher,
// download and prove its archive, build it into a stage directory beside
// the installation and start a worker copy of this program that swaps it in
// once this process has ended.
namespace nivalet::SelfUpdate {

// Progress lines, written only when a caller process is named.
inline constexpr std::string_view kCheckChannelLine = "CHECK_CHANNEL";
inline constexpr std::string_view kUpdateFoundLinePrefix = "UPDATE_FOUND ";
inline constexpr std::string_view kDownloadLinePrefix = "DOWNLOAD ";
inline constexpr std::string_view kVerifyUpdateLine = "VERIFY_UPDATE";

inline constexpr std::string_view kInvalidUpdateUrlMessage = "Invalid launcher update URL";
inline constexpr std::string_view kInvalidChannelSignatureMessage =
    "Invalid launcher channel signature";
inline constexpr std::string_view kInvalidChannelMessage = "Invalid launcher channel";
inline constexpr std::string_view kInvalidArchiveIdentityMessage =
    "Invalid launcher archive identity";
inline constexpr std::string_view kInvalidArchiveUrlMessage = "Invalid launcher archive URL";
// Followed by the status code in decimal.
inline constexpr std::string_view kArchiveHttpMessagePrefix = "Launcher archive HTTP ";
inline constexpr std::string_view kArchiveTooLargeMessage = "Launcher archive too large";
inline constexpr std::string_view kArchiveChecksumMessage = "Launcher archive checksum differs";
inline constexpr std::string_view kCandidateDiffersMessage =
    "Launcher candidate differs from channel";
inline constexpr std::string_view kUpdaterCouldNotStartMessage = "Launcher updater could not start";

inline constexpr std::int32_t kChannelSchema = 1;
inline constexpr std::size_t kChannelReleaseIdLength = 40;
inline constexpr std::string_view kDownloadDirectoryPrefix = ".nivalet-update-";
inline constexpr std::string_view kArchiveFileName = "launcher.zip";
// The largest archive accepted, in bytes (2^31).
inline constexpr std::int64_t kArchiveLimit = 2'147'483'648;
// The least time between two "DOWNLOAD" lines while the body flows.
inline constexpr std::chrono::milliseconds kProgressInterval{200};

// Checks the channel and, when it names a launcher sequence above the
// installed manifest's, stages that launcher and starts its worker.
// `installed` is the verified manifest of the running installation; a
// `caller_process_id` above 0 turns the progress lines on and is handed to
// the worker together with `language` ("es" or "en").
//
// Returns false when the channel names no newer launcher: then nothing has
// been created and at most "CHECK_CHANNEL" printed. Returns true once the
// stage directory (P/.nivalet-stage-<token>) and the worker executable
// (P/.nivalet-worker-<token>, mode 0700) stand beside the installation and
// the worker runs; both are the worker's from then on, and the caller should
// end the process soon, since the worker waits for it.
//
// Failures, raised after the clean-up (the download directory is removed on
// every path; the stage directory and the worker executable on every
// failure once they may exist): InvalidDataError with one of the messages
// above; IoError kUpdateHttpMessagePrefix/kArchiveHttpMessagePrefix + status;
// InvalidDataError kChannelTooLargeMessage; MissingKeyError,
// InvalidOperationError, FormatError and JsonSyntaxError of the channel
// document; CancelledError, HttpError and IoError of the transfers; the
// failures of the repair, the verification, the file system and the start
// of the worker.
bool Stage(const PackageManifest& installed, std::int32_t caller_process_id,
           const std::string& language);

// What Stage takes from the build and the running process, replaceable so
// that tests can stage against a local server and a scratch installation.
struct StageSettings {
  // Absolute URL of the channel document.
  std::string channel_url = std::string(ChannelUrl);
  // When not empty, the only CA trusted for every request.
  std::string ca_file_for_tests;
  // Absolute; empty takes the directory of the running executable.
  std::string installation_directory;
  // The file copied to the worker executable.
  std::string running_executable = "/proc/self/exe";
  // What Timeout and the progress lines' interval are measured on.
  const platform::Clock* clock = &platform::RealClock();
};

bool Stage(const PackageManifest& installed, std::int32_t caller_process_id,
           const std::string& language, const StageSettings& settings);

}  // namespace nivalet::SelfUpdate
