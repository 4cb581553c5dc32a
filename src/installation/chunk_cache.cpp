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
#include "platform/signals.h"
#include "platform/system_failure.h"

namespace nivalet::GameUpdate {
namespace {

using platform::Fd;

constexpr char kRemoveStaleOperation[] = "Could not remove stale chunk";
constexpr char kStoreOperation[] = "Could not store chunk";

Fd OpenCacheDirectory(const std::string& cache_directory) {
  Fd fd(open(cache_directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) platform::ThrowFileSystemError(errno, "Could not open chunk cache", cache_directory);
  return fd;
}

bool Matches(const Chunk& chunk, std::span<const std::uint8_t> bytes) {
  return bytes.size() == static_cast<std::size_t>(chunk.Bytes()) &&
         platform::Sha256Of(bytes) == chunk.Sha256();
}

// Throws the failure kind of errno; used for every call on a chunk entry so
// that Cached can tell input/output conditions from refused access.
[[noreturn]] void Raise(int error, const char* operation, const std::string& name) {
  platform::ThrowFileSystemError(error, operation, name);
}

CacheEntry IdentityOf(const struct stat& status) {
  return CacheEntry{status.st_dev, status.st_ino, status.st_mode & S_IFMT};
}

// The chunk's bytes, read into `buffer`, when the entry `name` holds them
// validly. When an entry stands there that does not, and `invalid` is given,
// it receives that entry's identity, taken from the very observation that
// found it invalid.
std::optional<std::span<const std::uint8_t>> ReadValid(int directory, const std::string& name,
                                                       const Chunk& chunk, platform::AlignedBuffer& buffer,
                                                       std::optional<CacheEntry>* invalid = nullptr) {
  // Every pass over the cache, a plan's, a store's or an install's, reads
  // chunk by chunk: the one check point of interruption for all of them.
  platform::ThrowIfInterrupted();
  // O_NOFOLLOW refuses a link; O_NONBLOCK keeps a FIFO under the name from
  // hanging the update.
  Fd file(openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    // A missing chunk is the common answer while planning: no failure is
    // made up for it only to be caught again.
    if (errno == ENOENT) return std::nullopt;
    // A link (ELOOP) or a socket (ENXIO: it cannot be opened at all) is no
    // chunk file, so the one seen now is one found invalid.
    if (errno != ELOOP && errno != ENXIO) Raise(errno, "Could not open chunk", name);
    struct stat entry;
    if (invalid && fstatat(directory, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(entry.st_mode) && !S_ISDIR(entry.st_mode)) {
      *invalid = IdentityOf(entry);
    }
    return std::nullopt;
  }
  struct stat status;
  if (fstat(file.get(), &status) != 0) Raise(errno, "Could not inspect chunk", name);
  if (invalid) *invalid = IdentityOf(status);  // withdrawn below when the entry is valid
  if (!S_ISREG(status.st_mode) || status.st_size != chunk.Bytes()) return std::nullopt;

  // One byte more than the chunk is asked for, so a file that grew after
  // the length check is noticed.
  const std::size_t wanted = static_cast<std::size_t>(chunk.Bytes()) + 1;
  buffer.Reserve(wanted);
  std::uint8_t* const bytes = buffer.data();
  const ssize_t filled = platform::ReadUpTo(file.get(), std::span(bytes, wanted));
  if (filled < 0) Raise(errno, "Could not read chunk", name);
  if (filled != chunk.Bytes()) return std::nullopt;
  const std::span<const std::uint8_t> content(bytes, static_cast<std::size_t>(filled));
  if (platform::Sha256Of(content) != chunk.Sha256()) return std::nullopt;
  if (invalid) invalid->reset();
  return content;
}

// Moves the temporary file to the chunk's name without ever replacing what
// stands there.
void MoveWithoutReplacing(int directory, const std::string& from, const std::string& to,
                          platform::FileOperations& operations = platform::RealFileOperations()) {
  operations.MoveFileNoReplaceAt(directory, from, directory, to, kStoreOperation, to);
}

void WriteTemporary(int directory, const std::string& name, std::span<const std::uint8_t> bytes,
                    platform::FileOperations& operations) {
  Fd file = platform::CreateFileAt(directory, name, name);
  operations.WriteAll(file.get(), bytes, name);
  const int error = file.Close();
  if (error != 0) Raise(error, "Could not write chunk", name);
}

// How a store through a file without a name ended.
enum class UnnamedStore { kStored, kNameTaken, kUnavailable };

// Writes the bytes into a new file that has no name yet and links it under
// the chunk's name, which never replaces anything there. Against a named
// temporary file and its move, the cache directory changes once instead of
// three times, and a store cut short, by a failure or a kill, leaves nothing
// behind: the file vanishes with its descriptor. kUnavailable, with nothing
// written under any name, where the file system makes no such file or none
// can be linked there; the named way then stores the same bytes. A failing
// write or link raises its failure.
UnnamedStore StoreUnnamed(int directory, const std::string& name, std::span<const std::uint8_t> bytes,
                          platform::FileOperations& operations) {
  Fd file = operations.OpenUnnamedFileAt(directory);
  if (!file.valid()) return UnnamedStore::kUnavailable;
  operations.WriteAll(file.get(), bytes, name);
  switch (const int error = operations.LinkUnnamedFileAt(file.get(), directory, name)) {
    case 0:
      break;
    case EEXIST:
      return UnnamedStore::kNameTaken;
    case ENOENT:  // no /proc to link through
    case EPERM:   // a file system without hard links
    case EINVAL:
    case EOPNOTSUPP:
      return UnnamedStore::kUnavailable;
    default:
      Raise(error, kStoreOperation, name);
  }
  // The close reports what a network file system could only write back now.
  // The entry has its name already; it is checked, as every entry is, each
  // time it is read, and found invalid it is replaced by a later plan.
  if (const int error = file.Close(); error != 0) Raise(error, "Could not write chunk", name);
  return UnnamedStore::kStored;
}

}  // namespace

Inspection Inspect(int cache_directory_fd, const Chunk& chunk, platform::AlignedBuffer& buffer) {
  Inspection found;
  try {
    found.bytes = ReadValid(cache_directory_fd, chunk.Sha256().Hex(), chunk, buffer, &found.invalid);
  } catch (const IoError&) {
    // An entry that could not be read was not found invalid.
    found.invalid.reset();
  }
  return found;
}

void RemoveInvalid(int cache_directory_fd, const Chunk& chunk, const CacheEntry& found,
                   platform::AlignedBuffer& scratch) {
  const std::string name = chunk.Sha256().Hex();
  // A directory is never removed; unlinking one would fail just so.
  if (found.type == S_IFDIR) Raise(EISDIR, kRemoveStaleOperation, name);
  // Moved aside first, under a unique name that no other process uses, the
  // entry can no longer change between its check and its removal.
  const std::string aside = std::string(kTemporaryChunkPrefix) + platform::RandomHex128();
  if (renameat2(cache_directory_fd, name.c_str(), cache_directory_fd, aside.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == ENOENT) return;  // removed meanwhile by another plan
    // Without a non-replacing rename a plain one will do: nothing stands
    // under a fresh random name.
    if ((errno != EINVAL && errno != ENOSYS) ||
        renameat(cache_directory_fd, name.c_str(), cache_directory_fd, aside.c_str()) != 0) {
      if (errno == ENOENT) return;
      Raise(errno, kRemoveStaleOperation, name);
    }
  }
  // Removed only when it is the entry that was found (another plan may have
  // removed that one and a writer stored the chunk meanwhile) and is still
  // invalid when checked again: an inode number freed by the first removal
  // can come back with the writer's new file.
  bool remove = false;
  try {
    std::optional<CacheEntry> seen;
    remove = !ReadValid(cache_directory_fd, aside, chunk, scratch, &seen) && seen && seen->type == found.type &&
             seen->device == found.device && seen->inode == found.inode;
  } catch (const Error&) {
    // Not known to be invalid: it goes back like any entry not ours.
  }
  if (remove) {
    if (unlinkat(cache_directory_fd, aside.c_str(), 0) != 0 && errno != ENOENT) {
      Raise(errno, kRemoveStaleOperation, name);
    }
    return;
  }
  try {
    MoveWithoutReplacing(cache_directory_fd, aside, name);
  } catch (const IoError&) {
    // Yet another entry stands there now. When it is a valid copy, the one
    // held aside is not needed; otherwise that one stays under its hidden
    // name rather than risk removing a valid chunk.
    if (Cached(cache_directory_fd, chunk, scratch)) unlinkat(cache_directory_fd, aside.c_str(), 0);
  }
}

std::optional<std::span<const std::uint8_t>> Cached(int cache_directory_fd, const Chunk& chunk,
                                                    platform::AlignedBuffer& buffer) {
  try {
    return ReadValid(cache_directory_fd, chunk.Sha256().Hex(), chunk, buffer);
  } catch (const IoError&) {
    return std::nullopt;
  }
}

std::optional<std::span<const std::uint8_t>> Cached(const std::string& cache_directory,
                                                    const Chunk& chunk, platform::AlignedBuffer& buffer) {
  try {
    Fd directory = OpenCacheDirectory(cache_directory);
    return ReadValid(directory.get(), chunk.Sha256().Hex(), chunk, buffer);
  } catch (const IoError&) {
    return std::nullopt;
  }
}

void Store(int cache_directory_fd, const Chunk& chunk, std::span<const std::uint8_t> bytes,
           platform::AlignedBuffer& scratch, platform::FileOperations& operations) {
  if (bytes.size() != static_cast<std::size_t>(chunk.Bytes()) || !Matches(chunk, bytes)) {
    throw InvalidDataError(kInvalidReusedChunkMessage);
  }
  if (Cached(cache_directory_fd, chunk, scratch)) return;

  const std::string name = chunk.Sha256().Hex();
  switch (StoreUnnamed(cache_directory_fd, name, bytes, operations)) {
    case UnnamedStore::kStored:
      return;
    case UnnamedStore::kNameTaken:
      // Stored by another writer meanwhile; an invalid entry is never
      // replaced.
      if (Cached(cache_directory_fd, chunk, scratch)) return;
      Raise(EEXIST, kStoreOperation, name);
    case UnnamedStore::kUnavailable:
      break;
  }

  const std::string temporary = std::string(kTemporaryChunkPrefix) + platform::RandomHex128();
  try {
    WriteTemporary(cache_directory_fd, temporary, bytes, operations);
  } catch (...) {
    // A half-written temporary file would stay forever: nothing lists the
    // cache, so nothing else would ever remove it.
    unlinkat(cache_directory_fd, temporary.c_str(), 0);
    throw;
  }
  try {
    MoveWithoutReplacing(cache_directory_fd, temporary, name, operations);
  } catch (const IoError&) {
    const bool stored_by_another_writer = Cached(cache_directory_fd, chunk, scratch).has_value();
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
  platform::AlignedBuffer scratch;
  Store(directory.get(), chunk, bytes, scratch);
}

bool ReadExactlyOrFalse(int fd, std::int64_t& offset, std::span<std::uint8_t> buffer) {
  const ssize_t count = platform::ReadUpTo(fd, buffer, static_cast<std::uint64_t>(offset));
  if (count < 0) {
    throw IoError(std::string("Could not read previous installation file: ") + std::strerror(errno));
  }
  offset += count;
  return static_cast<std::size_t>(count) == buffer.size();
}

}  // namespace nivalet::GameUpdate
