// Chaos soak: download jobs through the real agent against a fake cloud in chaos mode
// (GETs of files answered now and then with a fault drawn at random: cut, stalled, reset
// or over-long bodies, wrong ranges and ETags, 5xx, redirect chains, …), while the soak
// pauses and resumes the jobs at random. After every round:
//   - each job ended within JOB_BOUND of its last resume, and its counters match the
//     downloadFile events of its files (one per file);
//   - a file reported "done" holds exactly the served object's bytes;
//   - every other file ended "failed" with a code the protocol documents (the failure
//     table of docs/protocol.md) and a message;
//   - a file none of whose answers was faulty is done;
//   - every byte range asked for lies inside its file and is not empty;
//   - the job's folder holds the done files' targets and nothing else but the partial
//     file and journal of a file that failed in a way that keeps them for a resume.
//
//   chaos_soak [--rounds N] [--seed S] [--fault-percent P]
//   (QVRN_CHAOS_SEED and QVRN_CHAOS_ROUNDS set the same; default: 3 rounds, a fixed seed)
//
// The seed fixes the files, the faults drawn (in the order the requests arrive) and the
// pauses; thread timing still varies from run to run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "download/plan/chunk_plan.hpp"
#include "support/cloud/fake_cloud.hpp"
#include "support/hashing.hpp"
#include "support/protocol_client.hpp"
#include "support/running_agent.hpp"
#include "support/temp_dir.hpp"
#include "support/test_values.hpp"

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct ChaosSoakOptions {
  int rounds = 3;
  std::uint64_t seed = 20261217;
  unsigned fault_percent = 25;
};

constexpr int JOBS_PER_ROUND = 3;
constexpr std::uint64_t DOWNLOAD_RATE = 16 * MiB;  // bytes per second, so pauses land mid-file
constexpr auto PAUSING_WINDOW = 8s;                // pauses and resumes at random this long
constexpr auto JOB_BOUND = 120s;                   // from the last resume to the job's end
// Failures after which the partial file and its journal stay for a later resume.
const std::set<std::string> KEEPS_PARTIAL = {"network", "httpError", "urlExpired", "diskFull"};

// The size of each file of a job: empty, tiny, small, one chunk, the chunk's edge, and
// several chunks; `jitter` moves each by a few bytes.
std::vector<std::uint64_t> job_sizes(std::mt19937_64& random) {
  const auto jitter = [&](std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n)(random);
  };
  return {0,
          1 + jitter(2),
          4 * KiB + jitter(300 * KiB),
          4 * KiB + jitter(300 * KiB),
          MiB + jitter(6 * MiB),
          MIN_CHUNK_BYTES - 1 + jitter(2),
          MIN_CHUNK_BYTES + 1 + jitter(MIN_CHUNK_BYTES),
          2 * MIN_CHUNK_BYTES + jitter(MIN_CHUNK_BYTES)};
}

// The failure codes of a file that docs/protocol.md lists.
std::set<std::string> documented_failure_codes() {
  std::ifstream in(QVRN_PROTOCOL_DOC);
  std::set<std::string> codes;
  bool in_table = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Failure codes of a file")) {
      in_table = true;
    } else if (in_table && line.starts_with("| \"")) {
      const auto end = line.find('"', 3);
      if (end != std::string::npos) codes.insert(line.substr(3, end - 3));
    } else if (in_table && !codes.empty() && !line.starts_with("|")) {
      break;
    }
  }
  return codes;
}

struct SoakFile {
  std::string id;
  std::string path;  // relative to the job's folder
  std::uint64_t size = 0;
  std::string sha;
  std::optional<json> outcome;  // its downloadFile event
  int events = 0;
};

struct SoakJob {
  std::string id;
  fs::path folder;
  std::vector<SoakFile> files;
  bool paused = false;  // as last asked
  std::optional<json> end;
  bool cancelled_when_hung = false;
  bool abandoned = false;  // hung, and did not end when cancelled either
  Clock::time_point last_resume;
};

class ChaosSoak {
 public:
  explicit ChaosSoak(const ChaosSoakOptions& options)
      : options_(options), random_(options.seed), codes_(documented_failure_codes()) {
    FakeCloudOptions cloud_options;
    cloud_options.data_dir = cloud_dir_.path();
    cloud_ = std::make_unique<FakeCloud>(cloud_options);
  }

  void run() {
    std::printf(
        "chaos soak: seed %llu, %d rounds, %u%% of GETs faulty (replay: --seed %llu "
        "--rounds %d --fault-percent %u)\n",
        static_cast<unsigned long long>(options_.seed), options_.rounds, options_.fault_percent,
        static_cast<unsigned long long>(options_.seed), options_.rounds, options_.fault_percent);
    ASSERT_GT(codes_.size(), 10u) << "no failure table found in " << QVRN_PROTOCOL_DOC;
    client_ = agent_.greeted_client();
    request_ok("setBandwidthLimit", {{"downloadBytesPerSec", DOWNLOAD_RATE}});
    cloud_->start_chaos({.seed = options_.seed, .fault_percent = options_.fault_percent});
    const auto began = Clock::now();
    for (int round = 1; round <= options_.rounds && !::testing::Test::HasFailure(); ++round) {
      run_round(round);
      if (::testing::Test::HasFailure()) {
        std::printf("chaos soak: failed in round %d (seed %llu)\n", round,
                    static_cast<unsigned long long>(options_.seed));
      }
    }
    for (const auto& entry : fs::directory_iterator(targets_.path())) {
      EXPECT_TRUE(entry.path().filename().string().starts_with("round-"))
          << entry.path() << " was written";
    }
    report(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began));
  }

 private:
  json request_ok(const std::string& method, json params) {
    const json reply = client_->request(method, std::move(params));
    EXPECT_TRUE(reply.value("ok", false)) << method << ": " << reply.dump();
    return reply.value("result", json());
  }

  std::uint64_t below(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random_);
  }

  void run_round(int round) {
    const fs::path round_folder = targets_.path() / ("round-" + std::to_string(round));
    std::vector<SoakJob> jobs;
    for (int j = 0; j < JOBS_PER_ROUND; ++j) jobs.push_back(start_job(round, j, round_folder));
    pause_and_resume_at_random(jobs);
    for (SoakJob& job : jobs) {
      if (job.end) continue;
      const json reply = client_->request("downloadResume", {{"jobId", job.id}});
      if (reply.value("ok", false)) job.last_resume = Clock::now();
      job.paused = false;
    }
    while (std::any_of(jobs.begin(), jobs.end(),
                       [](const SoakJob& j) { return !j.end && !j.abandoned; })) {
      take_events(jobs, 500ms);
      for (SoakJob& job : jobs) {
        if (!job.end && !job.abandoned && Clock::now() - job.last_resume > JOB_BOUND) hung(job);
      }
    }
    for (const SoakJob& job : jobs) check(job);
    for (const auto& entry : fs::directory_iterator(round_folder)) {
      const bool a_job_folder = std::any_of(
          jobs.begin(), jobs.end(), [&](const SoakJob& j) { return entry.path() == j.folder; });
      EXPECT_TRUE(a_job_folder) << "round " << round << ": " << entry.path() << " was written";
    }
  }

  SoakJob start_job(int round, int index, const fs::path& round_folder) {
    SoakJob job;
    job.folder = round_folder / ("job-" + std::to_string(index));
    json files = json::array();
    int n = 0;
    for (std::uint64_t size : job_sizes(random_)) {
      SoakFile file;
      file.id =
          "r" + std::to_string(round) + "-j" + std::to_string(index) + "-f" + std::to_string(n++);
      file.path = (n % 2 == 0 ? "sub/" : "") + file.id + ".bin";
      file.size = size;
      const std::string bytes = pattern_bytes(size, static_cast<unsigned>(random_()));
      file.sha = sha256_hex(bytes);
      files.push_back({{"id", file.id},
                       {"url", cloud_->add_file(file.id, bytes)},
                       {"size", size},
                       {"relativePath", file.path}});
      job.files.push_back(std::move(file));
    }
    const std::uint64_t connections = 1 + below(6);
    const json started = request_ok(
        "downloadStart",
        {{"targetDir", job.folder.string()}, {"files", files}, {"connections", connections}});
    job.id = started.value("jobId", "");
    job.last_resume = Clock::now();
    return job;
  }

  // Now and then a job is paused, or resumed (while it pauses, too: it then goes on).
  void pause_and_resume_at_random(std::vector<SoakJob>& jobs) {
    const auto until = Clock::now() + PAUSING_WINDOW;
    while (Clock::now() < until) {
      take_events(jobs, std::chrono::milliseconds(100 + below(500)));
      SoakJob& job = jobs[below(jobs.size())];
      if (job.end) continue;
      const char* method = job.paused ? "downloadResume" : "downloadPause";
      const json reply = client_->request(method, {{"jobId", job.id}});
      if (!reply.value("ok", false)) {
        // Only a job that ended meanwhile may refuse.
        EXPECT_EQ(reply["error"]["code"], "jobEnded") << method << ": " << reply.dump();
        continue;
      }
      job.paused = !job.paused;
      ++actions_;
      if (!job.paused) job.last_resume = Clock::now();
    }
  }

  void take_events(std::vector<SoakJob>& jobs, std::chrono::milliseconds patience) {
    const auto until = Clock::now() + patience;
    while (Clock::now() < until) {
      auto event = client_->next_any_event(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max<Clock::duration>(until - Clock::now(), 1ms)));
      if (!event) continue;
      const json& data = (*event)["data"];
      auto job = std::find_if(jobs.begin(), jobs.end(), [&](const SoakJob& j) {
        return data.is_object() && data.value("jobId", "") == j.id;
      });
      if (job == jobs.end()) continue;
      if ((*event)["event"] == "downloadJob") {
        EXPECT_FALSE(job->end) << job->id << " ended twice";
        job->end = data;
      } else if ((*event)["event"] == "downloadFile") {
        for (SoakFile& file : job->files) {
          if (file.id != data.value("id", "")) continue;
          ++file.events;
          file.outcome = data;
        }
      }
    }
  }

  void hung(SoakJob& job) {
    if (job.cancelled_when_hung) {
      ADD_FAILURE() << job.id << " did not end when cancelled either";
      job.abandoned = true;
      return;
    }
    job.cancelled_when_hung = true;
    std::string waiting;
    for (const SoakFile& file : job.files) {
      if (!file.outcome) waiting += " " + file.id + " (" + std::to_string(file.size) + " bytes)";
    }
    ADD_FAILURE() << job.id << " did not end within " << JOB_BOUND.count()
                  << " s of its last resume; status "
                  << client_->request("downloadStatus", {{"jobId", job.id}}).dump()
                  << "; files without an outcome:" << waiting;
    client_->request("downloadCancel", {{"jobId", job.id}});
    job.last_resume = Clock::now();  // the cancel gets its own bound
  }

  // The faults the cloud played on a file's GETs.
  static std::string faults_met(const std::vector<RequestRecord>& gets, const std::string& id) {
    std::string out;
    for (const RequestRecord& r : gets) {
      if (r.file == id && !r.fault.empty()) out += " " + r.fault + "@" + r.range;
    }
    return out.empty() ? " none" : out;
  }

  // The Range headers of a file's GETs that name no byte of it, or bytes past its end.
  static std::string ranges_outside(const std::vector<RequestRecord>& gets, const SoakFile& file) {
    std::string out;
    for (const RequestRecord& r : gets) {
      if (r.file != file.id || r.range.empty()) continue;
      unsigned long long first = 0, last = 0;
      char more = 0;
      const int read = std::sscanf(r.range.c_str(), "bytes=%llu-%llu%c", &first, &last, &more);
      if (read != 2 || first > last || last >= file.size) out += " " + r.range;
    }
    return out;
  }

  void check(const SoakJob& job) {
    if (!job.end) return;  // reported as hung
    std::set<fs::path> allowed;
    std::uint64_t done = 0, failed = 0, done_bytes = 0;
    const std::vector<RequestRecord> gets = cloud_->requests("get");
    for (const SoakFile& file : job.files) {
      const std::string faults = faults_met(gets, file.id);
      const std::string where = job.id + " " + file.id + " (" + std::to_string(file.size) +
                                " bytes; faults met:" + faults + ")";
      EXPECT_EQ(file.events, 1) << where << ": downloadFile events";
      EXPECT_EQ(ranges_outside(gets, file), "") << where << ": asked for bytes it does not have";
      if (!file.outcome) continue;
      const json& outcome = *file.outcome;
      const std::string state = outcome.value("state", "");
      const fs::path target = job.folder / outcome.value("path", "");
      if (state == "done") {
        ++done;
        done_bytes += file.size;
        ++by_code_["done"];
        allowed.insert(target);
        EXPECT_EQ(outcome.value("path", ""), file.path) << where;
        EXPECT_EQ(sha256_file(target), file.sha) << where << ": the bytes differ";
        EXPECT_LE(outcome.value("resumedBytes", std::uint64_t{0}), file.size) << where;
        continue;
      }
      ++failed;
      EXPECT_EQ(state, "failed") << where << ": " << outcome.dump();
      const std::string code = outcome.value("error", json::object()).value("code", "");
      const std::string message = outcome.value("error", json::object()).value("message", "");
      ++by_code_[code];
      failures_.push_back(where + ": " + code + ": " + message);
      EXPECT_TRUE(codes_.contains(code)) << where << ": undocumented code " << outcome.dump();
      EXPECT_FALSE(message.empty()) << where;
      EXPECT_NE(faults, " none") << where << ": failed with no fault met: " << code << ": "
                                 << message;
      if (KEEPS_PARTIAL.contains(code)) {
        allowed.insert(target.string() + ".qvpart");
        allowed.insert(target.string() + ".qvpart.json");
      }
    }
    const json& end = *job.end;
    EXPECT_EQ(end.value("filesTotal", 0u), job.files.size()) << end.dump();
    EXPECT_EQ(end.value("filesDone", 0u), done) << end.dump();
    EXPECT_EQ(end.value("filesFailed", 0u), failed) << end.dump();
    EXPECT_EQ(end.value("filesCancelled", 0u) + end.value("filesSkipped", 0u), 0u) << end.dump();
    EXPECT_EQ(end.value("bytesDone", std::uint64_t{0}), done_bytes) << end.dump();
    EXPECT_EQ(end.value("state", ""), failed == 0 ? "done" : "failed") << end.dump();
    for (const auto& entry : fs::recursive_directory_iterator(job.folder)) {
      if (entry.is_directory()) continue;
      EXPECT_TRUE(allowed.contains(entry.path())) << job.id << ": left behind " << entry.path();
    }
  }

  void report(std::chrono::seconds took) {
    std::string outcomes, played;
    for (const auto& [code, n] : by_code_) outcomes += " " + code + " " + std::to_string(n);
    for (const auto& [name, n] : cloud_->chaos_played()) {
      played += " " + name + " " + std::to_string(n);
    }
    std::printf("chaos soak: %lld s, %d pauses and resumes; files:%s\n  faults played:%s\n",
                static_cast<long long>(took.count()), actions_, outcomes.c_str(), played.c_str());
    for (const std::string& failure : failures_) std::printf("  failed %s\n", failure.c_str());
  }

  ChaosSoakOptions options_;
  std::mt19937_64 random_;
  std::set<std::string> codes_;
  TempDir cloud_dir_;
  TempDir targets_;
  std::unique_ptr<FakeCloud> cloud_;
  RunningAgent agent_;
  std::unique_ptr<ProtocolClient> client_;
  int actions_ = 0;
  std::map<std::string, int> by_code_;
  std::vector<std::string> failures_;
};

ChaosSoakOptions g_chaos_options;

TEST(ChaosSoak, DownloadsSurviveAFaultyServerAndRandomPauses) {
  ChaosSoak soak(g_chaos_options);
  soak.run();
}

}  // namespace
}  // namespace qvrn::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  auto& options = qvrn::test::g_chaos_options;
  if (const char* seed = std::getenv("QVRN_CHAOS_SEED"))
    options.seed = std::strtoull(seed, nullptr, 10);
  if (const char* rounds = std::getenv("QVRN_CHAOS_ROUNDS")) options.rounds = std::atoi(rounds);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      options.rounds = std::atoi(argv[++i]);
    } else if (arg == "--seed" && i + 1 < argc) {
      options.seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--fault-percent" && i + 1 < argc) {
      options.fault_percent = static_cast<unsigned>(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr,
                   "usage: chaos_soak [--rounds N] [--seed S] [--fault-percent P] [gtest flags]\n");
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
