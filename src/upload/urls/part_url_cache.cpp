/*
 * Tracks which part URLs of a run are usable by comparing generation numbers: marking stale raises
 * a floor, lookups hide entries at or below it, and a stored batch gets the next number. Stale
 * entries stay in the map until replaced or finished.
 */
#include "upload/urls/part_url_cache.hpp"

namespace qvrn {

PartUrlCache filled_cache(const std::map<std::uint32_t, std::string>& urls,
                          std::set<std::uint32_t> pending) {
  PartUrlCache cache;
  for (const auto& [n, url] : urls) cache.urls.emplace(n, CachedUrl{url, 1});
  cache.pending = std::move(pending);
  return cache;
}

std::optional<CachedUrl> lookup_url(const PartUrlCache& cache, std::uint32_t n) {
  auto it = cache.urls.find(n);
  if (it == cache.urls.end() || it->second.generation <= cache.stale_floor) return std::nullopt;
  return it->second;
}

void mark_stale(PartUrlCache& cache, std::uint64_t g) {
  // The maximum keeps a late refusal from lowering the floor: at floor 3, a refusal of generation
  // 2 changes nothing.
  cache.stale_floor = std::max(cache.stale_floor, g);
}

std::vector<std::uint32_t> batch_for(const PartUrlCache& cache, std::uint32_t n) {
  // n goes in unchecked, so it is requested even when it is not pending.
  std::vector<std::uint32_t> batch{n};
  for (std::uint32_t other : cache.pending) {
    if (batch.size() >= cache.batch_limit) break;
    if (other == n || lookup_url(cache, other)) continue;
    batch.push_back(other);
  }
  return batch;
}

void store_batch(PartUrlCache& cache, const std::vector<PartUrl>& returned) {
  ++cache.generation;
  for (const PartUrl& part : returned) {
    if (!cache.pending.contains(part.part_number)) continue;
    cache.urls[part.part_number] = CachedUrl{part.url, cache.generation};
  }
}

void finish_part(PartUrlCache& cache, std::uint32_t n) {
  cache.pending.erase(n);
  cache.urls.erase(n);
}

}  // namespace qvrn
