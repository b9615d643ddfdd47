// Session and transfer controls through the real binary.
#include <gtest/gtest.h>

#include "support/running_agent.hpp"
#include "support/test_values.hpp"

namespace qvrn::test {
namespace {

using json = nlohmann::json;

// Long and distinctive, so that the log search at the end of the first test can match it only if
// the agent wrote it out.
const std::string REFRESH_TOKEN = "refresh-secret-0123456789";

// The session belongs to the agent, not to a connection: one client sets and replaces it, the
// other clears it, and both must hear of it through events and see the same status.
TEST(Session, SetReplaceAndClearWithEventsToEveryClient) {
  RunningAgent agent;
  auto first = agent.greeted_client();
  auto second = agent.greeted_client();

  auto set = first->request("setSession", {{"accessToken", TOKEN},
                                           {"refreshToken", REFRESH_TOKEN},
                                           {"apiOrigin", "HTTPS://API.Example.com/"},
                                           {"deviceId", "123E4567-E89B-12D3-A456-426614174000"}});
  // The request names no expiry, so the agent has to take it from the access token. The whole
  // object is compared, so a token echoed back in it would fail the test.
  const json summary{{"accessTokenExpiresAt", 1900000000},
                     {"apiOrigin", "https://api.example.com"},
                     {"deviceId", DEVICE_ID}};
  ASSERT_TRUE(set["ok"].get<bool>()) << set.dump();
  EXPECT_EQ(set["result"], summary);
  for (auto* client : {first.get(), second.get()}) {
    auto event = client->next_event("sessionChanged");
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ((*event)["data"], summary);
  }
  EXPECT_EQ(second->request("status")["result"]["session"], summary);

  // Replacing: a token without claims and no device id.
  auto replaced = first->request("setSession", {{"accessToken", "opaque"},
                                                {"refreshToken", "r"},
                                                {"apiOrigin", "http://localhost:8080"},
                                                {"deviceId", nullptr}});
  // Nothing of the first session survives the replacement: an opaque token gives a null expiry
  // instead of the old 1900000000, and the earlier device id is gone.
  EXPECT_EQ(replaced["result"], json({{"accessTokenExpiresAt", nullptr},
                                      {"apiOrigin", "http://localhost:8080"},
                                      {"deviceId", nullptr}}));

  auto cleared = second->request("clearSession");
  EXPECT_EQ(cleared["result"],
            json({{"cleared", true}, {"downloads", json::array()}, {"uploads", json::array()}}));
  // The replacement's sessionChanged event has not been read yet, so it may come before the one
  // for the clearing. The loop drops events that carry data until one has null data; it also stops
  // when no event comes, which the assertion then reports.
  for (auto* client : {first.get(), second.get()}) {
    std::optional<json> event;
    do {
      event = client->next_event("sessionChanged");
    } while (event && !(*event)["data"].is_null());
    ASSERT_TRUE(event.has_value());
  }
  EXPECT_EQ(first->request("status")["result"]["session"], nullptr);
  // Clearing when there is no session still gives a result, with `cleared` false.
  EXPECT_EQ(first->request("clearSession")["result"]["cleared"], false);

  const std::string log = agent.process().stderr_text();
  EXPECT_NE(log.find("[qvrn-agent] session set for https://api.example.com\n"), std::string::npos);
  EXPECT_NE(log.find("[qvrn-agent] session cleared (0 uploads, 0 downloads paused)\n"),
            std::string::npos);
  // The second session's refresh token "r" is not in this list, because a single letter would
  // match ordinary log text such as the "[qvrn-agent]" prefix.
  for (const std::string& secret :
       {TOKEN, REFRESH_TOKEN, std::string("opaque"), std::string("c2lnbmF0dXJl")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST(Session, BadParametersChangeNothing) {
  RunningAgent agent;
  auto client = agent.greeted_client();
  const json good{{"accessToken", "a"}, {"refreshToken", "r"}, {"apiOrigin", "https://x.example"}};
  // Merges the patch into a copy of `good`, so each case differs from a valid request in one field
  // only. In a merge patch a null would remove the key, not set it to null.
  const auto with = [&](json patch) {
    json params = good;
    params.merge_patch(patch);
    return params;
  };
  // Several cases sit just past a limit: 16385 bytes is one too many, ports 0 and 70000 lie on
  // either side of 1–65535, and the last UUID is one digit short. U+3000 is a space outside ASCII.
  const std::pair<json, std::string> cases[] = {
      {with({{"accessToken", std::string(16385, 'a')}}), "accessToken is longer than 16384 bytes"},
      {with({{"accessToken", "a\u3000b"}}),
       "accessToken must not contain whitespace or control characters"},
      {with({{"refreshToken", ""}}), "refreshToken must be a non-empty string"},
      {with({{"apiOrigin", "https://user@x.example"}}),
       "apiOrigin must be an https origin (or http on localhost)"},
      {with({{"apiOrigin", "https://x.example/path"}}),
       "apiOrigin must be an https origin (or http on localhost)"},
      {with({{"apiOrigin", "https://x.example:0"}}),
       "apiOrigin must be an https origin (or http on localhost)"},
      {with({{"apiOrigin", "https://x.example:70000"}}),
       "apiOrigin must be an https origin (or http on localhost)"},
      {with({{"apiOrigin", "http://x.example"}}),
       "apiOrigin must be an https origin (or http on localhost)"},
      {with({{"deviceId", 12}}), "params.deviceId must be a string"},
      {with({{"deviceId", "123e4567-e89b-12d3-a456-42661417400"}}),
       "params.deviceId must be a UUID"},
  };
  for (const auto& [params, message] : cases) {
    auto reply = client->request("setSession", params);
    EXPECT_EQ(reply["error"], json({{"code", "invalidParams"}, {"message", message}}))
        << params.dump();
  }
  // Exactly 16384 bytes is accepted. This also sets the session that the refused ftp request below
  // must leave in place.
  EXPECT_TRUE(client->request("setSession", with({{"accessToken", std::string(16384, 'a')}}))["ok"]
                  .get<bool>());
  auto bad = client->request("setSession", with({{"apiOrigin", "ftp://x"}}));
  EXPECT_FALSE(bad["ok"].get<bool>());
  EXPECT_EQ(client->request("status")["result"]["session"]["apiOrigin"], "https://x.example");
}

TEST(TransferControls, BandwidthLimitsRoundTripAndPauseResumeAnswer) {
  RunningAgent agent;
  auto client = agent.greeted_client();
  auto set = client->request("setBandwidthLimit", {{"downloadBytesPerSec", 1048576}});
  EXPECT_EQ(set["result"], json({{"downloadBytesPerSec", 1048576}, {"uploadBytesPerSec", 0}}));
  // A limit left out of the request keeps its value: the download limit stays 1048576 here. The
  // upload figure is the largest accepted, as one more is refused below.
  set = client->request("setBandwidthLimit", {{"uploadBytesPerSec", 10000000000ULL}});
  EXPECT_EQ(set["result"],
            json({{"downloadBytesPerSec", 1048576}, {"uploadBytesPerSec", 10000000000ULL}}));
  set = client->request("setBandwidthLimit", {{"uploadBytesPerSec", 0}});
  EXPECT_EQ(set["result"], json({{"downloadBytesPerSec", 1048576}, {"uploadBytesPerSec", 0}}));
  EXPECT_EQ(client->request("status")["result"]["bandwidth"], set["result"]);
  // Waits for the line instead of reading the log once, since it may arrive after the reply.
  EXPECT_TRUE(
      agent.process().wait_for_log("[qvrn-agent] bandwidth limits now "
                                   "{\"downloadBytesPerSec\":1048576,\"uploadBytesPerSec\":0}\n"));

  // No limit at all, a negative one, one above the maximum and a fraction.
  for (const json& params :
       {json::object(), json({{"uploadBytesPerSec", -1}}),
        json({{"downloadBytesPerSec", 10000000001ULL}}), json({{"downloadBytesPerSec", 1.5}})}) {
    auto reply = client->request("setBandwidthLimit", params);
    EXPECT_EQ(reply["error"]["code"], "invalidParams") << params.dump();
  }
  // `set` still holds the last accepted answer, as the refusals went into `reply`.
  EXPECT_EQ(client->request("status")["result"]["bandwidth"], set["result"]);

  // With no transfers, both controls answer with empty lists, not an error.
  const json nothing{{"downloads", json::array()}, {"uploads", json::array()}};
  EXPECT_EQ(client->request("pauseAll")["result"], nothing);
  EXPECT_EQ(client->request("resumeAll")["result"], nothing);
}

}  // namespace
}  // namespace qvrn::test
