// Download jobs paused, resumed, cancelled and stopped through the real binary: what each
// keeps of the files in flight, and a killed agent's partial files resumed by the next one.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/downloads_fixture.hpp"
#include "support/hashing.hpp"
#include "support/test_values.hpp"

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

TEST_F(Downloads, PauseWithThreeFilesInFlightThenResumeFetchesOnlyWhatIsMissing) {
  const std::vector<Served> files = large_files(3, "p");
  set_download_limit(24 * MiB);
  start(entries(files), {{"connections", 3}});
  wait_for_a_journalled_chunk(files);

  // The answer says "pausing", or already "paused" when every fetch stopped before it was
  // written (a stop reaches a fetch within a tenth of a second); the events below tell the
  // whole story either way.
  const json paused_answer = ok("downloadPause", {{"jobId", "dl-1"}})["state"];
  EXPECT_TRUE(paused_answer == "pausing" || paused_answer == "paused") << paused_answer;
  const auto pausing = events_until([](const json& e) {
    return e["event"] == "downloadState" && e["data"]["state"] == "paused";
  });
  EXPECT_TRUE(named(pausing, "downloadFile").empty());  // the stopped files went back in line
  const auto states = named(pausing, "downloadState");
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0], json({{"jobId", "dl-1"}, {"state", "pausing"}}));

  std::map<std::string, std::set<std::uint64_t>> journalled;
  for (const Served& f : files) journalled[f.id] = journalled_chunks(f.relative_path);
  const std::size_t mark = cloud_.requests().size();
  // The stopped files' bytes leave bytesDone (one last progress may say so); after that
  // nothing moves while paused, so no progress is sent.
  while (auto late = client_->next_any_event(300ms))
    EXPECT_EQ((*late)["event"], "downloadProgress");
  EXPECT_FALSE(client_->next_any_event(600ms).has_value());
  EXPECT_EQ(cloud_.requests().size(), mark);
  EXPECT_EQ(ok("downloadStatus", {{"jobId", "dl-1"}})["state"], "paused");
  EXPECT_EQ(ok("status", json::object())["downloadsRunning"], 1);

  set_download_limit(0);
  EXPECT_EQ(ok("downloadResume", {{"jobId", "dl-1"}})["state"], "running");
  const auto rest = until_job_ends("dl-1");
  EXPECT_EQ(named(rest, "downloadState"),
            std::vector<json>{json({{"jobId", "dl-1"}, {"state", "running"}})});
  EXPECT_EQ(rest.back()["data"]["state"], "done");
  const auto by_id = files_by_id(rest);
  for (const Served& f : files) {
    expect_bytes(f.relative_path, f.bytes);
    expect_resumed_from(f, journalled[f.id], mark, by_id.at(f.id));
  }
  const std::string log = agent_->stderr_text();
  for (const char* line : {"download job dl-1 pausing\n", "download job dl-1 paused\n",
                           "download job dl-1 resumed\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// A pause or cancel reaches a fetch whose server stalls, before its answer or in the middle
// of its body, at once: not when the next bytes arrive.
TEST_F(Downloads, APauseOrCancelReachesAStalledFetchWithinTwoSeconds) {
  const struct {
    const char* name;
    Fault stall;
    const char* stop;
    const char* ended;
  } cases[] = {
      {"pause, stalled before its answer", Fault::stall(8s), "downloadPause", "paused"},
      {"pause, stalled mid-body", Fault::stall(8s, 100000), "downloadPause", "paused"},
      {"cancel, stalled mid-body", Fault::stall(8s, 100000), "downloadCancel", "cancelled"},
  };
  int job = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("stalled") + std::to_string(job);
    const std::string job_id = "dl-" + std::to_string(++job);
    const std::string bytes = pattern_bytes(MiB, 3 + job);
    cloud_.script("get", {c.stall});
    start(entries({{id, bytes, id + ".bin"}}), {{"connections", 1}});
    // The file's only GET is out within this (the stall holds it for 8 s): the job
    // cannot end meanwhile.
    std::this_thread::sleep_for(500ms);
    const auto asked = std::chrono::steady_clock::now();
    ok(c.stop, {{"jobId", job_id}});
    events_until([&](const json& e) {
      return e["data"]["jobId"] == job_id &&
             ((e["event"] == "downloadState" && e["data"]["state"] == c.ended) ||
              (e["event"] == "downloadJob" && e["data"]["state"] == c.ended));
    });
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    if (std::string(c.ended) == "paused") {
      ok("downloadCancel", {{"jobId", job_id}});
      until_job_ends(job_id);
    }
  }
}

// A pause and a resume sent together leave the job running, whichever way they meet its
// stalled fetch: a stop reaches the fetch at once, so it may have ended before the resume
// (then the job is paused for a moment and starts again) or not (then the resume turns the
// pause straight back into running, as the pause machine's table says). Either way the job
// ends done with every byte, and its states say which way it went.
TEST_F(Downloads, APauseAndAResumeSentTogetherLeaveTheJobRunning) {
  const std::string bytes = pattern_bytes(MiB, 7);
  // The first GET hangs before answering, so the fetch is in flight when the pause comes.
  cloud_.script("get", {Fault::stall(1000ms)});
  start(entries({{"slow", bytes, "slow.bin"}}), {{"connections", 1}});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (cloud_.accepted_connections() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  const auto answers = client_->requests_together(
      {{"downloadPause", {{"jobId", "dl-1"}}}, {"downloadResume", {{"jobId", "dl-1"}}}});
  EXPECT_EQ(answers[0]["result"]["state"], "pausing") << answers[0].dump();
  const json resumed = answers[1]["result"]["state"];
  const auto events = until_job_ends("dl-1");
  const auto state = [](const char* word) { return json{{"jobId", "dl-1"}, {"state", word}}; };
  if (resumed == "pausing") {
    // The resume came while the fetch was still stopping.
    EXPECT_EQ(named(events, "downloadState"),
              (std::vector<json>{state("pausing"), state("running")}));
  } else {
    EXPECT_EQ(resumed, "running") << answers[1].dump();
    EXPECT_EQ(named(events, "downloadState"),
              (std::vector<json>{state("pausing"), state("paused"), state("running")}));
  }
  EXPECT_EQ(events.back()["data"]["state"], "done");
  expect_bytes("slow.bin", bytes);
}

TEST_F(Downloads, CancelCountsFilesInFlightAndQueuedAsCancelled) {
  std::vector<Served> files;
  for (int i = 0; i < 13; ++i) {
    files.push_back({"c" + std::to_string(i), pattern_bytes(256 * 1024, 60 + i),
                     "c/" + std::to_string(i) + ".bin"});
  }
  set_download_limit(64 * 1024);
  start(entries(files), {{"connections", 3}});
  const auto moving = events_until([](const json& e) {
    return e["event"] == "downloadProgress" && e["data"]["active"].size() == 3;
  });
  const json progress = moving.back()["data"];
  EXPECT_EQ(progress["filesTotal"], 13);
  EXPECT_EQ(progress["filesFinished"], 0);
  EXPECT_EQ(progress["bytesTotal"], 13 * 256 * 1024);
  for (const auto& active : progress["active"]) {
    EXPECT_EQ(active["size"], 256 * 1024);
    EXPECT_EQ(active.size(), 3u);  // bytesDone, id, size
  }
  EXPECT_EQ(progress.size(), 6u);

  EXPECT_EQ(ok("downloadCancel", {{"jobId", "dl-1"}})["acceptingFiles"], false);
  const auto events = until_job_ends("dl-1");
  const auto cancelled = named(events, "downloadFile");
  EXPECT_EQ(cancelled.size(), 3u);
  for (const json& file : cancelled) {
    EXPECT_EQ(file["state"], "cancelled");
    EXPECT_FALSE(file.contains("resumedBytes"));
    EXPECT_TRUE(fs::exists(target(file["path"].get<std::string>() + ".qvpart")));
  }
  const json end = events.back()["data"];
  EXPECT_EQ(end["state"], "cancelled");
  EXPECT_EQ(end["filesCancelled"], 13);
  EXPECT_EQ(end["filesDone"], 0);
  EXPECT_EQ(ok("downloadCancel", {{"jobId", "dl-1"}}), end);
  for (const char* method : {"downloadPause", "downloadResume"}) {
    EXPECT_EQ(error_of(method, {{"jobId", "dl-1"}})["code"], "jobEnded");
  }
  EXPECT_EQ(error_of("downloadAdd", {{"jobId", "dl-1"}, {"files", entries({{"late", "x", "l"}})}}),
            json({{"code", "invalidParams"}, {"message", "this job takes no more files"}}));
}

TEST_F(Downloads, AKilledAgentsPartialFilesResumeInTheNextAgentsJob) {
  const std::vector<Served> files = large_files(2, "k");
  const json wanted = entries(files);
  set_download_limit(24 * MiB);
  start(wanted, {{"connections", 2}});
  wait_for_a_journalled_chunk(files);
  kill_agent();
  std::map<std::string, std::set<std::uint64_t>> journalled;
  for (const Served& f : files) journalled[f.id] = journalled_chunks(f.relative_path);
  const std::size_t mark = cloud_.requests().size();

  launch();
  const json started = start(wanted, {{"connections", 2}});
  EXPECT_EQ(started["jobId"], "dl-1");  // a new agent starts counting afresh
  const auto events = until_job_ends("dl-1");
  EXPECT_EQ(events.back()["data"]["state"], "done");
  const auto by_id = files_by_id(events);
  for (const Served& f : files) {
    expect_bytes(f.relative_path, f.bytes);
    expect_resumed_from(f, journalled[f.id], mark, by_id.at(f.id));
  }
}

TEST_F(Downloads, PauseAllResumeAllAndClearSessionReachEveryJob) {
  for (int n = 1; n <= 2; ++n) start(json::array(), {{"more", true}});
  const json both =
      json::array({{{"jobId", "dl-1"}, {"ok", true}}, {{"jobId", "dl-2"}, {"ok", true}}});
  EXPECT_EQ(ok("pauseAll", json::object()),
            json({{"downloads", both}, {"uploads", json::array()}}));
  // Nothing was in flight, so both are paused at once; a second pauseAll touches none.
  EXPECT_EQ(ok("downloadStatus", {{"jobId", "dl-2"}})["state"], "paused");
  EXPECT_EQ(ok("pauseAll", json::object())["downloads"], json::array());
  EXPECT_EQ(ok("resumeAll", json::object())["downloads"], both);
  EXPECT_EQ(ok("downloadStatus", {{"jobId", "dl-1"}})["state"], "running");
  ok("downloadCancel", {{"jobId", "dl-2"}});
  until_job_ends("dl-2");
  EXPECT_EQ(ok("clearSession", json::object()),
            json({{"cleared", false},
                  {"downloads", {{{"jobId", "dl-1"}, {"ok", true}}}},
                  {"uploads", json::array()}}));
  EXPECT_TRUE(
      agent_->wait_for_log("[qvrn-agent] session cleared (0 uploads, 1 downloads paused)\n"));
  EXPECT_EQ(ok("downloadStatus", {{"jobId", "dl-1"}})["state"], "paused");
}

TEST_F(Downloads, ShutdownOrAStopSignalStopsEveryJobAndLeavesItsPartialFilesResumable) {
  const struct {
    std::string stem;
    int signal;  // 0: a shutdown request
    std::string reason;
  } cases[] = {{"s", 0, "shutdown requested"}, {"t", SIGTERM, "SIGTERM"}};
  for (const auto& c : cases) {
    const std::vector<Served> files = large_files(1, c.stem);
    const json wanted = entries(files);
    set_download_limit(24 * MiB);
    const std::string job = start(wanted, {{"connections", 1}})["jobId"];
    wait_for_a_journalled_chunk(files);
    if (c.signal == 0) {
      ok("shutdown", json::object());
    } else {
      ASSERT_EQ(::kill(agent_->pid(), c.signal), 0);
      const auto stopping = client_->next_event("shuttingDown");
      ASSERT_TRUE(stopping.has_value()) << c.reason;
      EXPECT_EQ((*stopping)["data"]["reason"], c.reason);
    }
    EXPECT_EQ(agent_->wait_exit(), 0) << c.reason;
    const std::string log = agent_->stderr_text();
    EXPECT_NE(log.find("[qvrn-agent] download job " + job + " ended: \"cancelled\"\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[qvrn-agent] exiting: " + c.reason + "\n"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(target(files[0].relative_path + ".qvpart"))) << c.reason;
    const auto journalled = journalled_chunks(files[0].relative_path);
    ASSERT_FALSE(journalled.empty()) << c.reason;
    const std::size_t mark = cloud_.requests().size();

    launch();
    start(wanted, {{"connections", 1}});
    const auto events = until_job_ends("dl-1");
    EXPECT_EQ(events.back()["data"]["state"], "done");
    expect_bytes(files[0].relative_path, files[0].bytes);
    expect_resumed_from(files[0], journalled, mark, files_by_id(events).at(files[0].id));
  }
}

}  // namespace
}  // namespace qvrn::test
