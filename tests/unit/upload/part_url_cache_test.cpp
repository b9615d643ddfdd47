// Part-URL generations, stale floors and batches, without the network.
#include "upload/urls/part_url_cache.hpp"

#include <gtest/gtest.h>

#include "upload/owner_check.hpp"
#include "upload/upload_failure.hpp"

namespace qvrn {
namespace {

// Both ends are included, and a first above last gives an empty set.
std::set<std::uint32_t> range_set(std::uint32_t first, std::uint32_t last) {
  std::set<std::uint32_t> out;
  for (std::uint32_t n = first; n <= last; ++n) out.insert(n);
  return out;
}

TEST(PartUrlCache, ARefusalMakesItsGenerationAndOlderStaleAndBatchesRenewThem) {
  std::map<std::uint32_t, std::string> first;
  for (std::uint32_t n = 1; n <= 150; ++n) first[n] = "u" + std::to_string(n);
  first.erase(7);  // the fill did not return part 7
  // Part 7 is still listed among the parts although it has no URL, which is why a batch can ask
  // for it below.
  PartUrlCache cache = filled_cache(first, range_set(1, 150));
  // The fill counts as generation 1, and a lookup returns the generation with the URL so that a
  // later refusal can name it.
  EXPECT_EQ(lookup_url(cache, 3), (CachedUrl{"u3", 1}));
  EXPECT_FALSE(lookup_url(cache, 7));
  EXPECT_EQ(batch_for(cache, 7), std::vector<std::uint32_t>{7});  // every other part is fresh

  mark_stale(cache, 1);  // a 403 on a URL of the fill
  EXPECT_FALSE(lookup_url(cache, 3));
  // The wanted part comes first, then the others in rising order without repeating it: 12, then 1
  // to 11, then 13 to 100. That makes 100 numbers, the batch limit. Part 7, which never had a URL,
  // is among them like the stale ones.
  std::vector<std::uint32_t> batch = batch_for(cache, 12);
  ASSERT_EQ(batch.size(), URL_BATCH_LIMIT);
  EXPECT_EQ(batch[0], 12u);
  EXPECT_EQ(batch[1], 1u);
  EXPECT_EQ(batch[11], 11u);
  EXPECT_EQ(batch[12], 13u);
  EXPECT_EQ(batch.back(), 100u);

  // Part 2 ends between the request for the batch and its answer, so the URL that arrives for it
  // must not be kept. Number 999 belongs to no part of this upload and is dropped as well.
  finish_part(cache, 2);
  store_batch(cache, {{12, "v12"}, {1, "v1"}, {2, "v2"}, {999, "v999"}});
  EXPECT_EQ(cache.generation, 2u);
  EXPECT_EQ(lookup_url(cache, 12), (CachedUrl{"v12", 2}));
  EXPECT_FALSE(lookup_url(cache, 2));  // sent meanwhile: dropped
  EXPECT_FALSE(cache.urls.contains(999));
  mark_stale(cache, 1);  // an older refusal never lowers the floor
  EXPECT_EQ(cache.stale_floor, 1u);
  // Raising the floor to 2 makes the renewed URLs stale too. 149 parts are still unfinished, more
  // than one batch holds, so the batch is full again.
  mark_stale(cache, 2);
  EXPECT_FALSE(lookup_url(cache, 12));
  EXPECT_EQ(batch_for(cache, 12).size(), URL_BATCH_LIMIT);
}

TEST(UploadFailure, FromApiErrors) {
  using K = ApiError::Kind;
  // Rejected and Server put the HTTP status before the message; the other kinds pass the message
  // on as it is. The two Rejected rows differ in their last flag, false for 404 and true for 409,
  // so that flag depends on the status and not on the kind alone.
  const std::vector<std::pair<ApiError, UploadFailure>> cases = {
      {{K::Unauthorized, 401, "expired"}, {"unauthorized", "expired", true}},
      {{K::Rejected, 404, "gone"}, {"serverRejected", "404: gone", false}},
      {{K::Rejected, 409, "busy"}, {"serverRejected", "409: busy", true}},
      {{K::Server, 502, "bad gateway"}, {"serverError", "502: bad gateway", true}},
      {{K::Network, 0, "timed out"}, {"network", "timed out", true}},
      {{K::BadResponse, 0, "not JSON"}, {"badResponse", "not JSON", true}},
  };
  for (const auto& [error, failure] : cases) EXPECT_EQ(failure_from_api_error(error), failure);
}

TEST(OwnerCheck, SessionUserAndOriginMustBeTheUploads) {
  const std::string origin = "https://api.example.com";
  auto session = [](std::optional<std::string> user, std::string api_origin) -> SessionSource {
    // Captures by value, because the returned source is called after the parameters of the outer
    // lambda are gone.
    return [=] {
      return std::expected<SessionCredentials, std::string>(
          SessionCredentials{{"token", api_origin, "device"}, user});
    };
  };
  const SessionSource none = [] {
    return std::expected<SessionCredentials, std::string>(std::unexpected("call setSession first"));
  };
  EXPECT_EQ(owner_check(none, "u1", origin).error(),
            (UploadFailure{"noSession", "call setSession first", true}));
  EXPECT_EQ(owner_check(session("u1", origin), "u1", origin)->access_token, "token");
  // Two absent users count as the same owner, but an absent user does not match a named one, as
  // the check two lines further down shows.
  EXPECT_TRUE(owner_check(session(std::nullopt, origin), std::nullopt, origin).has_value());
  EXPECT_EQ(owner_check(session("u2", origin), "u1", origin).error().code, "sessionMismatch");
  EXPECT_EQ(owner_check(session(std::nullopt, origin), "u1", origin).error().message,
            OTHER_OWNER_MESSAGE);
  // Same user, another service: its tokens must not reach this upload's calls.
  const auto elsewhere = owner_check(session("u1", "https://other.example.com"), "u1", origin);
  EXPECT_EQ(elsewhere.error(),
            (UploadFailure{"sessionMismatch", std::string(OTHER_ORIGIN_MESSAGE), true}));
}

}  // namespace
}  // namespace qvrn
