// The HTTP client against the test server: request bodies sent again on a fresh connection
// when a reused one dies under them.
#include "http/http_client.hpp"

#include <atomic>
#include <cstring>

#include <gtest/gtest.h>

#include "support/cloud/http_server.hpp"
#include "support/hashing.hpp"

namespace qvrn {
namespace {

TEST(HttpClient, AStreamedBodyIsRewoundAndResentWhenAReusedConnectionDies) {
  std::atomic<int> seen{0};
  test::HttpServer server([&](test::HttpExchange& exchange) {
    if (seen++ == 1) {
      // The kept-alive connection dies under the second request: the body goes out, and no
      // answer ever comes back on it.
      exchange.read_body_all();
      exchange.drop();
      return;
    }
    auto body = exchange.read_body_all();
    exchange.respond(200, {{"Content-Type", "application/octet-stream"}}, body.value_or(""));
  });
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  auto client = make_http_client(HttpClientConfig::for_uploads()).value();

  HttpRequest first{"PUT", origin + "/a", {}, std::string("hello")};
  auto warm = client->send_for_text(first, TEXT_BODY_LIMIT_BYTES);
  ASSERT_TRUE(warm.has_value()) << warm.error().message();
  EXPECT_EQ(warm->body.value(), "hello");

  const std::string payload = test::pattern_bytes(256 * 1024);
  std::size_t offset = 0;
  std::size_t rewinds = 0;
  HttpRequest streamed;
  streamed.method = "PUT";
  streamed.url = origin + "/b";
  streamed.body_source =
      BodySource{payload.size(),
                 [&](char* buffer, std::size_t max) -> std::expected<std::size_t, std::string> {
                   const std::size_t n = std::min(max, payload.size() - offset);
                   std::memcpy(buffer, payload.data() + offset, n);
                   offset += n;
                   return n;
                 },
                 [&](std::uint64_t to) -> std::expected<void, std::string> {
                   ++rewinds;
                   offset = static_cast<std::size_t>(to);
                   return {};
                 }};
  auto resent = client->send_for_text(streamed, TEXT_BODY_LIMIT_BYTES);
  ASSERT_TRUE(resent.has_value()) << resent.error().message();
  EXPECT_EQ(resent->head.status, 200);
  EXPECT_TRUE(resent->body.value() == payload);
  EXPECT_EQ(rewinds, 1u);
  EXPECT_EQ(seen.load(), 3);
}

}  // namespace
}  // namespace qvrn
