// How a download is cut into chunks: at least 8 MiB each and never more than 4096 of them.
#pragma once

#include <cstdint>

namespace qvrn {

inline constexpr std::uint64_t MIN_CHUNK_BYTES = 8 * 1024 * 1024;
inline constexpr std::uint64_t CHUNK_STEP_BYTES = 1024 * 1024;
inline constexpr std::uint64_t MAX_CHUNKS = 4096;

// max(8 MiB, ceil(size / 4096) rounded up to a multiple of 1 MiB).
std::uint64_t plan_chunk_size(std::uint64_t size);
// ceil(size / chunk).
std::uint64_t chunk_count(std::uint64_t size, std::uint64_t chunk);

struct ChunkBounds {
  std::uint64_t first = 0;  // inclusive
  std::uint64_t last = 0;   // inclusive
  bool operator==(const ChunkBounds&) const = default;
};
// Chunk `index` of a file of `size` bytes (index < chunk_count).
ChunkBounds chunk_bounds(std::uint64_t size, std::uint64_t chunk, std::uint64_t index);

}  // namespace qvrn
