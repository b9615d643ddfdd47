// Resident memory of the real qvrn-agent binary: idle after start, and its peak (VmHWM)
// while 4 download jobs of 16 connections and 4 uploads of 16 parts at concurrency 16 run
// at once against the in-process fake cloud. Limits of 100 MB/s per direction keep every
// transfer in flight together for a few seconds.
//
// usage: build/bench/agent_memory_bench
#include "leave_nothing.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/agent_process.hpp"
#include "support/cloud/fake_cloud.hpp"
#include "support/hashing.hpp"
#include "support/protocol_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_values.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

using qvrn::test::MiB;
using qvrn::test::PART;
using qvrn::test::PROJECT;
// Both counts multiply WIDTH: 4 jobs of 16 connections and 4 uploads of 16 parts make up to 64
// transfers in each direction.
constexpr int JOBS = 4;
constexpr int UPLOADS = 4;
constexpr int WIDTH = 16;  // connections per job, concurrency per upload

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "agent_memory_bench: %s\n", what.c_str());
  std::exit(1);
}

// A field of /proc/{pid}/status in KiB.
std::uint64_t status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  // Reads the first word of a line as the key and skips the rest of that line, so a value is never
  // taken for a key.
  while (status >> key) {
    // Keys in the status file end in a colon, so the caller passes the bare name, such as "VmRSS".
    if (key == field + ":") {
      std::uint64_t kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 16, '\n');
  }
  // Reached when the file cannot be read, as after the process has ended, or has no such field.
  return 0;
}

// Ends the bench on any reply that is not ok, so callers can use the result without a check.
json ok(qvrn::test::ProtocolClient& client, const std::string& method, json params) {
  json reply = client.request(method, std::move(params));
  if (!reply.value("ok", false)) fail(method + ": " + reply.dump());
  return reply["result"];
}

}  // namespace

static int bench_main() {
  qvrn::test::FakeCloudOptions options;
  options.md5_etags = false;
  qvrn::test::FakeCloud cloud(options);
  qvrn::test::TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  qvrn::test::AgentProcess agent(qvrn::test::AgentLaunch{
      {"--data-dir", (dir.path() / "data").string()}, {{"HOME", home.string()}}, {}});
  agent.wait_ready();
  qvrn::test::ProtocolClient client(agent.socket_path());
  client.hello();
  std::this_thread::sleep_for(1s);
  const std::uint64_t idle_rss = status_kib(agent.pid(), "VmRSS");
  const std::uint64_t idle_hwm = status_kib(agent.pid(), "VmHWM");

  ok(client, "setSession", qvrn::test::session_for(cloud));
  // Set before the first transfer starts. The downloads come to 4 x 128 MiB, about 537 million
  // bytes, so at this limit they last at least about 5 seconds.
  ok(client, "setBandwidthLimit",
     {{"downloadBytesPerSec", 100000000}, {"uploadBytesPerSec", 100000000}});

  // Each job fetches one file of WIDTH chunks, so all its connections are busy at once.
  const std::string bytes = qvrn::test::pattern_bytes(WIDTH * 8 * MiB, 3);
  std::set<std::string> jobs;
  for (int j = 0; j < JOBS; ++j) {
    const std::string name = "down-" + std::to_string(j) + ".bin";
    const fs::path target = dir.path() / ("target-" + std::to_string(j));
    // json::array makes a list with one element; the braces inside it, being name and value pairs,
    // become that element as an object.
    json files = json::array({{{"id", "down-" + std::to_string(j)},
                               {"url", cloud.add_file(name, bytes)},
                               {"size", bytes.size()},
                               {"relativePath", name}}});
    json started = ok(client, "downloadStart",
                      {{"targetDir", target.string()}, {"files", files}, {"connections", WIDTH}});
    jobs.insert(started["jobId"].get<std::string>());
  }
  std::set<std::string> uploads;
  for (int u = 0; u < UPLOADS; ++u) {
    const fs::path source = dir.path() / ("up-" + std::to_string(u) + ".bin");
    std::ofstream(source, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(WIDTH * PART));
    json started = ok(client, "startUpload",
                      {{"path", source.string()},
                       {"projectId", PROJECT},
                       {"partBytes", PART},
                       {"concurrency", WIDTH}});
    uploads.insert(started["uploadId"].get<std::string>());
  }

  // Taken after the last start request, when the first transfers may already be moving, so the
  // printed seconds leave out the starting.
  const auto began = std::chrono::steady_clock::now();
  while ((!jobs.empty() || !uploads.empty()) && std::chrono::steady_clock::now() - began < 120s) {
    // Downloads and uploads end in any order, so one loop takes events of both kinds and picks
    // them by name.
    auto event = client.next_any_event(1s);
    if (!event) continue;
    const json& data = (*event)["data"];
    // Any downloadJob event is taken as the end of its job, so a state other than "done" fails the
    // bench. Uploads also report states on the way, which are passed over.
    if ((*event)["event"] == "downloadJob") {
      if (data["state"] != "done") fail("download job ended " + data.dump());
      jobs.erase(data["jobId"].get<std::string>());
    } else if ((*event)["event"] == "uploadState" && data["state"] == "completed") {
      uploads.erase(data["uploadId"].get<std::string>());
    } else if ((*event)["event"] == "uploadState" && data["state"] == "failed") {
      fail("upload failed " + data.dump());
    }
  }
  if (!jobs.empty() || !uploads.empty()) fail("the transfers did not end within 120 s");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // The peak holds since the agent started and cannot fall, so it may be read after the transfers.
  // The resident size below is read a second later to show what the agent gave back.
  const std::uint64_t peak = status_kib(agent.pid(), "VmHWM");
  std::this_thread::sleep_for(1s);
  const std::uint64_t after = status_kib(agent.pid(), "VmRSS");
  std::printf("idle RSS %.1f MiB (peak so far %.1f MiB)\n", idle_rss / 1024.0, idle_hwm / 1024.0);
  std::printf("%d jobs x %d connections + %d uploads x %d parts: peak RSS %.1f MiB over %.1f s\n",
              JOBS, WIDTH, UPLOADS, WIDTH, peak / 1024.0, seconds);
  std::printf("RSS after the load %.1f MiB\n", after / 1024.0);
  return 0;
}

int main() {
  return qvrn::bench::run_leaving_nothing([&] { return bench_main(); });
}
