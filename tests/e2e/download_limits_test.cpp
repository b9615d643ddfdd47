// The bounds of download jobs through the real binary: how many jobs run and are kept, and
// how many requests a job has out, slow chunks shared included.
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

// Drives download jobs against the fake cloud and checks their limits from the replies, the job
// list and the request counts the cloud keeps. Jobs started with no files and "more" set stay open
// until cancelled, so the first test can fill the running places and then the list of ended jobs
// at will. The other two script delays into the cloud's answers before starting a job, since the
// overlap of requests shows only while answers are slow.
TEST_F(Downloads, AFifthJobIsBusyAndTheSeventeenthEndedJobPrunesTheOldest) {
  const json open_job{{"more", true}};
  // Waits for the end event as well as the reply, so the next start does not race the cancelled
  // job for its place.
  const auto cancel_and_wait = [&](int n) {
    const std::string id = "dl-" + std::to_string(n);
    ok("downloadCancel", {{"jobId", id}});
    until_job_ends(id);
  };
  for (int n = 1; n <= 4; ++n)
    EXPECT_EQ(start(json::array(), open_job)["jobId"], "dl-" + std::to_string(n));
  EXPECT_EQ(error_of("downloadStart",
                     {{"targetDir", target_.str()}, {"files", json::array()}, {"more", true}}),
            json({{"code", "busy"}, {"message", "4 download jobs are already running"}}));
  EXPECT_EQ(ok("status", json::object())["downloadsRunning"], 4);
  cancel_and_wait(1);
  // The refused start used up no id: the next job is dl-5, not dl-6.
  EXPECT_EQ(start(json::array(), open_job)["jobId"], "dl-5");
  for (int n = 2; n <= 5; ++n) cancel_and_wait(n);
  for (int n = 6; n <= 17; ++n) {
    EXPECT_EQ(start(json::array(), open_job)["jobId"], "dl-" + std::to_string(n));
    cancel_and_wait(n);
  }
  // All 17 ended jobs are still listed, as the end of a job prunes nothing; the next start does.
  EXPECT_EQ(ok("downloadStatus", json::object())["jobs"].size(), 17u);
  EXPECT_EQ(start(json::array(), open_job)["jobId"], "dl-18");
  const json jobs = ok("downloadStatus", json::object())["jobs"];
  // 16 ended jobs, dl-2 to dl-17, and the running dl-18.
  ASSERT_EQ(jobs.size(), 17u);
  EXPECT_EQ(jobs.front()["jobId"], "dl-2");
  EXPECT_EQ(jobs.back()["jobId"], "dl-18");
  EXPECT_EQ(error_of("downloadStatus", {{"jobId", "dl-1"}})["code"], "unknownJob");
}

TEST_F(Downloads, AJobNeverHasMoreRequestsOutThanItsConnections) {
  // Every answer waits a little, so every request the job may have out is out at once.
  cloud_.script("get", std::vector<Fault>(12, Fault::stall(150ms)));
  std::vector<Served> files;
  // Each file is 100 bytes longer than a chunk, so the three need more requests than the two
  // connections can have out at once.
  for (int i = 0; i < 3; ++i) {
    files.push_back({"w" + std::to_string(i), pattern_bytes(CHUNK + 100, 80 + i),
                     "w" + std::to_string(i) + ".bin"});
  }
  start(entries(files), {{"connections", 2}});
  EXPECT_EQ(until_job_ends("dl-1").back()["data"]["state"], "done");
  // Equality checks both sides: a third request would break the limit, and a peak of one would
  // mean the second connection sat idle.
  EXPECT_EQ(cloud_.max_waiting_gets(), 2u);
  for (const Served& f : files) expect_bytes(f.relative_path, f.bytes);
}

TEST_F(Downloads, IdleConnectionsTakeOverTheRestOfASlowChunkWithinTheJobsConnections) {
  // Chunk 1 alone would take 16 s at this pace; the job's other connections share it out.
  const Served file{"slow", pattern_bytes(4 * CHUNK + 321, 97), "slow.bin"};
  const json entry = serve(file);
  cloud_.script("get", {Fault::slow(512 * 1024)}, CHUNK);
  const auto started = std::chrono::steady_clock::now();
  start(json::array({entry}), {{"connections", 4}});
  EXPECT_EQ(until_job_ends("dl-1").back()["data"]["state"], "done");
  // Less than the slow chunk would need alone, so the job passes only if that chunk was shared.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 12s);
  expect_bytes(file.relative_path, file.bytes);
  EXPECT_FALSE(fs::exists(target(file.relative_path + ".qvpart.json")));
  // Requests for parts of the slow chunk count towards the four connections too.
  EXPECT_LE(cloud_.max_gets_in_flight(), 4u);
  std::size_t shares = 0;
  for (const std::string& range : ranges_since(0, file.id)) {
    // A plain fetch of chunk 1 starts at exactly CHUNK and chunk 2 at 2 * CHUNK, so only a start
    // strictly between them is a taken-over part.
    unsigned long long first = 0;
    if (std::sscanf(range.c_str(), "bytes=%llu-", &first) == 1 && first > CHUNK &&
        first < 2 * CHUNK)
      ++shares;
  }
  EXPECT_GT(shares, 0u) << "no connection took over a part of the slow chunk";
}

}  // namespace
}  // namespace qvrn::test
