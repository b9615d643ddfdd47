/*
 * Computes chunk sizes, counts and byte ranges in whole numbers.
 */
#include "download/plan/chunk_plan.hpp"

#include <algorithm>

namespace qvrn {
namespace {

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
  // Adding b - 1 before dividing could overflow; this form cannot.
  return a / b + (a % b != 0 ? 1 : 0);
}

}  // namespace

std::uint64_t plan_chunk_size(std::uint64_t size) {
  // For 40 GiB plus one byte, the inner division gives 10 MiB plus one byte, rounded up to 11 MiB.
  return std::max(MIN_CHUNK_BYTES,
                  ceil_div(ceil_div(size, MAX_CHUNKS), CHUNK_STEP_BYTES) * CHUNK_STEP_BYTES);
}

std::uint64_t chunk_count(std::uint64_t size, std::uint64_t chunk) {
  return ceil_div(size, chunk);
}

ChunkBounds chunk_bounds(std::uint64_t size, std::uint64_t chunk, std::uint64_t index) {
  return ChunkBounds{index * chunk, std::min((index + 1) * chunk, size) - 1};
}

}  // namespace qvrn
