#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/url.h"

// HTTPS GET over one libcurl handle shared by the whole process (the
// self-updating build only). The handle keeps its connections between
// requests; every request sets its options afresh.
//
// What every request gets: https only, also for any redirect; redirects are
// never followed (a 3xx reaches the caller as its status); certificates and
// host names are validated against the system's trust store, or, when the
// build setting NIVALET_CA_FILE is not empty, against that file alone; no
// request header of the program's own; no process signals. One request at a
// time: HttpsGet must not be called from its own callbacks or from two
// threads at once.
namespace nivalet::platform {

inline constexpr std::chrono::milliseconds kHttpsDefaultTimeLimit{30'000};

// Message of the CancelledError raised when a request's time limit runs out.
inline constexpr std::string_view kHttpsTimeLimitMessage = "The HTTPS request reached its time limit";

enum class HttpsDeadline {
  // One fixed bound on the whole request, from its start to the body's end.
  WholeRequest,
  // A bound on each wait: the limit runs from the start of the request to
  // the end of the response headers, then starts afresh when the headers are
  // complete and after every block of the body. A slow download never times
  // out as long as no single gap reaches the limit.
  RestartingPerBlock,
};

struct HttpsRequestOptions {
  HttpsDeadline deadline = HttpsDeadline::WholeRequest;
  std::chrono::milliseconds time_limit = kHttpsDefaultTimeLimit;
  // What the limit is measured on. libcurl looks in about once a second
  // while it waits and at every block while data flows, and that is when a
  // limit is seen to have run out. A whole-request limit is also given to
  // libcurl's own timer, which runs on real time: another clock can end a
  // request earlier than real time would, never later.
  const Clock* clock = &RealClock();
  // For tests only: trust exactly this CA file instead of what the build
  // chose, so that a server with a test certificate can be reached. The
  // program itself never sets it.
  std::string ca_file_for_tests;
};

// Called once, when the final response's headers are complete (interim 1xx
// responses are skipped), with the status code and the Content-Length that
// the response states, if any. Return false to end the request there
// without reading any of the body.
using HttpsHeadersCallback =
    std::function<bool(int status, std::optional<std::int64_t> content_length)>;

// Called for each block of the body as it arrives. Throw to end the request.
using HttpsBlockCallback = std::function<void(std::span<const std::uint8_t> block)>;

// Sends a GET for the URL and streams the response to the callbacks.
//
// Returns true when the body was received to its end, false when
// on_headers declined the body. Failures:
// - an exception thrown by a callback ends the request and is raised again,
//   unchanged, once libcurl has returned;
// - Interrupted (platform/signals.h) when an interrupting signal arrives,
//   within about a second also while the request waits for the network;
// - CancelledError (kHttpsTimeLimitMessage) when the time limit runs out, in
//   whatever phase;
// - HttpError with libcurl's message when the request fails before the
//   response headers are complete: name resolution, connection, TLS and
//   certificate validation, a malformed response, a scheme other than https;
// - IoError with libcurl's message when the body breaks off after the
//   headers, e.g. the connection closes before the stated Content-Length,
//   or when the trailers of a chunked body pass 16 KiB.
bool HttpsGet(const AbsoluteUrl& url, const HttpsRequestOptions& options,
              const HttpsHeadersCallback& on_headers, const HttpsBlockCallback& on_block);

}  // namespace nivalet::platform
