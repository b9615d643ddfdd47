// A pause or a cancel reaches every kind of wait of a transfer at once, through the real
// binary: a download whose server sent part of an answer and then nothing, a download
// sleeping between attempts after HTTP 503s, a file waiting for one of its job's
// connections while stalled requests hold all of them, and an upload whose part PUT the
// object store took and never answers. Each case times the stop from just before its
// command goes out to the event that says the transfer stopped, and checks that the stop
// ended what it had to: the job's or upload's state, the connections the server held, and
// no request after it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cloud/fake_cloud.hpp"
#include "support/downloads_fixture.hpp"
#include "support/hashing.hpp"
#include "support/protocol_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_values.hpp"
#include "support/upload_agent.hpp"

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ReachClock = std::chrono::steady_clock;

// How soon a stop must have ended the wait it meets, as its event (a download's) or the
// closing of its held connection (an upload's PUT) shows.
constexpr auto REACH_BOUND = 100ms;
// Far longer than any stop may take: the cloud's stalls end when the client hangs up, or
// when the cloud is torn down.
constexpr auto REACH_STALL = 60s;
// Body bytes a stalled GET sends before it stalls.
constexpr std::uint64_t REACH_STALL_AFTER = 64 * KiB;
// How long the setting up of a case may take before it counts as broken.
constexpr auto REACH_SETUP = 10s;
// How long a connection the stop ended may take to reach the server as closed: generous,
// the time that counts is the event's.
constexpr auto REACH_HANG_UP = 2s;

enum class ReachStop { Pause, Cancel };

std::string reach_stop_name(ReachStop stop) {
  return stop == ReachStop::Pause ? "Pause" : "Cancel";
}

// gtest names a case by it in its messages.
[[maybe_unused]] void PrintTo(ReachStop stop, std::ostream* out) {
  *out << reach_stop_name(stop);
}

// Polls `done` every millisecond until it holds or `patience` has passed; its last answer.
bool reach_poll(const std::function<bool()>& done, std::chrono::milliseconds patience) {
  const auto deadline = ReachClock::now() + patience;
  while (!done()) {
    if (ReachClock::now() >= deadline) return done();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

double reach_ms(ReachClock::duration elapsed) {
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

// The measured time goes to the test's output, so that repeated runs show its spread;
// with it, when the server held connections, how soon after the command the last of them
// was closed.
void report_reach(const std::string& what, ReachClock::duration elapsed,
                  ReachClock::time_point sent,
                  const std::vector<ReachClock::time_point>& hang_ups) {
  std::string closed;
  if (!hang_ups.empty()) {
    const auto last = *std::max_element(hang_ups.begin(), hang_ups.end());
    closed = " (held connections closed after " + std::to_string(reach_ms(last - sent)) + " ms)";
  }
  std::printf("[ reached  ] %s: %.1f ms%s\n", what.c_str(), reach_ms(elapsed), closed.c_str());
  std::fflush(stdout);
}

// ---- downloads ----

enum class DownloadWait {
  // One file whose GET got its head and 64 KiB of body, and then nothing: the connection
  // waits for bytes that never come.
  StalledBody,
  // One file whose GETs are answered with HTTP 503: the fetch sleeps between attempts.
  BackOff,
  // A job of two connections, both held by stalled GETs of a file of three chunks (its
  // third chunk waits for one of them), and a second file added after: it waits for one of
  // the job's connections.
  ConnectionWait,
};

struct DownloadReachCase {
  std::string name;
  DownloadWait wait;
  ReachStop stop;
};

// gtest names a case by it in its messages.
[[maybe_unused]] void PrintTo(const DownloadReachCase& c, std::ostream* out) {
  *out << c.name;
}

class StopReachDownloads : public Downloads,
                           public ::testing::WithParamInterface<DownloadReachCase> {
 protected:
  json file_entry(const std::string& id, std::uint64_t size) {
    return serve({id, pattern_bytes(size, static_cast<unsigned>(size % 251)), id + ".bin"});
  }
  // The GETs the cloud has logged for the file `id` (a held one is logged once it ends).
  std::size_t gets_of(const std::string& id) const {
    std::size_t n = 0;
    for (const auto& r : cloud_.requests("get")) n += r.file == id ? 1 : 0;
    return n;
  }
  std::size_t retry_lines(const std::string& file_id) const {
    const std::string line = "download " + file_id + " chunk 0: retrying (HTTP 503)";
    const std::string log = agent_->stderr_text();
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }
};

TEST_P(StopReachDownloads, TheStopEndsTheWaitAtOnce) {
  const DownloadReachCase& c = GetParam();
  const std::string job = "dl-1";
  // What the stop must have ended, once its event came.
  std::size_t held_gets = 0;                         // stalled GETs the server holds
  std::optional<ReachClock::time_point> last_retry;  // BackOff: when its second retry was seen
  std::vector<std::string> files;

  switch (c.wait) {
    case DownloadWait::StalledBody: {
      cloud_.script("get", {Fault::stall_until_hang_up(REACH_STALL, REACH_STALL_AFTER)});
      files = {"held"};
      ok("downloadStart", {{"targetDir", target_.str()},
                           {"connections", 1},
                           {"files", {file_entry("held", 1 * MiB)}}});
      // The server sent the head and 64 KiB and holds the request; the agent's progress
      // counts those bytes, so they are in its hands and its connection waits for more.
      ASSERT_TRUE(reach_poll([&] { return cloud_.stalls_holding() == 1; }, REACH_SETUP));
      const auto progress = events_until([](const json& e) {
        return e["event"] == "downloadProgress" && e["data"]["bytesDone"] == REACH_STALL_AFTER;
      });
      ASSERT_FALSE(progress.empty());
      held_gets = 1;
      break;
    }
    case DownloadWait::BackOff: {
      std::vector<Fault> refusals(5, Fault::with_status(503));
      cloud_.script("get", refusals);
      files = {"refused"};
      ok("downloadStart", {{"targetDir", target_.str()},
                           {"connections", 1},
                           {"files", {file_entry("refused", 1 * MiB)}}});
      // The agent logs each retry just before its sleep: after the second line it sleeps
      // 0.5–1 s, far longer than it takes the test to send the stop.
      ASSERT_TRUE(reach_poll([&] { return retry_lines("refused") >= 2; }, REACH_SETUP));
      last_retry = ReachClock::now();
      ASSERT_EQ(retry_lines("refused"), 2u);
      ASSERT_EQ(gets_of("refused"), 2u);
      break;
    }
    case DownloadWait::ConnectionWait: {
      cloud_.script("get", {Fault::stall_until_hang_up(REACH_STALL, REACH_STALL_AFTER),
                            Fault::stall_until_hang_up(REACH_STALL, REACH_STALL_AFTER)});
      files = {"wide", "waiting"};
      // Three chunks of 8 MiB or less: the file asks for both of the job's connections.
      ok("downloadStart", {{"targetDir", target_.str()},
                           {"connections", 2},
                           {"more", true},
                           {"files", {file_entry("wide", 16 * MiB + 4 * KiB)}}});
      ASSERT_TRUE(reach_poll([&] { return cloud_.stalls_holding() == 2; }, REACH_SETUP));
      // Both connections are "wide"'s, held by the server. A file added now waits for one
      // of them: the job's workers take a file only while one of its connections is free,
      // so the server sees no request of it, and no partial file of it appears.
      ok("downloadAdd",
         {{"jobId", job}, {"more", false}, {"files", {file_entry("waiting", 64 * KiB)}}});
      ASSERT_EQ(ok("downloadStatus", {{"jobId", job}})["filesTotal"], 2);
      EXPECT_EQ(cloud_.gets_in_flight(), 2u);
      EXPECT_EQ(cloud_.max_gets_in_flight(), 2u);
      EXPECT_FALSE(fs::exists(target_.path() / "waiting.bin.qvpart"));
      held_gets = 2;
      break;
    }
  }

  const bool pause = c.stop == ReachStop::Pause;
  const auto sent = ReachClock::now();
  const json answer =
      client_->request(pause ? "downloadPause" : "downloadCancel", {{"jobId", job}});
  const std::vector<json> events = events_until([&](const json& e) {
    if (pause) return e["event"] == "downloadState" && e["data"]["state"] == "paused";
    return e["event"] == "downloadJob";
  });
  const auto elapsed = ReachClock::now() - sent;
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  ASSERT_FALSE(events.empty());
  EXPECT_LE(elapsed, REACH_BOUND) << c.name << ": " << reach_ms(elapsed) << " ms";

  // The stop ended the job's fetches: the connections the server held were closed by the
  // agent, and no request followed the stop.
  EXPECT_TRUE(
      reach_poll([&] { return cloud_.stall_hang_ups().size() == held_gets; }, REACH_HANG_UP))
      << cloud_.stall_hang_ups().size() << " of " << held_gets << " held requests were let go";
  report_reach(c.name, elapsed, sent, cloud_.stall_hang_ups());
  if (last_retry) {
    // The sleep the stop cut short would have ended within 1 s of its log line.
    std::this_thread::sleep_until(*last_retry + 1s + 100ms);
  }
  // A held request is logged once its connection is let go.
  const std::size_t fetched = c.wait == DownloadWait::BackOff ? 2u : held_gets;
  reach_poll([&] { return cloud_.requests("get").size() >= fetched; }, REACH_HANG_UP);
  EXPECT_EQ(cloud_.requests("get").size(), fetched);
  EXPECT_EQ(gets_of(files.front()), fetched);
  if (files.size() > 1) {
    EXPECT_EQ(gets_of(files.back()), 0u) << "the waiting file was fetched";
  }
  EXPECT_EQ(cloud_.stalls_holding(), 0u);

  if (pause) {
    const json status = ok("downloadStatus", {{"jobId", job}});
    EXPECT_EQ(status["state"], "paused");
    EXPECT_EQ(status["filesDone"], 0);
    EXPECT_EQ(status["filesCancelled"], 0);
    // A paused file goes back to the queue without an event.
    for (const json& e : events) {
      EXPECT_NE(e["event"], "downloadFile") << e.dump();
    }
  } else {
    const json& end = events.back()["data"];
    EXPECT_EQ(end["jobId"], job);
    EXPECT_EQ(end["state"], "cancelled");
    EXPECT_EQ(end["filesCancelled"], files.size());
    EXPECT_EQ(end["filesDone"], 0);
    // The file in flight ends as cancelled; a file that never started is only counted.
    std::vector<std::string> cancelled;
    for (const json& e : events) {
      if (e["event"] != "downloadFile") continue;
      EXPECT_EQ(e["data"]["state"], "cancelled") << e.dump();
      cancelled.push_back(e["data"]["id"]);
    }
    EXPECT_EQ(cancelled, std::vector<std::string>{files.front()});
  }
  EXPECT_FALSE(fs::exists(target_.path() / (files.front() + ".bin")));
}

INSTANTIATE_TEST_SUITE_P(
    Waits, StopReachDownloads,
    ::testing::Values(
        DownloadReachCase{"StalledBodyPause", DownloadWait::StalledBody, ReachStop::Pause},
        DownloadReachCase{"StalledBodyCancel", DownloadWait::StalledBody, ReachStop::Cancel},
        DownloadReachCase{"BackOffPause", DownloadWait::BackOff, ReachStop::Pause},
        DownloadReachCase{"BackOffCancel", DownloadWait::BackOff, ReachStop::Cancel},
        DownloadReachCase{"ConnectionWaitPause", DownloadWait::ConnectionWait, ReachStop::Pause},
        DownloadReachCase{"ConnectionWaitCancel", DownloadWait::ConnectionWait, ReachStop::Cancel}),
    [](const ::testing::TestParamInfo<DownloadReachCase>& info) { return info.param.name; });

// ---- uploads ----

class StopReachUploads : public UploadAgent, public ::testing::WithParamInterface<ReachStop> {};

TEST_P(StopReachUploads, AStalledPartPutEndsAtOnce) {
  const bool pause = GetParam() == ReachStop::Pause;
  cloud.script("put", {Fault::stall_until_hang_up(REACH_STALL)}, 1);
  // One small part: its PUT is sent whole at once, and then only waits for its answer,
  // which the object store, holding the request, never gives.
  const std::string id = start_upload(make_file("held.bin", 16 * KiB))["uploadId"];
  ASSERT_TRUE(reach_poll([&] { return cloud.stalls_holding() == 1; }, REACH_SETUP));
  ASSERT_EQ(cloud.uploads().size(), 1u);
  const std::string server_upload = cloud.uploads().front().id;

  const std::string final = pause ? "paused" : "cancelled";
  const auto sent = ReachClock::now();
  const json answer = client->request(pause ? "pauseUpload" : "cancelUpload", {{"uploadId", id}});
  const std::vector<json> events = events_until(id, final, 10s);
  const auto elapsed = ReachClock::now() - sent;
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  ASSERT_FALSE(events.empty());
  // The stop reaches the PUT when its connection closes, which the store sees; the state
  // event follows once the ending has written and flushed the upload's journal, which on
  // a busy disk may take longer than the stop itself.
  EXPECT_LE(elapsed, REACH_HANG_UP) << reach_ms(elapsed) << " ms";

  // The agent closed the PUT's connection, sent no other PUT and did not complete.
  ASSERT_TRUE(reach_poll([&] { return cloud.stall_hang_ups().size() == 1; }, REACH_HANG_UP));
  const auto reached = cloud.stall_hang_ups().front() - sent;
  EXPECT_LE(reached, REACH_BOUND) << reach_ms(reached) << " ms";
  report_reach(reach_stop_name(GetParam()) + " of a held part PUT", elapsed, sent,
               cloud.stall_hang_ups());
  // The held PUT is logged once its connection is let go.
  reach_poll([&] { return !cloud.requests("put").empty(); }, REACH_HANG_UP);
  EXPECT_EQ(cloud.requests("put").size(), 1u);
  EXPECT_TRUE(cloud.requests("complete").empty());
  const auto stored = cloud.upload(server_upload);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->parts.empty());
  if (pause) {
    EXPECT_TRUE(recorded(id).empty());
    EXPECT_EQ(listed(id)["state"], "paused");
    EXPECT_FALSE(stored->aborted);
  } else {
    EXPECT_TRUE(stored->aborted);
    EXPECT_FALSE(fs::exists(journals() / (id + ".json")));
  }
}

INSTANTIATE_TEST_SUITE_P(Stops, StopReachUploads,
                         ::testing::Values(ReachStop::Pause, ReachStop::Cancel),
                         [](const ::testing::TestParamInfo<ReachStop>& info) {
                           return reach_stop_name(info.param);
                         });

}  // namespace
}  // namespace qvrn::test
