// A job's connections: up to `connections` GETs out at once whether its files are large or
// small, and never more, against a server whose every answer takes a round trip; and each
// connection kept from one file to the next.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download/job/job_threads.hpp"
#include "download/paths/target_paths.hpp"
#include "download/plan/chunk_plan.hpp"
#include "support/cloud/fake_cloud.hpp"
#include "support/hashing.hpp"
#include "support/recording_channel.hpp"
#include "support/temp_dir.hpp"
#include "support/test_values.hpp"

namespace qvrn {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

using test::KiB;
using test::MiB;
constexpr std::uint64_t CHUNK = 8 * MiB;  // plan_chunk_size of every file below

// The job's end event, once it came.
json job_end(const test::RecordingChannel& channel) {
  for (const std::string& line : channel.lines()) {
    json event = json::parse(line);
    if (event["event"] == "downloadJob") return event["data"];
  }
  return nullptr;
}

TEST(JobConnections, AsManyGetsOutAsTheJobHasConnectionsWhateverTheFilesAndNoMore) {
  const struct {
    unsigned connections;
    std::vector<std::uint64_t> sizes;  // the job's files, in order
  } cases[] = {
      {1, std::vector<std::uint64_t>(4, 64 * KiB)},
      {3, std::vector<std::uint64_t>(10, 64 * KiB)},
      {6, std::vector<std::uint64_t>(18, 64 * KiB)},
      {16, std::vector<std::uint64_t>(40, 64 * KiB)},
      {6, std::vector<std::uint64_t>(8, 4 * MiB)},  // one chunk each, the largest such
      {4, {CHUNK + 64 * KiB, CHUNK + 64 * KiB}},    // two files of two chunks
      {16, {2 * CHUNK + 1}},                        // one file of three chunks
      // A large file first, then small ones: the small ones take what it leaves.
      {16,
       [] {
         std::vector<std::uint64_t> sizes{2 * CHUNK + 1};
         sizes.resize(24, 64 * KiB);
         return sizes;
       }()},
  };
  for (const auto& c : cases) {
    std::uint64_t requests = 0;  // the most that can be out at once
    for (std::uint64_t size : c.sizes) requests += chunk_count(size, plan_chunk_size(size));
    const std::uint64_t reach = std::min<std::uint64_t>(c.connections, requests);
    const std::string label = std::to_string(c.connections) + " connections, " +
                              std::to_string(c.sizes.size()) + " files, the first of " +
                              std::to_string(c.sizes.front()) + " bytes";

    test::FakeCloud cloud(test::FakeCloudOptions{.get_latency = 20ms});
    test::TempDir dir;
    auto channel = std::make_shared<test::RecordingChannel>();
    EventSink events(channel);
    auto threads = std::make_shared<ThreadTracker>();
    DownloadEnvironment environment{events, std::make_shared<BandwidthLimits>(),
                                    Connectivity::create(events),
                                    std::make_shared<TargetRegistry>(), threads};
    std::vector<std::string> bytes;
    std::vector<FileSpec> specs;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const std::string name = "f" + std::to_string(i) + ".bin";
      bytes.push_back(test::pattern_bytes(c.sizes[i], static_cast<unsigned>(i + 1)));
      specs.push_back(
          FileSpec{name, cloud.add_file(name, bytes.back()), bytes.back().size(), {name}, {}});
    }
    // Nothing is answered until as many GETs are out as the job may have.
    cloud.hold_gets_until(reach, 5s);
    auto job = std::make_shared<DownloadJob>(
        JobSettings{"dl-1", dir.str(), c.connections, false,
                    start_download_folder(dir.str()).value()},
        make_http_client(HttpClientConfig::for_downloads()).value(), environment);
    ASSERT_TRUE(job->add_files(specs, false).has_value()) << label;
    ASSERT_TRUE(start_job_threads(job, start_detached_thread).has_value()) << label;
    ASSERT_TRUE(threads->wait_until_idle(60s)) << label;

    const json end = job_end(*channel);
    ASSERT_FALSE(end.is_null()) << label;
    EXPECT_EQ(end["state"], "done") << label;
    EXPECT_EQ(end["filesDone"], c.sizes.size()) << label;
    for (std::size_t i = 0; i < specs.size(); ++i) {
      EXPECT_EQ(test::sha256_file(dir.path() / specs[i].id), test::sha256_hex(bytes[i]))
          << label << ": " << specs[i].id;
    }
    EXPECT_EQ(cloud.max_waiting_gets(), reach) << label;
    // Each connection is kept from one file to the next, but for one that ended mid-answer
    // (a GET cut short by a share, or an exchange that broke): each such end is followed by
    // a GET whose range begins inside a chunk, and at most that many connections are new.
    std::uint64_t cut_short = 0;
    for (const auto& get : cloud.requests("get")) {
      std::uint64_t first = 0;
      if (std::sscanf(get.range.c_str(), "bytes=%" SCNu64 "-", &first) == 1 && first % CHUNK != 0)
        ++cut_short;
    }
    EXPECT_LE(cloud.accepted_connections(), c.connections + cut_short) << label;
  }
}

}  // namespace
}  // namespace qvrn
