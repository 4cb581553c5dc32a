#include "selfupdate/channel_fetch.h"

#include <chrono>
#include <string>

#include "platform/errors.h"

namespace nivalet::SelfUpdate {

platform::HttpsRequestOptions RequestOptions(platform::HttpsDeadline deadline,
                                             const std::string& ca_file_for_tests,
                                             const platform::Clock& clock) {
  platform::HttpsRequestOptions options;
  options.deadline = deadline;
  options.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(Timeout);
  options.ca_file_for_tests = ca_file_for_tests;
  options.clock = &clock;
  return options;
}

std::vector<std::uint8_t> Fetch(const platform::AbsoluteUrl& url, std::int32_t limit,
                                const std::string& ca_file_for_tests, const platform::Clock& clock) {
  std::vector<std::uint8_t> body;
  const std::size_t bound = limit > 0 ? static_cast<std::size_t>(limit) : 0;
  platform::HttpsGet(
      url, RequestOptions(platform::HttpsDeadline::WholeRequest, ca_file_for_tests, clock),
      [](int status, std::optional<std::int64_t>) {
        // Thrown before any body byte is taken, so an error page of any
        // size costs nothing.
        if (status != 200) {
          throw IoError(std::string(kUpdateHttpMessagePrefix) + std::to_string(status));
        }
        return true;
      },
      [&](std::span<const std::uint8_t> block) {
        if (block.size() > bound - body.size()) {
          throw InvalidDataError(std::string(kChannelTooLargeMessage));
        }
        body.insert(body.end(), block.begin(), block.end());
      });
  return body;
}

}  // namespace nivalet::SelfUpdate
