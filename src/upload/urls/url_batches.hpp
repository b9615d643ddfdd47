// Obtaining part URLs from the service: the initial fill before any part is sent, and the
// on-demand batches that part workers ask for when they find no usable URL (first attempt,
// or after the object store refused one with 403).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "async/semaphore.hpp"
#include "http/http_client.hpp"
#include "transfer/connectivity.hpp"
#include "upload/owner_check.hpp"
#include "upload/upload_failure.hpp"
#include "upload/urls/part_url_cache.hpp"

namespace qvrn {

// What every service call of one upload needs.
struct ServiceAccess {
  std::shared_ptr<const HttpClient> client;
  std::shared_ptr<Connectivity> network;
  SessionSource session;
  std::optional<std::string> owner;  // the upload's userId
  std::string api_origin;            // the upload's apiOrigin
};

// Before a service call: waits until the network is reachable (ends at once when `stop` is
// requested: stopped_waiting_for_network), then owner_check.
asio::awaitable<std::expected<ApiCredentials, UploadFailure>> prepare_service_call(
    const ServiceAccess& access, std::stop_token stop);

// request_part_urls for `parts` on the blocking pool, after prepare_service_call.
asio::awaitable<std::expected<std::vector<PartUrl>, UploadFailure>> fetch_part_urls(
    const ServiceAccess& access, const std::string& server_file_id,
    std::vector<std::uint32_t> parts, std::stop_token stop);

// URLs for every pending part that `first` (the initiate answer's URLs, if any) lacks, in
// requests of at most URL_BATCH_LIMIT parts made one after another, ascending. Parts the
// service does not return simply stay without a URL. Once `stop` is requested no further request
// is made. The cache's URLs are all of generation 1.
asio::awaitable<std::expected<PartUrlCache, UploadFailure>> initial_fill(
    const ServiceAccess& access, const std::string& server_file_id,
    const std::vector<PartUrl>& first, const std::set<std::uint32_t>& pending,
    std::stop_token stop);

// The cache of one run with its fair lock, held across a batch request so that workers
// that also lack a URL queue behind it and then find theirs in the cache.
struct SharedUrlCache {
  SharedUrlCache(const asio::any_io_executor& executor, PartUrlCache cache)
      : lock(executor), cache(std::move(cache)) {}
  AsyncMutex lock;
  PartUrlCache cache;
};

// The URL for part n's next attempt. With `refused` (the generation of a URL the store
// refused) that generation and every older one go stale first, and the batch request logs
// "upload {id}: re-signing {count} part URLs in one call". A stop seen once the lock is
// held ends with cancelled_failure, so workers queued behind a request make none of their
// own. A batch answer without part n: {"badResponse", "part-urls did not return part {n}"}.
asio::awaitable<std::expected<CachedUrl, UploadFailure>> url_for_attempt(
    const ServiceAccess& access, const std::string& upload_id, const std::string& server_file_id,
    SharedUrlCache& shared, std::uint32_t n, std::optional<std::uint64_t> refused,
    std::stop_token stop);

// Takes the cache's lock and marks part n as sent.
asio::awaitable<void> finish_part_url(SharedUrlCache& shared, std::uint32_t n);

}  // namespace qvrn
