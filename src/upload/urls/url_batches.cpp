/*
 * Gets signed part URLs from the service and keeps one run's cache of them filled. Each request
 * first waits for the network and checks the owner, then makes its HTTP call on the blocking pool
 * while the coroutine is suspended. initial_fill builds a cache of its own and needs no lock;
 * url_for_attempt and finish_part_url work on the shared one under its lock, which the former
 * holds across its whole request.
 */
#include "upload/urls/url_batches.hpp"

#include <algorithm>

#include "async/blocking.hpp"
#include "log/log.hpp"

namespace qvrn {

asio::awaitable<std::expected<ApiCredentials, UploadFailure>> prepare_service_call(
    const ServiceAccess& access, std::stop_token stop) {
  // Arguments of a co_await are named first: GCC 12 can destroy a temporary of such an
  // expression twice, the token's copy included.
  auto online = access.network->wait_until_online(stop);
  if (!co_await std::move(online)) {
    co_return std::unexpected(stopped_waiting_for_network());
  }
  // Checked after the wait, which may be long, so the credentials handed on were not read before
  // it.
  co_return owner_check(access.session, access.owner, access.api_origin);
}

asio::awaitable<std::expected<std::vector<PartUrl>, UploadFailure>> fetch_part_urls(
    const ServiceAccess& access, const std::string& server_file_id,
    std::vector<std::uint32_t> parts, std::stop_token stop) {
  auto preparing = prepare_service_call(access, stop);
  auto credentials = co_await std::move(preparing);
  if (!credentials) co_return std::unexpected(credentials.error());
  auto request = [client = access.client, credentials = *credentials, server_file_id,
                  parts = std::move(parts), stop] {
    return request_part_urls(*client, credentials, server_file_id, parts, stop);
  };
  auto answer = co_await run_blocking(std::move(request));
  // Two layers can fail: the outer result tells whether the worker got through the call, the inner
  // one holds the service's answer or its ApiError.
  if (!answer) co_return std::unexpected(blocking_task_failure(answer.error()));
  if (!*answer) co_return std::unexpected(failure_from_api_error(answer->error()));
  co_return std::move(**answer);
}

asio::awaitable<std::expected<PartUrlCache, UploadFailure>> initial_fill(
    const ServiceAccess& access, const std::string& server_file_id,
    const std::vector<PartUrl>& first, const std::set<std::uint32_t>& pending,
    std::stop_token stop) {
  std::map<std::uint32_t, std::string> urls;
  for (const PartUrl& part : first) urls[part.part_number] = part.url;
  std::vector<std::uint32_t> needed;
  for (std::uint32_t n : pending) {
    if (!urls.contains(n)) needed.push_back(n);
  }
  // With 250 parts needed, batches start at 0, 100 and 200, and the last holds 50. A stop seen
  // here ends the loop without an error, and the URLs gathered so far still make a cache; a failed
  // batch discards them all.
  for (std::size_t start = 0; start < needed.size() && !stop.stop_requested();
       start += URL_BATCH_LIMIT) {
    const auto end = needed.begin() +
                     static_cast<std::ptrdiff_t>(std::min(needed.size(), start + URL_BATCH_LIMIT));
    std::vector<std::uint32_t> batch(needed.begin() + static_cast<std::ptrdiff_t>(start), end);
    auto fetching = fetch_part_urls(access, server_file_id, std::move(batch), stop);
    auto returned = co_await std::move(fetching);
    if (!returned) co_return std::unexpected(returned.error());
    for (const PartUrl& part : *returned) urls[part.part_number] = part.url;
  }
  co_return filled_cache(urls, pending);
}

asio::awaitable<std::expected<CachedUrl, UploadFailure>> url_for_attempt(
    const ServiceAccess& access, const std::string& upload_id, const std::string& server_file_id,
    SharedUrlCache& shared, std::uint32_t n, std::optional<std::uint64_t> refused,
    std::stop_token stop) {
  auto guard = co_await shared.lock.lock();
  // Workers queue here behind a request; one that was stopped meanwhile must not ask for
  // URLs of its own.
  if (stop.stop_requested()) co_return std::unexpected(cancelled_failure());
  PartUrlCache& cache = shared.cache;
  // Must come before the lookup, which could otherwise hand the refused URL back. If generation 1
  // was refused but another worker has already stored part n's URL as generation 2, that entry
  // stays fresh and is returned without a request.
  if (refused) mark_stale(cache, *refused);
  if (auto fresh = lookup_url(cache, n)) co_return *fresh;
  std::vector<std::uint32_t> batch = batch_for(cache, n);

  auto preparing = prepare_service_call(access, stop);
  auto credentials = co_await std::move(preparing);
  if (!credentials) co_return std::unexpected(credentials.error());
  if (refused) {
    log_line("upload " + upload_id + ": re-signing " + std::to_string(batch.size()) +
             " part URLs in one call");
  }
  auto request = [client = access.client, credentials = *credentials, server_file_id, batch, stop] {
    return request_part_urls(*client, credentials, server_file_id, batch, stop);
  };
  auto answer = co_await run_blocking(std::move(request));
  if (!answer) co_return std::unexpected(blocking_task_failure(answer.error()));
  if (!*answer) co_return std::unexpected(failure_from_api_error(answer->error()));
  // URLs of parts no longer pending are dropped here, so the lookup below succeeds only if n was
  // both returned and still pending.
  store_batch(cache, **answer);
  if (auto fresh = lookup_url(cache, n)) co_return *fresh;
  co_return std::unexpected(
      UploadFailure{"badResponse", "part-urls did not return part " + std::to_string(n), true});
}

asio::awaitable<void> finish_part_url(SharedUrlCache& shared, std::uint32_t n) {
  // Waits out a batch request in progress, so `pending` does not change between its batch_for and
  // store_batch.
  auto guard = co_await shared.lock.lock();
  finish_part(shared.cache, n);
}

}  // namespace qvrn
