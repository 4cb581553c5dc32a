#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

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
// nothing otherwise. Input/output failures count as "not cached";
// AccessDeniedError passes to the caller.
std::optional<std::vector<std::uint8_t>> Cached(const std::string& cache_directory,
                                                const Chunk& chunk);
std::optional<std::vector<std::uint8_t>> Cached(int cache_directory_fd, const Chunk& chunk);

// Makes the cache hold a valid file for the chunk. InvalidDataError
// "Invalid reused chunk" when the bytes do not match the chunk; IoError when
// an invalid entry already stands under the chunk's name (never replaced).
void Store(const std::string& cache_directory, const Chunk& chunk,
           std::span<const std::uint8_t> bytes);
void Store(int cache_directory_fd, const Chunk& chunk, std::span<const std::uint8_t> bytes);

// Fills the buffer from the descriptor at the offset, advancing it. True when
// the buffer was filled, false when the file ended first; other read
// failures raise IoError.
bool ReadExactlyOrFalse(int fd, std::int64_t& offset, std::span<std::uint8_t> buffer);

}  // namespace nivalet::GameUpdate
