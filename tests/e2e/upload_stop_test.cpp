// A pause or cancel ends an upload's exchange with the cloud within about a second, through
// the real binary, even while the cloud stalls it: a part PUT, a part-URL request, and a
// complete call that the cancel makes moot.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_values.hpp"
#include "support/upload_agent.hpp"

namespace qvrn::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Far longer than a stop may take (the cloud's stalls end when it is torn down).
constexpr auto CLOUD_STALL = 60s;
// A stop reaches the exchange within about a second; the rest of the wait is the upload's
// ending (a journal write and its flushes), which a busy disk can stretch.
constexpr auto STOP_BOUND = 5s;

TEST_F(UploadAgent, AStalledExchangeEndsSoonAfterAPauseOrCancel) {
  // Where the upload is when the test acts: the stalled exchange is under way (or, for the
  // complete call, about to be made, with nothing left that looks at the stop first).
  enum class Under { PartPut, ReSigning, Completing };
  struct Case {
    std::string what;
    Under under;
    std::string method;
    std::string final;
  };
  const Case cases[] = {
      {"a part PUT, paused", Under::PartPut, "pauseUpload", "paused"},
      {"a part-URL request, paused", Under::ReSigning, "pauseUpload", "paused"},
      {"a part-URL request, cancelled", Under::ReSigning, "cancelUpload", "cancelled"},
      {"complete, cancelled", Under::Completing, "cancelUpload", "cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    switch (c.under) {
      case Under::PartPut:
        cloud.script("put", {Fault::stall(CLOUD_STALL)}, 1);
        break;
      case Under::ReSigning:
        cloud.script("put", {Fault::store_error(403, "AccessDenied")}, 1);
        cloud.script("part-urls", {Fault::stall(CLOUD_STALL)});
        break;
      case Under::Completing:
        cloud.script("complete", {Fault::stall(CLOUD_STALL)});
        break;
    }
    // One small part: its PUT is sent whole at once, and then only waits for its answer.
    const std::string id =
        start_upload(make_file("stalled-" + std::to_string(files) + ".bin", 16 * KiB))["uploadId"];
    switch (c.under) {
      case Under::PartPut: {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (cloud.puts_in_flight() == 0 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(cloud.puts_in_flight(), 1u);
        break;
      }
      case Under::ReSigning:
        ASSERT_TRUE(agent->process().wait_for_log("upload " + id + ": re-signing "));
        break;
      case Under::Completing:
        ASSERT_FALSE(events_until(id, "completing").empty());
        break;
    }

    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(client->request(c.method, {{"uploadId", id}})["ok"].get<bool>());
    const auto events = events_until(id, c.final, 10s);
    ASSERT_FALSE(events.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, STOP_BOUND);
  }
}

}  // namespace
}  // namespace qvrn::test
