// The service calls in the middle of an upload's run, through the real binary against the
// fake cloud: credentials taken afresh for each call, and part URLs that really expire.
#include <filesystem>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/hashing.hpp"
#include "support/test_values.hpp"
#include "support/upload_agent.hpp"

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The owner's token as the application renews it: the same user, another signature.
std::string renewed_token() {
  return TOKEN.substr(0, TOKEN.rfind('.') + 1) + "cmVuZXdlZA";
}

// Another user, or a session for another service, signed in while two runs send their
// first part: the next service call of each (complete for a one-part upload, a re-sign for
// a part the store refuses) fails with sessionMismatch, and the new token never reaches the
// service the uploads belong to. Both stay resumable by their owner.
TEST_F(UploadAgent, ASessionSwitchedMidRunFailsTheNextServiceCall) {
  struct Case {
    std::string what;
    std::string token;
    std::string origin;
    std::string message;
  };
  const Case cases[] = {
      {"another user", OTHER_USER_TOKEN, cloud.origin(),
       "another account is signed in — this upload waits for its owner"},
      {"another service", renewed_token(),
       "http://localhost:" + cloud.origin().substr(cloud.origin().rfind(':') + 1),
       "the session is for another service — this upload waits for a session of its own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_session(TOKEN, cloud.origin());
    cloud.script("put", {Fault::stall(2s), Fault::stall(2s)}, 1);  // both first parts
    cloud.script("put", {Fault::store_error(403, "AccessDenied")}, 2);
    const fs::path one = make_file("one-" + std::to_string(files) + ".bin", PART);
    const fs::path two = make_file("two-" + std::to_string(files) + ".bin", 2 * PART);
    const std::string completing = start_upload(one)["uploadId"];
    const std::string resigning = start_upload(two)["uploadId"];
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (cloud.puts_in_flight() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(cloud.puts_in_flight(), 2u);
    const std::size_t requests_before = cloud.requests().size();

    set_session(c.token, c.origin);
    const json failure{{"code", "sessionMismatch"}, {"message", c.message}, {"resumable", true}};
    const auto failed = wait_all({completing, resigning}, "failed");  // in either order
    ASSERT_EQ(failed.size(), 2u);
    for (const auto& [id, data] : failed) EXPECT_EQ(data["error"], failure) << id;
    EXPECT_TRUE(agent->process().wait_for_log("upload " + resigning +
                                              " part 2: URL refused (403), re-signing"));
    const auto requests = cloud.requests();
    for (std::size_t i = requests_before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].route, "put");  // no complete, no part URLs
    }
    for (const auto& request : requests) {
      EXPECT_NE(request.headers.count("authorization") ? request.headers.at("authorization") : "",
                "Bearer " + c.token);
    }

    set_session(TOKEN, cloud.origin());
    const std::vector<std::pair<std::string, fs::path>> uploads{{completing, one},
                                                                {resigning, two}};
    for (const auto& [id, source] : uploads) {
      const std::string server = server_id(id);
      auto resumed = client->request("resumeUpload", {{"uploadId", id}});
      ASSERT_TRUE(resumed["ok"].get<bool>()) << resumed.dump();
      events_until(id, "completed");
      EXPECT_EQ(assembled_sha(server), sha256_file(source));
    }
  }
}

FakeCloudOptions short_lived_urls() {
  FakeCloudOptions options;
  options.url_lifetime = 2s;
  return options;
}

class ShortLivedUrls : public UploadAgent {
 protected:
  ShortLivedUrls() : UploadAgent(short_lived_urls()) {}
};

// Four parts in flight whose URLs expire while the store holds them: each is refused
// (403), the first refused worker re-signs every stale URL in one call, and the workers
// queued behind that call send their parts with the batch it brought.
TEST_F(ShortLivedUrls, WorkersRefusedTogetherShareOneResign) {
  const fs::path source = make_file("late.bin", 4 * PART);
  for (std::uint32_t n = 1; n <= 4; ++n) cloud.script("put", {Fault::stall(3500ms)}, n);
  cloud.script("part-urls", {Fault::stall(500ms)});  // the others queue behind it
  const std::string id = start_upload(source, 4)["uploadId"];
  events_until(id, "completed");

  const auto batches = cloud.requests("part-urls");  // the initiate answer held every URL
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(std::set<std::uint32_t>(batches[0].part_numbers.begin(), batches[0].part_numbers.end()),
            (std::set<std::uint32_t>{1, 2, 3, 4}));
  std::map<std::uint32_t, std::vector<int>> statuses;
  for (const auto& put : cloud.requests("put")) statuses[*put.part].push_back(put.status);
  for (std::uint32_t n = 1; n <= 4; ++n) {
    EXPECT_EQ(statuses[n], (std::vector<int>{403, 200})) << "part " << n;
    EXPECT_TRUE(agent->process().wait_for_log("upload " + id + " part " + std::to_string(n) +
                                              ": URL refused (403), re-signing"));
  }
  EXPECT_TRUE(
      agent->process().wait_for_log("upload " + id + ": re-signing 4 part URLs in one call"));
  EXPECT_EQ(assembled_sha(cloud.uploads().at(0).id), sha256_file(source));
}

}  // namespace
}  // namespace qvrn::test
