// Transfers under load: a hundred clients (half of them reading slowly, one never reading),
// four download jobs of 500 files, eight uploads, the bandwidth limits changed every
// second and the network dropped and restored several times. No crash, no stall, every
// reading client gets every event, the agent's memory stays bounded, every file is right.
//
// The short form runs in the suite; QVRN_LOAD_LONG=1 runs rounds of it for three minutes
// with uploads of 16 parts each.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "support/cloud/fake_cloud.hpp"
#include "support/hashing.hpp"
#include "support/process_memory.hpp"
#include "support/running_agent.hpp"
#include "support/temp_dir.hpp"
#include "support/test_values.hpp"

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int LOAD_CLIENTS = 100;  // the control client, the one that never reads, 98 readers
constexpr int JOBS = 4;
constexpr int FILES_PER_JOB = 500;
constexpr int UPLOADS = 8;
// A slow reader reads in pieces of 512 bytes, so that lines come cut across reads, and at
// most 4 KiB a millisecond by the clock: a pass of the reading thread that comes late (a
// busy machine) reads what the time since the last pass allows. On a 15-core machine the
// 2,000 files of a round end fast enough that their events come at more than 512 bytes a
// millisecond, more than a reader of one such piece a millisecond can take.
constexpr std::size_t SLOW_READ_PIECE = 512;
constexpr std::size_t SLOW_READ_BYTES_PER_MS = 4096;

bool long_mode() {
  const char* value = std::getenv("QVRN_LOAD_LONG");
  return value != nullptr && std::string_view(value) == "1";
}

// The event name of a protocol line: its keys are sorted, so it ends "event":"…","v":1}.
std::string_view event_name(std::string_view line) {
  constexpr std::string_view tail = "\",\"v\":1}";
  if (!line.ends_with(tail)) return {};
  line.remove_suffix(tail.size());
  const auto quote = line.rfind('"');
  if (quote == std::string_view::npos || !line.substr(0, quote).ends_with("\"event\":")) return {};
  return line.substr(quote + 1);
}

// A client read by the shared reading thread; counts every event it gets.
struct Reader {
  std::unique_ptr<ProtocolClient> client;
  bool slow = false;
  std::string buffer;
  std::atomic<std::uint64_t> events{0};  // all events; the test thread watches it catch up
  std::map<std::string, std::uint64_t> by_name;
  bool open = true;
  Clock::time_point last_read = Clock::now();

  void read_some() {
    char chunk[65536];
    std::size_t budget = sizeof chunk;
    if (slow) {
      const auto now = Clock::now();
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_read);
      budget =
          std::clamp<std::size_t>(static_cast<std::size_t>(ms.count()) * SLOW_READ_BYTES_PER_MS,
                                  SLOW_READ_PIECE, sizeof chunk);
      last_read = now;
    }
    for (std::size_t taken = 0; taken < budget;) {
      const std::size_t want = slow ? SLOW_READ_PIECE : budget;
      const ssize_t n = ::recv(client->fd(), chunk, want, taken == 0 ? 0 : MSG_DONTWAIT);
      if (n < 0 && taken > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        open = false;
        return;
      }
      take(std::string_view(chunk, static_cast<std::size_t>(n)));
      taken += static_cast<std::size_t>(n);
      if (!slow) break;
    }
  }

  void take(std::string_view bytes) {
    buffer.append(bytes);
    std::size_t start = 0;
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n', start)) {
      const auto name = event_name(std::string_view(buffer).substr(start, nl - start));
      if (!name.empty()) {
        ++events;
        ++by_name[std::string(name)];
      }
      start = nl + 1;
    }
    buffer.erase(0, start);
  }
};

struct Source {
  std::string name;
  std::string sha;
};

class TransferLoad : public ::testing::Test {
 protected:
  TransferLoad() : cloud_(cloud_options()), random_(15) {}

  FakeCloudOptions cloud_options() {
    FakeCloudOptions options;
    options.md5_etags = false;  // the stand-in spends no CPU on digests
    options.data_dir = root_.path() / "cloud";
    return options;
  }

  // One round: every job and upload started, then driven to its end while the limits
  // change every second and the network drops now and then.
  void run_round(int round, ProtocolClient& control, std::uint64_t parts) {
    // Everything the round sends is made before the first request: once a job runs, its
    // events come at the rate of a fast machine, and a control connection left unread
    // while the test hashes sources would lose them as any client that stops reading does.
    // Downloads: four jobs of 500 small files each.
    std::map<std::string, std::string> expected;  // target path -> sha
    std::vector<json> job_files;
    for (int j = 0; j < JOBS; ++j) {
      json files = json::array();
      for (int i = 0; i < FILES_PER_JOB; ++i) {
        const std::string id =
            "r" + std::to_string(round) + "j" + std::to_string(j) + "f" + std::to_string(i);
        const std::string bytes = pattern_bytes(1 * KiB + random_() % (48 * KiB), random_());
        files.push_back({{"id", id},
                         {"url", cloud_.add_file(id, bytes)},
                         {"size", bytes.size()},
                         {"relativePath", "f" + std::to_string(i) + ".bin"}});
        expected[(job_dir(round, j) / ("f" + std::to_string(i) + ".bin")).string()] =
            sha256_hex(bytes);
      }
      job_files.push_back(std::move(files));
    }
    // Uploads: eight of the same file, side by side.
    const std::string source_bytes = pattern_bytes(parts * PART - 4321, random_());
    const fs::path source = root_.path() / ("source-" + std::to_string(round) + ".bin");
    std::ofstream(source, std::ios::binary)
        .write(source_bytes.data(), static_cast<std::streamsize>(source_bytes.size()));
    const std::string source_sha = sha256_hex(source_bytes);

    std::set<std::string> jobs_open;
    for (int j = 0; j < JOBS; ++j) {
      json reply = control.request("downloadStart", {{"targetDir", job_dir(round, j).string()},
                                                     {"connections", 4},
                                                     {"files", std::move(job_files[j])}});
      ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
      jobs_open.insert(reply["result"]["jobId"].get<std::string>());
    }
    std::set<std::string> uploads;
    for (int u = 0; u < UPLOADS; ++u) {
      json reply = control.request("startUpload", {{"path", source.string()},
                                                   {"projectId", PROJECT},
                                                   {"partBytes", PART},
                                                   {"concurrency", 4}});
      ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
      uploads.insert(reply["result"]["uploadId"].get<std::string>());
    }

    std::set<std::string> uploads_open = uploads;
    std::set<std::string> to_resume;
    const auto started = Clock::now();
    // Short enough that a stall is reported here, by what stalled, before ctest's time-out.
    const auto deadline = started + (long_mode() ? 600s : 75s);
    auto next_change = started + 1s;
    int ticks = 0;
    bool online = true;
    bool dropped = false;
    Clock::time_point back_online;
    auto drop_network = [&] {
      cloud_.go_offline();
      online = false;
      dropped = true;
      back_online = Clock::now() + 2s;
      ++drops_;
    };
    while ((!jobs_open.empty() || !uploads_open.empty()) && Clock::now() < deadline) {
      while (auto event = control.next_any_event(20ms)) {
        ++control_events_;
        const std::string name = (*event)["event"];
        const json& data = (*event)["data"];
        // The first drop comes with the first file done, while the other 1,999 and every
        // upload are certainly still under way, however fast the machine.
        if (name == "downloadFile" && !dropped) drop_network();
        if (name == "downloadJob") {
          EXPECT_EQ(data["state"], "done") << event->dump();
          EXPECT_EQ(data["filesDone"], FILES_PER_JOB) << event->dump();
          jobs_open.erase(data["jobId"].get<std::string>());
        } else if (name == "downloadFile" && data["state"] != "done") {
          ADD_FAILURE() << event->dump();
        } else if (name == "networkState" && data["online"] == false) {
          ++parked_;
        } else if (name == "uploadState" && data["state"] == "completed") {
          uploads_open.erase(data["uploadId"].get<std::string>());
        } else if (name == "uploadState" && data["state"] == "failed") {
          // A service call cut by the network ends the run; the client resumes it.
          EXPECT_EQ(data["error"]["code"], "network") << event->dump();
          to_resume.insert(data["uploadId"].get<std::string>());
        }
      }
      if (!online && Clock::now() >= back_online) {
        cloud_.go_online();
        online = true;
      }
      if (Clock::now() < next_change) continue;
      next_change += 1s;
      ++ticks;
      sample_memory();
      // New limits every second; the network drops again for two seconds out of every seven.
      const std::uint64_t down = (2 + random_() % 7) * MiB;
      const std::uint64_t up = (8 + random_() % 25) * MiB;
      json limits = control.request("setBandwidthLimit",
                                    {{"downloadBytesPerSec", down}, {"uploadBytesPerSec", up}});
      ASSERT_TRUE(limits.value("ok", false)) << "the agent stalled: " << limits.dump();
      if (ticks % 7 == 3 && online) drop_network();
      if (online) {
        for (const auto& id : to_resume) {
          json reply = control.request("resumeUpload", {{"uploadId", id}});
          EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
        }
        to_resume.clear();
      }
    }
    if (!online) cloud_.go_online();
    ASSERT_TRUE(jobs_open.empty()) << jobs_open.size() << " download jobs stalled";
    ASSERT_TRUE(uploads_open.empty()) << uploads_open.size() << " uploads stalled";
    seconds_ += std::chrono::duration<double>(Clock::now() - started).count();

    for (const auto& [path, sha] : expected) EXPECT_EQ(sha256_file(path), sha) << path;
    int completed = 0;
    for (const auto& record : cloud_.uploads()) {
      if (!record.completed || verified_.contains(record.id)) continue;
      EXPECT_EQ(sha256_file(record.assembled), source_sha) << record.id;
      verified_.insert(record.id);
      fs::remove_all(root_.path() / "cloud" / "uploads" / record.id);
      ++completed;
    }
    EXPECT_EQ(completed, UPLOADS);
    files_ += expected.size();
    bytes_uploaded_ += UPLOADS * source_bytes.size();
    fs::remove(source);
    fs::remove_all(root_.path() / "target");
  }

  fs::path job_dir(int round, int job) const {
    return root_.path() / "target" / ("r" + std::to_string(round)) / ("job" + std::to_string(job));
  }

  void sample_memory() {
    if (auto kib = resident_kib(agent_pid_)) peak_kib_ = std::max(peak_kib_, *kib);
  }

  TempDir root_;
  FakeCloud cloud_;
  std::mt19937_64 random_;
  pid_t agent_pid_ = 0;
  std::uint64_t peak_kib_ = 0;
  std::uint64_t control_events_ = 0;
  std::set<std::string> verified_;
  int drops_ = 0;
  int parked_ = 0;  // networkState offline events
  double seconds_ = 0;
  std::uint64_t files_ = 0;
  std::uint64_t bytes_uploaded_ = 0;
};

TEST_F(TransferLoad, HundredClientsFourJobsEightUploadsChangingLimitsAndNetworkDrops) {
  RunningAgent agent({"--data-dir", (root_.path() / "data").string()});
  agent_pid_ = agent.process().pid();
  auto control = agent.greeted_client();
  // Connected first, so that it sees every event from the start, and never read.
  auto never_reads = agent.greeted_client();
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 2; i < LOAD_CLIENTS; ++i) {
    auto reader = std::make_unique<Reader>();
    reader->client = agent.greeted_client();
    reader->slow = i % 2 == 0;
    readers.push_back(std::move(reader));
  }
  std::atomic<bool> done{false};
  std::jthread reading([&] {
    std::vector<pollfd> watch;
    for (const auto& r : readers) watch.push_back(pollfd{r->client->fd(), POLLIN, 0});
    while (!done.load()) {
      if (::poll(watch.data(), watch.size(), 10) > 0) {
        for (std::size_t i = 0; i < watch.size(); ++i) {
          if ((watch[i].revents & (POLLIN | POLLHUP)) != 0 && readers[i]->open) {
            readers[i]->read_some();
          }
          if (!readers[i]->open) watch[i].fd = -1;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  json session = control->request("setSession", session_for(cloud_));
  ASSERT_TRUE(session.value("ok", false)) << session.dump();
  sample_memory();
  const std::uint64_t start_kib = peak_kib_;

  const auto until = Clock::now() + 180s;
  int round = 0;
  do {
    run_round(round++, *control, long_mode() ? 16 : 3);
    if (HasFatalFailure()) break;
  } while (long_mode() && Clock::now() < until);

  // An event every client gets after everything else marks the end of what to count.
  json marker = control->request("setSession", session_for(cloud_, "refresh-marker"));
  ASSERT_TRUE(marker.value("ok", false));
  while (control->next_any_event(200ms)) ++control_events_;
  const auto deadline = Clock::now() + 30s;
  for (const auto& r : readers) {
    while (r->events < control_events_ && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  }
  done = true;
  reading.join();
  for (std::size_t i = 0; i < readers.size(); ++i) {
    EXPECT_TRUE(readers[i]->open) << "reader " << i;
    EXPECT_EQ(readers[i]->events.load(), control_events_)
        << "reader " << i << (readers[i]->slow ? " (slow)" : " (fast)") << " lost events";
    EXPECT_EQ(readers[i]->by_name["downloadFile"], files_) << "reader " << i;
  }
  EXPECT_GE(parked_, 1) << "no drop of the network was noticed";
  auto late = agent.greeted_client();
  EXPECT_EQ(late->request("status")["result"]["connections"], LOAD_CLIENTS + 1);

  std::printf(
      "transfer load: %d round(s) in %.1f s; %d clients (%zu slow); %llu files downloaded in %d "
      "jobs, %llu bytes uploaded in %d uploads; limits changed every second; network dropped "
      "%d times (%d noticed); %llu events to each reading client, none lost; agent RSS %llu KiB at "
      "start, "
      "peak %llu KiB\n",
      round, seconds_, LOAD_CLIENTS, readers.size() / 2, static_cast<unsigned long long>(files_),
      round * JOBS, static_cast<unsigned long long>(bytes_uploaded_), round * UPLOADS, drops_,
      parked_, static_cast<unsigned long long>(control_events_),
      static_cast<unsigned long long>(start_kib), static_cast<unsigned long long>(peak_kib_));
#if !defined(__SANITIZE_ADDRESS__)
  // (AddressSanitizer's allocator holds freed memory back, so its size says little there.)
  EXPECT_LT(peak_kib_, start_kib + 256 * 1024) << "KiB";
#endif
}

}  // namespace
}  // namespace qvrn::test
