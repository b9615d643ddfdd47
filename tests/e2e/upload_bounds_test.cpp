// Many uploads at once, through the real binary: whatever their number, the part PUTs in
// flight across all of them, and so the agent's threads, stay bounded, and every upload
// still completes byte for byte.
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/hashing.hpp"
#include "support/process_memory.hpp"
#include "support/test_values.hpp"
#include "support/upload_agent.hpp"

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

TEST_F(UploadAgent, TwoHundredUploadsAtConcurrencySixteenShareSixtyFourPartsInFlight) {
  // Every PUT waits, before it reads its body, until released: meanwhile the agent holds
  // all it can, and no upload can finish before the cancels below reach it.
  cloud.hold_puts_until(1000, 10min);
  const fs::path source = make_file("shared.bin", 16 * PART);
  // Started and cancelled 50 to a write: one by one, under ThreadSanitizer on a busy
  // machine, they took most of a minute.
  std::vector<std::pair<std::string, json>> starts(50, {"startUpload",
                                                        {{"path", source.string()},
                                                         {"projectId", PROJECT},
                                                         {"partBytes", PART},
                                                         {"concurrency", 16}}});
  std::set<std::string> ids;
  for (int batch = 0; batch < 4; ++batch) {
    for (const json& answer : client->requests_together(starts)) {
      ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
      ids.insert(answer["result"]["uploadId"].get<std::string>());
    }
  }
  const pid_t pid = agent->process().pid();
  std::size_t most_threads = 0;
  auto sample_threads_until = [&](auto until, auto done) {
    while (std::chrono::steady_clock::now() < until && !done()) {
      most_threads = std::max(most_threads, thread_count(pid).value_or(0));
      std::this_thread::sleep_for(20ms);
    }
  };
  // Up to the bound, then a while longer to see that no more come.
  sample_threads_until(std::chrono::steady_clock::now() + 30s,
                       [&] { return cloud.puts_in_flight() >= 64; });
  sample_threads_until(std::chrono::steady_clock::now() + 2s, [] { return false; });
  EXPECT_EQ(cloud.puts_in_flight(), 64u);
  EXPECT_EQ(cloud.max_puts_in_flight(), 64u);
  EXPECT_LT(most_threads, 100u);
  std::fprintf(stderr, "200 uploads at concurrency 16: %zu PUTs in flight, at most %zu threads\n",
               cloud.max_puts_in_flight(), most_threads);
  std::vector<std::pair<std::string, json>> cancels;
  for (const std::string& id : ids) cancels.emplace_back("cancelUpload", json{{"uploadId", id}});
  for (const json& answer : client->requests_together(cancels)) {
    EXPECT_TRUE(answer["ok"].get<bool>()) << answer.dump();
  }
  // Each cancel ends with a journal folder flush; a disk that other tests keep busy can
  // stretch two hundred of them well past the usual wait.
  wait_all(ids, "cancelled", 90s);
  cloud.release_puts();
}

TEST_F(UploadAgent, UploadsBeyondTheBoundWaitTheirTurnAndAllComplete) {
  // 30 uploads of 3 parts at concurrency 3: 90 parts want to be in flight at once.
  const fs::path source = make_file("each.bin", 2 * PART + 123);
  std::set<std::string> ids;
  for (int i = 0; i < 30; ++i) ids.insert(start_upload(source, 3)["uploadId"]);
  // 300 MiB through the fake cloud and a hundred journal flushes: on a busy disk, minutes.
  const auto done = wait_all(ids, "completed", 90s);
  ASSERT_EQ(done.size(), ids.size());
  EXPECT_LE(cloud.max_puts_in_flight(), 64u);
  const std::string sha = sha256_file(source);
  const auto uploads = cloud.uploads();
  ASSERT_EQ(uploads.size(), ids.size());
  for (const auto& upload : uploads) EXPECT_EQ(assembled_sha(upload.id), sha) << upload.id;
}

}  // namespace
}  // namespace qvrn::test
