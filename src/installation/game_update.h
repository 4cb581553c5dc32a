#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "verification/manifest_records.h"

// The chunk-based incremental game update: "--update-plan" reports the
// chunks that the cache still lacks, after reusing those of a previous
// installation; "--update-install" assembles the new installation from the
// cache.
namespace nivalet::GameUpdate {

inline constexpr char kInvalidUpdateArgumentsMessage[] = "Invalid update arguments";
inline constexpr char kNoIncrementalUpdatesMessage[] = "Release does not support incremental updates";
inline constexpr char kInvalidPlanArgumentsMessage[] = "Invalid plan arguments";
inline constexpr char kInvalidInstallArgumentsMessage[] = "Invalid install arguments";
inline constexpr char kUnknownUpdateCommandMessage[] = "Unknown update command";
inline constexpr char kChunkUnavailablePrefix[] = "Chunk unavailable: ";
inline constexpr char kInstallDestinationExistsMessage[] = "Install destination already exists";

// Runs "--update-plan" or "--update-install" with the whole command line.
void Command(const std::vector<std::string>& arguments);

// The manifest's chunks, one per digest, in the order the manifest first
// lists them.
std::vector<Chunk> DistinctChunks(const PackageManifest& manifest);

// The chunks of `needed` (as DistinctChunks gives them) that the cache still
// lacks, in the same order. Deletes invalid cache entries of needed chunks
// and stores chunks found in the previous installation ("-" for none). It
// takes the chunk list rather than the manifest, so that the new manifest
// can go before the previous installation's is read.
std::vector<Chunk> Plan(const std::vector<Chunk>& needed, const std::string& previous_installation,
                        const std::string& cache_directory);

// The plan report: compact JSON, no line end; `manifest_sha256` is the digest
// of the manifest's text, taken so that the text itself can go early.
std::string PlanReport(std::string_view release_id, const platform::Sha256Digest& manifest_sha256,
                       const std::vector<Chunk>& plan);

// Assembles the manifest's installation from the cache in a hidden work
// directory beside the destination, verifies it and renames it into place.
// The destination must not exist; nothing is left behind after a failure.
// The manifest and its text are taken over: both go as soon as the files
// are written, before the verification reads the new tree's own copy.
void Install(PackageManifest manifest, std::vector<std::uint8_t> manifest_bytes,
             std::span<const std::uint8_t> signature_bytes, const std::string& cache_directory,
             const std::string& destination);

}  // namespace nivalet::GameUpdate
