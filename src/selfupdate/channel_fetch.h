#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/https_client.h"
#include "platform/url.h"

// The network side of the launcher's self-update (self-updating build only):
// where the release channel lives, how long any wait on it may last, and the
// bounded download of the channel's small documents.
//
// Every request of the self-update goes through the process's one HTTPS
// client (platform::HttpsGet), made on first use and kept until exit: https
// only, redirects never followed, certificates validated against the build's
// trust (NIVALET_CA_FILE when set, else the system's store), no request
// header of the program's own.
namespace nivalet::SelfUpdate {

// The bound on every wait of the self-update: the whole of each channel
// fetch, and each gap of the archive download.
inline constexpr std::chrono::seconds Timeout{30};

// The launcher channel document of this build.
inline constexpr std::string_view ChannelUrl = NIVALET_CHANNEL_URL;

inline constexpr std::int32_t kChannelDocumentLimit = 4'096;
inline constexpr std::int32_t kChannelSignatureLimit = 16'384;
// Appended to the channel document's URL to name its minisign signature.
inline constexpr std::string_view kChannelSignatureSuffix = ".minisig";

// Followed by the status code in decimal.
inline constexpr std::string_view kUpdateHttpMessagePrefix = "Launcher update HTTP ";
inline constexpr std::string_view kChannelTooLargeMessage = "Launcher channel too large";

// The settings of a self-update request with the given kind of deadline and
// Timeout as its limit, measured on `clock`. `ca_file_for_tests`, when not
// empty, replaces the build's trust; the program never sets it.
platform::HttpsRequestOptions RequestOptions(platform::HttpsDeadline deadline,
                                             const std::string& ca_file_for_tests = {},
                                             const platform::Clock& clock = platform::RealClock());

// GETs the URL (absolute https, already checked by the caller) and returns
// the whole body, 0 to `limit` bytes. One Timeout bounds the entire fetch,
// however steadily bytes arrive; it is never restarted.
//
// Failures, each raised as it was met: IoError kUpdateHttpMessagePrefix +
// status for any status but 200, before any of the body is read (a redirect
// included: it is never followed); InvalidDataError kChannelTooLargeMessage
// at the block that takes the body past `limit` (a Content-Length is neither
// required nor consulted); CancelledError when Timeout runs out; HttpError
// for connection, TLS and protocol failures before the headers; IoError when
// the body breaks off.
// Timeout is measured on `clock` (see HttpsRequestOptions::clock).
std::vector<std::uint8_t> Fetch(const platform::AbsoluteUrl& url, std::int32_t limit,
                                const std::string& ca_file_for_tests = {},
                                const platform::Clock& clock = platform::RealClock());

}  // namespace nivalet::SelfUpdate
