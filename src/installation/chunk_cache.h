#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/aligned_buffer.h"
#include "platform/file_operations.h"
#include "verification/manifest_records.h"

// The chunk cache: a flat directory of files named by the SHA-256 of their
// content. It is shared between processes without locks: a chunk file only
// comes into being by a non-replacing move of a completely written temporary
// file, nothing ever replaces an entry, and readers accept a file only after
// checking its length and digest in full.
namespace nivalet::GameUpdate {

inline constexpr char kInvalidReusedChunkMessage[] = "Invalid reused chunk";
inline constexpr char kTemporaryChunkPrefix[] = ".chunk-";

// The chunk's bytes when the cache holds a valid file for it (no symbolic
// link, a regular file of Chunk.Bytes whose SHA-256 is Chunk.Sha256);
// nothing otherwise. The bytes are read into `buffer`, which is made larger
// when it cannot hold the chunk and one byte more, and stay valid until the
// buffer is used again. Input/output failures count as "not cached";
// AccessDeniedError passes to the caller.
std::optional<std::span<const std::uint8_t>> Cached(const std::string& cache_directory,
                                                    const Chunk& chunk, platform::AlignedBuffer& buffer);
std::optional<std::span<const std::uint8_t>> Cached(int cache_directory_fd, const Chunk& chunk,
                                                    platform::AlignedBuffer& buffer);

// An entry seen under a chunk's name: what it is and which file it is.
struct CacheEntry {
  dev_t device;
  ino_t inode;
  mode_t type;  // the S_IFMT bits
};

// One look at the entry under a chunk's name: its bytes when it is valid
// (as Cached gives them, in `buffer`), or the entry found there when it is
// not. An absent entry, or one that could not be read, gives neither.
struct Inspection {
  std::optional<std::span<const std::uint8_t>> bytes;
  std::optional<CacheEntry> invalid;
};
Inspection Inspect(int cache_directory_fd, const Chunk& chunk, platform::AlignedBuffer& buffer);

// Removes the invalid entry under the chunk's name that Inspect found, but
// only while the name still holds that very entry: it is first moved aside
// to a hidden name of its own, and removed only if it is the entry found
// (device and inode) and is still invalid; whatever else was moved goes
// back. An entry that is gone meanwhile is no failure. A directory is never removed: it raises
// AccessDeniedError, as does a cache directory that may not be changed.
// Entries are checked by reading them into `scratch`.
void RemoveInvalid(int cache_directory_fd, const Chunk& chunk, const CacheEntry& found,
                   platform::AlignedBuffer& scratch);

// Makes the cache hold a valid file for the chunk. InvalidDataError
// "Invalid reused chunk" when the bytes do not match the chunk; IoError when
// an invalid entry already stands under the chunk's name (never replaced).
// An entry already there is read into `scratch` (as by Cached), which must
// not hold `bytes`. The bytes are written from `bytes` into a file without a
// name that is then linked under the chunk's name; where the file system
// makes no such file or cannot link it, into a named temporary file that is
// then moved there. The writes, the link and the move go through
// `operations`; when one fails, nothing is left under a temporary name and
// the failure is raised.
void Store(const std::string& cache_directory, const Chunk& chunk,
           std::span<const std::uint8_t> bytes);
void Store(int cache_directory_fd, const Chunk& chunk, std::span<const std::uint8_t> bytes,
           platform::AlignedBuffer& scratch,
           platform::FileOperations& operations = platform::RealFileOperations());

// Fills the buffer from the descriptor at the offset, advancing it. True when
// the buffer was filled, false when the file ended first; other read
// failures raise IoError.
bool ReadExactlyOrFalse(int fd, std::int64_t& offset, std::span<std::uint8_t> buffer);

}  // namespace nivalet::GameUpdate
