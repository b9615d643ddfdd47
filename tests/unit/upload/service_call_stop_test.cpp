// How far a stop reaches into a service call: a part-URL request ends at any moment, but
// initiate and complete run to their end once their request is sent, because the service
// may already have acted on it; a cancel still ends a complete (the upload is aborted).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/cloud/http_server.hpp"
#include "upload/api/upload_api.hpp"

namespace qvrn {
namespace {

using namespace std::chrono_literals;

TEST(ServiceCallStop, AStopEndsOnlyCallsTheServiceCannotHaveActedOn) {
  // The service takes each request whole, then keeps the answer back until the test lets
  // it go (or long after a stop would have ended the call).
  std::mutex mutex;
  std::condition_variable changed;
  bool arrived = false;
  bool answer = false;
  test::HttpServer service([&](test::HttpExchange& exchange) {
    exchange.read_body_all();
    {
      std::unique_lock lock(mutex);
      arrived = true;
      changed.notify_all();
      changed.wait_for(lock, 3s, [&] { return answer; });
    }
    const std::string& path = exchange.request().path;
    const std::string body = path.ends_with("/complete") ? "{}"
                             : path.ends_with("/part-urls")
                                 ? R"({"parts":[]})"
                                 : R"({"id":"s-1","name":"n","parts":[]})";
    exchange.respond(200, {{"Content-Type", "application/json"}}, body);
  });
  const ApiCredentials credentials{"token", "http://127.0.0.1:" + std::to_string(service.port()),
                                   "device"};
  auto client = make_http_client(HttpClientConfig::for_uploads()).value();

  enum class Call { Initiate, PartUrls, Complete };
  struct Case {
    std::string what;
    Call call;
    bool cancel;  // the stop is a cancel
    bool ends;    // the call ends as stopped, without its answer
  };
  const Case cases[] = {
      {"initiate", Call::Initiate, true, false},
      {"part URLs", Call::PartUrls, false, true},
      {"complete, paused", Call::Complete, false, false},
      {"complete, cancelled", Call::Complete, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(mutex);
      arrived = false;
      answer = false;
    }
    std::stop_source stopping;
    std::stop_source cancelling;
    const std::stop_token stop = stopping.get_token();
    const std::stop_token cancel = cancelling.get_token();
    std::thread stopper([&] {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return arrived; });
      if (c.cancel) cancelling.request_stop();
      stopping.request_stop();
    });
    std::expected<void, ApiError> result;
    switch (c.call) {
      case Call::Initiate: {
        InitiateRequest request;
        request.file_name = "n";
        auto made = initiate_upload(*client, credentials, request, stop);
        if (!made) result = std::unexpected(made.error());
        break;
      }
      case Call::PartUrls: {
        auto urls = request_part_urls(*client, credentials, "s-1", {1}, stop);
        if (!urls) result = std::unexpected(urls.error());
        break;
      }
      case Call::Complete: {
        auto done = complete_upload(*client, credentials, "s-1", {}, std::nullopt, std::nullopt,
                                    std::nullopt, stop, cancel);
        if (!done) result = std::unexpected(done.error());
        break;
      }
    }
    {
      std::lock_guard lock(mutex);
      answer = true;
      changed.notify_all();
    }
    stopper.join();
    if (c.ends) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, ApiError::Kind::Network);
      EXPECT_TRUE(result.error().stopped) << result.error().message;
    } else {
      EXPECT_TRUE(result.has_value()) << result.error().message;
    }
  }
}

}  // namespace
}  // namespace qvrn
