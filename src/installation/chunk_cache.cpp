#include "installation/chunk_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/errors.h"
#include "platform/file_descriptor.h"
#include "platform/file_system.h"
#include "platform/sha256.h"
#include "platform/system_failure.h"

namespace nivalet::GameUpdate {
namespace {

using platform::Fd;

Fd OpenCacheDirectory(const std::string& cache_directory) {
  Fd fd(open(cache_directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) platform::ThrowFileSystemError(errno, "Could not open chunk cache", cache_directory);
  return fd;
}

bool Matches(const Chunk& chunk, std::span<const std::uint8_t> bytes) {
  return bytes.size() == static_cast<std::size_t>(chunk.Bytes()) &&
         platform::Sha256Hex(bytes) == chunk.Sha256();
}

// Throws the failure kind of errno; used for every call on a chunk entry so
// that Cached can tell input/output conditions from refused access.
[[noreturn]] void Raise(int error, const char* operation, const std::string& name) {
  platform::ThrowFileSystemError(error, operation, name);
}

std::optional<std::vector<std::uint8_t>> ReadValid(int directory, const Chunk& chunk) {
  const std::string& name = chunk.Sha256();
  // O_NOFOLLOW refuses a link; O_NONBLOCK keeps a FIFO under the name from
  // hanging the update.
  Fd file(openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ELOOP) return std::nullopt;
    Raise(errno, "Could not open chunk", name);
  }
  struct stat status;
  if (fstat(file.get(), &status) != 0) Raise(errno, "Could not inspect chunk", name);
  if (!S_ISREG(status.st_mode) || status.st_size != chunk.Bytes()) return std::nullopt;

  // One byte more than the chunk is asked for, so a file that grew after
  // the length check is noticed.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(chunk.Bytes()) + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t count = read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (count < 0) {
      if (errno == EINTR) continue;
      Raise(errno, "Could not read chunk", name);
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  if (filled != static_cast<std::size_t>(chunk.Bytes())) return std::nullopt;
  bytes.resize(filled);
  if (platform::Sha256Hex(bytes) != chunk.Sha256()) return std::nullopt;
  return bytes;
}

// Moves the temporary file to the chunk's name without ever replacing what
// stands there. File systems without RENAME_NOREPLACE get link + unlink,
// which fails on an existing name just the same.
void MoveWithoutReplacing(int directory, const std::string& from, const std::string& to) {
  if (renameat2(directory, from.c_str(), directory, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS) Raise(errno, "Could not store chunk", to);
  if (linkat(directory, from.c_str(), directory, to.c_str(), 0) != 0) {
    Raise(errno, "Could not store chunk", to);
  }
  unlinkat(directory, from.c_str(), 0);
}

void WriteTemporary(int directory, const std::string& name, std::span<const std::uint8_t> bytes) {
  Fd file = platform::CreateFileAt(directory, name, name);
  platform::WriteAll(file.get(), bytes, name);
  if (close(file.release()) != 0) Raise(errno, "Could not write chunk", name);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> Cached(int cache_directory_fd, const Chunk& chunk) {
  try {
    return ReadValid(cache_directory_fd, chunk);
  } catch (const IoError&) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> Cached(const std::string& cache_directory,
                                                const Chunk& chunk) {
  try {
    Fd directory = OpenCacheDirectory(cache_directory);
    return ReadValid(directory.get(), chunk);
  } catch (const IoError&) {
    return std::nullopt;
  }
}

void Store(int cache_directory_fd, const Chunk& chunk, std::span<const std::uint8_t> bytes) {
  if (bytes.size() != static_cast<std::size_t>(chunk.Bytes()) || !Matches(chunk, bytes)) {
    throw InvalidDataError(kInvalidReusedChunkMessage);
  }
  if (Cached(cache_directory_fd, chunk)) return;

  const std::string temporary = std::string(kTemporaryChunkPrefix) + platform::RandomHex128();
  try {
    WriteTemporary(cache_directory_fd, temporary, bytes);
  } catch (...) {
    // A half-written temporary file would stay forever: nothing lists the
    // cache, so nothing else would ever remove it.
    unlinkat(cache_directory_fd, temporary.c_str(), 0);
    throw;
  }
  try {
    MoveWithoutReplacing(cache_directory_fd, temporary, chunk.Sha256());
  } catch (const IoError&) {
    const bool stored_by_another_writer = Cached(cache_directory_fd, chunk).has_value();
    unlinkat(cache_directory_fd, temporary.c_str(), 0);
    if (stored_by_another_writer) return;
    throw;
  } catch (...) {
    unlinkat(cache_directory_fd, temporary.c_str(), 0);
    throw;
  }
  // A successful move took the temporary name with it: nothing to delete.
}

void Store(const std::string& cache_directory, const Chunk& chunk,
           std::span<const std::uint8_t> bytes) {
  Fd directory = OpenCacheDirectory(cache_directory);
  Store(directory.get(), chunk, bytes);
}

bool ReadExactlyOrFalse(int fd, std::int64_t& offset, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    ssize_t count = pread(fd, buffer.data() + filled, buffer.size() - filled, offset);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw IoError(std::string("Could not read previous installation file: ") + std::strerror(errno));
    }
    if (count == 0) return false;
    filled += static_cast<std::size_t>(count);
    offset += count;
  }
  return true;
}

}  // namespace nivalet::GameUpdate
