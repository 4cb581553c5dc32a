#include "platform/descriptor_budget.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <optional>

#include "platform/directory_stream.h"
#include "platform/errors.h"
#include "platform/file_descriptor.h"

namespace nivalet::platform {
namespace {

// The descriptors numbered below `limit`, counted in the process's own
// descriptor table; none when that table cannot be listed.
std::optional<std::size_t> CountOpenBelow(std::size_t limit) {
  Fd table(open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!table.valid()) return std::nullopt;
  const int own = table.get();
  try {
    DirectoryStream listing(std::move(table), "/proc/self/fd");
    std::size_t count = 0;
    while (const std::optional<DirectoryEntry> entry = listing.Next()) {
      std::size_t number = 0;
      const char* end = entry->name + std::strlen(entry->name);
      const auto [last, error] = std::from_chars(entry->name, end, number);
      if (error != std::errc() || last != end) continue;
      if (number < limit && number != static_cast<std::size_t>(own)) ++count;
    }
    return count;
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Without a listable descriptor table: the lowest free number, below which
// every descriptor is in use; descriptors above it are not seen.
std::size_t LowestFreeDescriptor(std::size_t limit) {
  const int probe = open("/", O_PATH | O_CLOEXEC);
  if (probe < 0) return limit;
  close(probe);
  return static_cast<std::size_t>(probe);
}

}  // namespace

std::size_t SpareDescriptors(std::size_t reserve) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // The kernel never hands out a descriptor number of 2^31 or above.
  constexpr std::size_t kHighest = std::size_t{1} << 31;
  const std::size_t soft =
      limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kHighest ? kHighest
                                                                    : static_cast<std::size_t>(limit.rlim_cur);
  const std::optional<std::size_t> counted = CountOpenBelow(soft);
  const std::size_t in_use = counted ? *counted : LowestFreeDescriptor(soft);
  const std::size_t free = soft > in_use ? soft - in_use : 0;
  return free > reserve ? free - reserve : 0;
}

}  // namespace nivalet::platform
