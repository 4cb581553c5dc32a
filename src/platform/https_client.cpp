#include "platform/https_client.h"

#include <exception>
#include <string>

#include "platform/curl_library.h"
#include "platform/errors.h"
#include "platform/signals.h"

namespace nivalet::platform {
namespace {

inline constexpr std::string_view kHttpsUnavailableMessage = "The HTTPS client could not be started";
inline constexpr std::string_view kHttpsNoHeadersMessage = "The HTTPS response ended before its headers";

// libcurl bounds the header section itself (each line and the whole
// section) but not the trailers of a chunked body, and it keeps every
// trailer line until the request ends: without this bound a peer that never
// ends its trailers grows the process without limit. Real trailers are a
// few short fields.
constexpr std::size_t kTrailerBytesLimit = 16 * 1024;

// The one libcurl handle of the process. It is made on first use and kept
// until exit so that connections and TLS sessions are reused. libcurl is
// loaded here, on the first request. A failure to load or start it is
// raised to that request; the next one tries again.
class SharedHandle {
 public:
  static SharedHandle& Get() {
    static SharedHandle shared;
    return shared;
  }

  const Curl& curl() const { return library_.functions(); }
  CURL* handle() const { return handle_; }

 private:
  SharedHandle() {
    if (curl().global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw HttpError(std::string(kHttpsUnavailableMessage));
    }
    handle_ = curl().easy_init();
    if (handle_ == nullptr) {
      curl().global_cleanup();
      throw HttpError(std::string(kHttpsUnavailableMessage));
    }
  }
  ~SharedHandle() {
    curl().easy_cleanup(handle_);
    curl().global_cleanup();
  }
  SharedHandle(const SharedHandle&) = delete;
  SharedHandle& operator=(const SharedHandle&) = delete;

  // Declared first: the library stays loaded until the handle is gone.
  CurlLibrary library_;
  CURL* handle_ = nullptr;
};

// Puts the shared handle back to its defaults when a request ends, so that
// it keeps no pointer into the finished request's frame.
class ResetOnExit {
 public:
  explicit ResetOnExit(const SharedHandle& shared) : shared_(shared) {}
  ~ResetOnExit() { shared_.curl().easy_reset(shared_.handle()); }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  const SharedHandle& shared_;
};

// State of one request, reached from libcurl's callbacks. No exception may
// leave a callback: libcurl's C frames lie between it and HttpsGet, so a
// failure is kept here and raised again after curl_easy_perform returns.
struct Transfer {
  const Curl& curl;
  CURL* handle;
  const HttpsRequestOptions& options;
  const HttpsHeadersCallback& on_headers;
  const HttpsBlockCallback& on_block;
  // The start of the request, or of the current wait for a restarting limit.
  Clock::TimePoint last_restart = options.clock->Now();
  bool headers_complete = false;
  // Whether the current header block has a Content-Length line. libcurl
  // reports a length of 0 for bodiless statuses such as 204 even when none
  // was stated.
  bool length_stated = false;
  std::size_t trailer_bytes = 0;
  bool declined = false;
  bool deadline_passed = false;
  std::exception_ptr failure;
};

bool StartsWithIgnoringCase(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

std::size_t OnHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  Transfer& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // Lines after the final header block are trailers of a chunked body.
  // Refusing one ends the request as a broken body.
  if (transfer.headers_complete) {
    transfer.trailer_bytes += length;
    return transfer.trailer_bytes > kTrailerBytesLimit ? 0 : length;
  }
  const std::string_view line(data, length);
  if (line != "\r\n" && line != "\n") {
    if (line.starts_with("HTTP/")) {
      transfer.length_stated = false;
    } else if (StartsWithIgnoringCase(line, "content-length:")) {
      transfer.length_stated = true;
    }
    return length;
  }

  long status = 0;
  curl_off_t content_length = -1;
  transfer.curl.easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status <= 199) return length;
  if (transfer.length_stated) {
    transfer.curl.easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &content_length);
  }

  transfer.headers_complete = true;
  try {
    const bool wanted = transfer.on_headers(
        static_cast<int>(status),
        content_length >= 0 ? std::optional<std::int64_t>(content_length) : std::nullopt);
    if (!wanted) {
      transfer.declined = true;
      return 0;
    }
  } catch (...) {
    transfer.failure = std::current_exception();
    return 0;
  }
  if (transfer.options.deadline == HttpsDeadline::RestartingPerBlock) {
    transfer.last_restart = transfer.options.clock->Now();
  }
  return length;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  Transfer& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer.failure || transfer.declined) return CURL_WRITEFUNC_ERROR;
  if (transfer.options.deadline == HttpsDeadline::RestartingPerBlock) {
    transfer.last_restart = transfer.options.clock->Now();
  }
  if (length == 0) return 0;
  try {
    transfer.on_block({reinterpret_cast<const std::uint8_t*>(data), length});
  } catch (...) {
    transfer.failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// libcurl calls this often while data flows and about once a second while
// it waits, in every phase from name resolution on, which is what a limit
// that restarts needs (its low-speed settings measure throughput instead)
// and what a limit measured on the request's own clock needs.
// It is also where an interrupting signal ends a request that waits for the
// network (the signal may land in another thread than the one that polls).
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  Transfer& transfer = *static_cast<Transfer*>(user);
  try {
    ThrowIfInterrupted();
  } catch (...) {
    transfer.failure = std::current_exception();
    return 1;
  }
  if (transfer.options.clock->Now() - transfer.last_restart >= transfer.options.time_limit) {
    transfer.deadline_passed = true;
    return 1;
  }
  return 0;
}

template <typename Value>
void Set(const SharedHandle& shared, CURLoption option, Value value) {
  const CURLcode code = shared.curl().easy_setopt(shared.handle(), option, value);
  if (code != CURLE_OK) throw HttpError(shared.curl().easy_strerror(code));
}

// Every option of one request, set afresh on the reset handle: https only,
// no redirect followed, peer and host name checked against the build's (or
// the test's) trust, and the callbacks that stream into `transfer`.
void SetRequestOptions(const SharedHandle& shared, const std::string& url_text,
                       const HttpsRequestOptions& options, Transfer& transfer, char* error_text) {
  Set(shared, CURLOPT_URL, url_text.c_str());
  Set(shared, CURLOPT_PROTOCOLS_STR, "https");
  Set(shared, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  Set(shared, CURLOPT_FOLLOWLOCATION, 0L);
  Set(shared, CURLOPT_HTTPGET, 1L);
  Set(shared, CURLOPT_NOSIGNAL, 1L);
  Set(shared, CURLOPT_SSL_VERIFYPEER, 1L);
  Set(shared, CURLOPT_SSL_VERIFYHOST, 2L);
  // A proxy's answer to CONNECT must never be taken for the server's.
  Set(shared, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  Set(shared, CURLOPT_ERRORBUFFER, error_text);

  const std::string ca_file =
      options.ca_file_for_tests.empty() ? std::string(NIVALET_CA_FILE) : options.ca_file_for_tests;
  if (!ca_file.empty()) {
    // The file is the only trust: the build's default certificate directory
    // would otherwise still be consulted beside it.
    Set(shared, CURLOPT_CAINFO, ca_file.c_str());
    Set(shared, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }

  Set(shared, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  Set(shared, CURLOPT_HEADERDATA, &transfer);
  Set(shared, CURLOPT_WRITEFUNCTION, &OnBody);
  Set(shared, CURLOPT_WRITEDATA, &transfer);
  const bool whole_request = options.deadline == HttpsDeadline::WholeRequest;
  Set(shared, CURLOPT_TIMEOUT_MS, whole_request ? static_cast<long>(options.time_limit.count()) : 0L);
  Set(shared, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  Set(shared, CURLOPT_XFERINFODATA, &transfer);
  Set(shared, CURLOPT_NOPROGRESS, 0L);
}

// What the finished request comes to: the callbacks' own failure first,
// then a declined body (false), the time limit, and libcurl's verdict, as a
// request failure before the headers and a broken body after them.
bool Outcome(const Curl& curl, const Transfer& transfer, CURLcode code, const char* error_text) {
  if (transfer.failure) std::rethrow_exception(transfer.failure);
  if (transfer.declined) return false;
  if (transfer.deadline_passed || code == CURLE_OPERATION_TIMEDOUT) {
    throw CancelledError(std::string(kHttpsTimeLimitMessage));
  }
  if (code == CURLE_OK && !transfer.headers_complete) {
    throw HttpError(std::string(kHttpsNoHeadersMessage));
  }
  if (code != CURLE_OK) {
    const std::string message = error_text[0] != '\0' ? error_text : curl.easy_strerror(code);
    if (!transfer.headers_complete) throw HttpError(message);
    throw IoError(message);
  }
  return true;
}

}  // namespace

bool HttpsGet(const AbsoluteUrl& url, const HttpsRequestOptions& options,
              const HttpsHeadersCallback& on_headers, const HttpsBlockCallback& on_block) {
  const SharedHandle& shared = SharedHandle::Get();
  const Curl& curl = shared.curl();
  curl.easy_reset(shared.handle());
  const ResetOnExit reset(shared);

  Transfer transfer{curl, shared.handle(), options, on_headers, on_block};
  char error_text[CURL_ERROR_SIZE] = {};
  // The transport gets the normalised form, so it connects to exactly the
  // authority that the caller checked.
  const std::string url_text = url.ToString();
  SetRequestOptions(shared, url_text, options, transfer, error_text);

  transfer.last_restart = options.clock->Now();
  const CURLcode code = curl.easy_perform(shared.handle());
  return Outcome(curl, transfer, code, error_text);
}

}  // namespace nivalet::platform
