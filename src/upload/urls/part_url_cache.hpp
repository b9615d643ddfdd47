// The part URLs of one run of an upload, in generations: every batch the service signs is
// one generation, and a URL the object store refused makes its generation and every
// earlier one stale. Pure bookkeeping; the caller holds the cache's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "upload/api/upload_api.hpp"

namespace qvrn {

// Part numbers in one part-URL request, for the initial fill and on-demand batches alike.
inline constexpr std::size_t URL_BATCH_LIMIT = 100;
// Re-signs one part may trigger in one run.
inline constexpr std::uint32_t MAX_RESIGNS_PER_PART = 2;

struct CachedUrl {
  std::string url;
  std::uint64_t generation = 0;
  bool operator==(const CachedUrl&) const = default;
};

struct PartUrlCache {
  std::map<std::uint32_t, CachedUrl> urls;
  std::uint64_t generation = 1;     // of the latest batch; the initial fill is 1
  std::uint64_t stale_floor = 0;    // entries of this generation or older are stale
  std::set<std::uint32_t> pending;  // parts this run has not sent yet
  std::size_t batch_limit = URL_BATCH_LIMIT;
};

// A cache after the initial fill: every URL of generation 1.
PartUrlCache filled_cache(const std::map<std::uint32_t, std::string>& urls,
                          std::set<std::uint32_t> pending);

// Part n's entry when it exists and is fresh.
std::optional<CachedUrl> lookup_url(const PartUrlCache& cache, std::uint32_t n);
// Generation g and every earlier one become stale.
void mark_stale(PartUrlCache& cache, std::uint64_t g);
// n, then in ascending order up to batch_limit - 1 other pending parts without a fresh URL.
std::vector<std::uint32_t> batch_for(const PartUrlCache& cache, std::uint32_t n);
// A new generation: the returned URLs of pending parts replace their entries; URLs of parts
// that are not pending are dropped.
void store_batch(PartUrlCache& cache, const std::vector<PartUrl>& returned);
// Part n was sent: it leaves `pending` and `urls`.
void finish_part(PartUrlCache& cache, std::uint32_t n);

}  // namespace qvrn
