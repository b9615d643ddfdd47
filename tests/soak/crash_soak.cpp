// Crash soak: uploads and downloads through the real agent against the fake cloud; the
// agent is killed with SIGKILL at a random moment, a new agent resumes everything, and
// so on, cycle after cycle. After every kill:
//   - every finished download and every completed upload is byte for byte its source;
//   - every journal loads with the agent's own loaders, every chunk a download journal
//     names holds the source's bytes, every part an upload journal names is stored under
//     that ETag (the MD5 of the source's bytes);
//   - a partial file is either resumable from its journal or started afresh;
//   - what a kill lost was at most what was in flight (connections x chunk for the
//     download job, plus the written files awaiting their group's commit, at most
//     COMMIT_GROUP_BYTES; concurrency x part for each upload), measured from the fake
//     cloud's request log, and nothing but lost bytes is ever asked for or sent again.
//
//   crash_soak [--cycles N] [--seed S]     (default: 20 cycles, a fixed seed)
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "download/job/commit_queue.hpp"
#include "download/journal/download_journal.hpp"
#include "download/plan/chunk_plan.hpp"
#include "soak/byte_ledger.hpp"
#include "support/agent_process.hpp"
#include "support/cloud/fake_cloud.hpp"
#include "support/hashing.hpp"
#include "support/protocol_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_values.hpp"
#include "upload/journal/upload_journal.hpp"

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// JWT-shaped: {"exp":1900000000,"sub":"user-7"}.

constexpr std::uint64_t CONNECTIONS = 4;
constexpr std::uint64_t DOWNLOAD_RATE = 48 * MiB;  // bytes per second while killing
constexpr std::uint64_t UPLOAD_RATE = 48 * MiB;
constexpr auto LONGEST_RUN = 1600ms;  // a cycle's agent lives up to this long after its requests

struct SoakOptions {
  int cycles = 20;
  std::uint64_t seed = 20261216;
};
SoakOptions g_options;

struct DownloadSpec {
  std::uint64_t size;
};
const DownloadSpec DOWNLOADS[] = {{20 * MiB + 123}, {17 * MiB}, {9 * MiB + 1}, {3 * MiB}};

struct UploadSpec {
  std::uint64_t size;
  std::uint64_t concurrency;
};
const UploadSpec UPLOADS[] = {{4 * PART - 1000, 3}, {3 * PART - 7, 2}, {PART + 4096, 1}};

// One file of the download job and its account.
struct DownloadFile {
  std::string id;    // also the name served by the cloud
  std::string name;  // the relative path
  std::string bytes;
  std::string sha;
  Intervals asked;  // every byte asked for in an earlier cycle
  Intervals lost;   // asked for, then lost by a kill, not asked for again yet
};

// One upload (by source path) and its account, in part numbers.
struct UploadFile {
  fs::path path;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t concurrency = 1;
  std::string sha;
  std::map<std::uint32_t, std::string> part_etags;  // the MD5 ETag of every part
  Intervals sent;                                   // parts PUT in an earlier cycle
  Intervals lost;                                   // PUT, then lost by a kill
  std::string history;     // what each cycle sent and kept, for a failure's message
  bool verified = false;   // the cloud holds it complete and identical
  bool completed = false;  // ... and no journal names it any more

  std::uint32_t parts() const { return static_cast<std::uint32_t>((size + PART - 1) / PART); }
  std::uint64_t part_length(std::uint32_t n) const {
    return std::min(PART, size - (std::uint64_t{n} - 1) * PART);
  }
};

struct Figures {
  int cycles = 0;
  int generations_done = 0;
  int instant_kills = 0;
  std::uint64_t worst_download_loss = 0;  // bytes in flight lost at one kill
  std::uint64_t worst_refetch = 0;        // bytes asked again in one cycle
  std::uint64_t total_refetch = 0;
  std::uint64_t probes = 0;
  std::uint64_t worst_upload_loss = 0;  // bytes of parts lost at one kill, one upload
  std::uint64_t worst_resend = 0;       // bytes of parts sent again in one cycle
  std::uint64_t total_resend = 0;
  std::uint64_t bytes_downloaded = 0;  // of finished files
  std::uint64_t bytes_uploaded = 0;
  int stale_journals = 0;
};

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(const std::string& header) {
  unsigned long long a = 0, b = 0;
  if (std::sscanf(header.c_str(), "bytes=%llu-%llu", &a, &b) != 2) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>{a, b};
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class CrashSoak {
 public:
  CrashSoak() : random_(g_options.seed) {
    FakeCloudOptions options;
    options.data_dir = root_.path() / "cloud";
    cloud_ = std::make_unique<FakeCloud>(options);
    fs::create_directories(sources());
    fs::create_directories(target());
  }

  void run() {
    std::printf("crash soak: seed %llu, %d cycles (replay: --seed %llu --cycles %d)\n",
                static_cast<unsigned long long>(g_options.seed), g_options.cycles,
                static_cast<unsigned long long>(g_options.seed), g_options.cycles);
    new_generation();
    for (int cycle = 1; cycle <= g_options.cycles; ++cycle) {
      if (generation_finished()) {
        ++figures_.generations_done;
        new_generation();
      }
      run_cycle(cycle);
      figures_.cycles = cycle;
      if (::testing::Test::HasFailure()) {
        std::printf("crash soak: failed in cycle %d (seed %llu)\n", cycle,
                    static_cast<unsigned long long>(g_options.seed));
        return;
      }
    }
    drain();
    if (!::testing::Test::HasFailure() && generation_finished()) ++figures_.generations_done;
    report();
  }

 private:
  fs::path sources() const { return root_.path() / "sources"; }
  fs::path target() const { return root_.path() / "target"; }
  fs::path data() const { return root_.path() / "data"; }
  fs::path journals() const { return data() / "uploads"; }

  unsigned next_seed() { return static_cast<unsigned>(random_()); }

  void new_generation() {
    ++generation_;
    for (const auto& file : downloads_) {
      // A kill between the rename into place and the journal's removal leaves the journal
      // (and the file its saves took turns with) beside the finished file; the file is
      // skipped from then on, the journal stays.
      const fs::path journal = journal_path(target() / file.name);
      if (fs::exists(journal)) ++figures_.stale_journals;
      figures_.bytes_downloaded += file.bytes.size();
      std::error_code ignored;
      fs::remove(target() / file.name, ignored);
      fs::remove(journal, ignored);
      fs::remove(journal.string() + ".tmp", ignored);
      fs::remove(root_.path() / "cloud" / "files" / file.id, ignored);
    }
    downloads_.clear();
    int i = 0;
    for (const DownloadSpec& spec : DOWNLOADS) {
      DownloadFile file;
      file.id = "g" + std::to_string(generation_) + "-d" + std::to_string(i++);
      file.name = file.id + ".bin";
      file.bytes = pattern_bytes(spec.size, next_seed());
      file.sha = sha256_hex(file.bytes);
      cloud_->add_file(file.id, file.bytes);
      downloads_.push_back(std::move(file));
    }
    // Earlier uploads stay while a journal still names them.
    std::erase_if(uploads_, [](const UploadFile& u) {
      if (!u.completed) return false;
      std::error_code ignored;
      fs::remove(u.path, ignored);
      return true;
    });
    i = 0;
    for (const UploadSpec& spec : UPLOADS) {
      UploadFile file;
      file.name = "g" + std::to_string(generation_) + "-u" + std::to_string(i++) + ".bin";
      file.path = sources() / file.name;
      file.size = spec.size;
      file.concurrency = spec.concurrency;
      const std::string bytes = pattern_bytes(spec.size, next_seed());
      std::ofstream(file.path, std::ios::binary)
          .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      file.sha = sha256_hex(bytes);
      for (std::uint32_t n = 1; n <= file.parts(); ++n) {
        file.part_etags[n] =
            "\"" + md5_hex(std::string_view(bytes).substr((n - 1) * PART, file.part_length(n))) +
            "\"";
      }
      uploads_.push_back(std::move(file));
    }
  }

  bool generation_finished() const {
    for (const auto& file : downloads_) {
      if (!fs::exists(target() / file.name)) return false;
    }
    return std::all_of(uploads_.begin(), uploads_.end(),
                       [](const UploadFile& u) { return u.completed; });
  }

  UploadFile* upload_by_path(const std::string& path) {
    for (auto& u : uploads_) {
      if (u.path == path) return &u;
    }
    return nullptr;
  }
  UploadFile* upload_by_name(const std::string& name) {
    for (auto& u : uploads_) {
      if (u.name == name) return &u;
    }
    return nullptr;
  }

  // The journals on disk, id -> header; a journal that does not load fails the soak.
  std::map<std::string, UploadJournal> load_journals() {
    std::map<std::string, UploadJournal> out;
    for (const std::string& id : list_upload_journals(journals())) {
      auto loaded = load_upload_journal(journals(), id);
      if (!loaded) {
        ADD_FAILURE() << "upload journal " << id << " does not load: " << loaded.error().message;
        continue;
      }
      if (*loaded) out.emplace(id, std::move(**loaded));
    }
    return out;
  }

  // The request lines of one cycle: hello, session, limits, then every upload resumed or
  // started and the download job.
  std::vector<std::string> cycle_requests(bool limited) {
    std::vector<json> requests;
    requests.push_back(
        {{"method", "hello"}, {"params", {{"client", "soak"}, {"clientVersion", "1"}}}});
    requests.push_back({{"method", "setSession"}, {"params", session_for(*cloud_)}});
    if (limited) {
      requests.push_back(
          {{"method", "setBandwidthLimit"},
           {"params",
            {{"downloadBytesPerSec", DOWNLOAD_RATE}, {"uploadBytesPerSec", UPLOAD_RATE}}}});
    }
    std::set<std::string> journalled;
    for (const auto& [id, journal] : load_journals()) {
      journalled.insert(journal.header.path);
      requests.push_back({{"method", "resumeUpload"}, {"params", {{"uploadId", id}}}});
    }
    for (const auto& u : uploads_) {
      if (u.completed || journalled.contains(u.path.string())) continue;
      requests.push_back({{"method", "startUpload"},
                          {"params",
                           {{"path", u.path.string()},
                            {"projectId", PROJECT},
                            {"partBytes", PART},
                            {"concurrency", u.concurrency}}}});
    }
    json files = json::array();
    for (const auto& file : downloads_) {
      files.push_back({{"id", file.id},
                       {"url", cloud_->file_url(file.id)},
                       {"size", file.bytes.size()},
                       {"relativePath", file.name}});
    }
    requests.push_back(
        {{"method", "downloadStart"},
         {"params",
          {{"targetDir", target().string()}, {"connections", CONNECTIONS}, {"files", files}}}});
    std::vector<std::string> lines;
    int id = 1;
    for (auto& r : requests) {
      r["v"] = 1;
      r["id"] = id++;
      lines.push_back(r.dump() + "\n");
    }
    return lines;
  }

  std::unique_ptr<AgentProcess> launch() {
    auto agent = std::make_unique<AgentProcess>(AgentLaunch{
        {"--data-dir", data().string()}, {{"HOME", (root_.path() / "home").string()}}, {}});
    agent->wait_ready();
    return agent;
  }

  void run_cycle(int cycle) {
    const std::size_t log_mark = cloud_->requests().size();
    auto agent = launch();
    if (agent->socket_path().empty()) return;
    ProtocolClient client(agent->socket_path());
    const auto lines = cycle_requests(true);
    const bool instant = random_() % 5 == 0;
    auto delay = std::chrono::milliseconds(random_() % (LONGEST_RUN.count() + 1));
    if (instant) {
      // Killed while the requests are being handled: journals half-written, uploads
      // initiated but not recorded, files just created.
      std::string all;
      for (const auto& line : lines) all += line;
      client.send_raw(all);
      ++figures_.instant_kills;
      delay = std::chrono::milliseconds(random_() % 40);
    } else {
      send_and_check(client, lines, cycle);
    }
    std::this_thread::sleep_for(delay);
    ::kill(agent->pid(), SIGKILL);
    agent->wait_exit();
    const std::string log = agent->stderr_text();
    for (const char* bad : {"corrupt", "unreadable", "torn part line", "out-of-range"}) {
      EXPECT_EQ(log.find(bad), std::string::npos)
          << "cycle " << cycle << ": the agent logged \"" << bad << "\":\n"
          << log;
    }
    settle_cloud();
    const auto requests = cloud_->requests();
    check_and_account(cycle,
                      std::vector<RequestRecord>(requests.begin() + log_mark, requests.end()));
    std::printf(
        "cycle %3d: killed %4lld ms after its requests%s; lost in flight: %llu "
        "download bytes, %llu upload bytes; asked again: %llu, sent again: %llu\n",
        cycle, static_cast<long long>(delay.count()), instant ? " (unanswered)" : "",
        static_cast<unsigned long long>(last_.download_loss),
        static_cast<unsigned long long>(last_.upload_loss),
        static_cast<unsigned long long>(last_.refetch),
        static_cast<unsigned long long>(last_.resend));
    std::fflush(stdout);
  }

  // Sends the lines and expects every one to be answered with success.
  static void send_and_check(ProtocolClient& client, const std::vector<std::string>& lines,
                             int cycle) {
    std::string all;
    for (const auto& line : lines) all += line;
    client.send_raw(all);
    for (std::size_t answered = 0; answered < lines.size();) {
      auto line = client.read_line(10s);
      if (!line) {
        ADD_FAILURE() << "cycle " << cycle << ": the agent stopped answering";
        return;
      }
      const json reply = json::parse(*line);
      if (reply.contains("event")) continue;
      ++answered;
      if (!reply.value("ok", false)) {
        ADD_FAILURE() << "cycle " << cycle << ": refused: " << reply.dump() << " for "
                      << lines[reply.value("id", 1) - 1];
      }
    }
  }

  // Waits until the fake cloud has logged every request of the killed agent.
  void settle_cloud() {
    const auto deadline = Clock::now() + 10s;
    std::size_t seen = SIZE_MAX;
    while (Clock::now() < deadline) {
      const std::size_t now = cloud_->requests().size();
      if (cloud_->puts_in_flight() == 0 && now == seen) return;
      seen = now;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the fake cloud still serves a killed agent";
  }

  void check_and_account(int cycle, const std::vector<RequestRecord>& requests) {
    check_uploads(cycle, requests);
    check_downloads(cycle, requests);
  }

  void check_downloads(int cycle, const std::vector<RequestRecord>& requests) {
    std::map<std::string, Intervals> asked;
    for (const auto& r : requests) {
      if (r.route != "get") continue;
      if (r.range == "bytes=0-0") {
        ++figures_.probes;
        continue;
      }
      auto it = std::find_if(downloads_.begin(), downloads_.end(),
                             [&](const DownloadFile& f) { return f.id == r.file; });
      if (it == downloads_.end()) {
        ADD_FAILURE() << "cycle " << cycle << ": GET of an earlier generation's " << r.file;
        continue;
      }
      if (r.range.empty()) {
        asked[r.file].add(0, it->bytes.size());
      } else if (auto range = parse_range(r.range)) {
        asked[r.file].add(range->first, range->second + 1);
      } else {
        ADD_FAILURE() << "cycle " << cycle << ": unexpected Range " << r.range;
      }
    }
    std::uint64_t refetched = 0;
    std::uint64_t lost_now = 0;
    for (auto& file : downloads_) {
      const fs::path final_path = target() / file.name;
      const fs::path partial = partial_path(final_path);
      const fs::path journal = journal_path(final_path);
      const Intervals& now = asked[file.id];
      // Asked for again: only what an earlier kill lost.
      const std::uint64_t again = file.asked.overlap(now);
      const std::uint64_t again_lost = file.lost.overlap(now);
      EXPECT_EQ(again, again_lost) << "cycle " << cycle << ": " << file.id << " asked again for "
                                   << again - again_lost << " bytes that were kept";
      refetched += again;

      Intervals kept;
      const std::uint64_t size = file.bytes.size();
      if (fs::exists(final_path)) {
        EXPECT_EQ(sha256_file(final_path), file.sha) << "cycle " << cycle << ": " << file.id;
        EXPECT_FALSE(fs::exists(partial)) << "cycle " << cycle << ": " << file.id;
        kept.add(0, size);
      } else if (fs::exists(journal)) {
        auto parsed = parse_journal(read_all(journal));
        EXPECT_TRUE(parsed.has_value()) << "cycle " << cycle << ": journal of " << file.id
                                        << " does not load: " << parsed.error();
        std::error_code ec;
        const auto length = fs::file_size(partial, ec);
        const std::uint64_t chunk = plan_chunk_size(size);
        auto plan =
            check_resume(parsed ? std::optional(*parsed) : std::nullopt,
                         ec ? std::nullopt : std::optional(length), size, chunk, std::nullopt);
        if (plan) {
          const std::string bytes = read_all(partial);
          for (std::uint32_t index : plan->done) {
            const auto bounds = chunk_bounds(size, chunk, index);
            const std::uint64_t n = bounds.last + 1 - bounds.first;
            EXPECT_TRUE(bytes.compare(bounds.first, n, file.bytes, bounds.first, n) == 0)
                << "cycle " << cycle << ": " << file.id << " chunk " << index
                << " is journalled but its bytes differ";
            kept.add(bounds.first, bounds.last + 1);
          }
          EXPECT_EQ(plan->etag, cloud_->etag_of(file.id));
        }
      }
      // A partial file without a journal is started afresh by the next run: nothing kept.
      Intervals lost = now;
      lost.subtract(kept);
      lost_now += lost.total();
      file.lost.subtract(now);
      file.lost.add(lost);
      file.asked.add(now);
    }
    // A chunk is in flight from its request until a journal names it or its file is in
    // place. Until a journal names it or its file is handed over to be committed, it holds
    // one of the job's connections; from the hand-over until its file is in place, it
    // counts against the commit queue, which holds at most COMMIT_GROUP_BYTES of such
    // bytes. So a kill costs at most one chunk per connection and that, whatever the files
    // are doing and however many of them are in flight at once (a job fetches up to one file
    // per connection, and a worker waiting to hand its file over keeps that file's
    // connection): the bound follows the connections, not the files.
    EXPECT_LE(lost_now, download_bound())
        << "cycle " << cycle << ": a kill lost more than the job had in flight";
    last_.download_loss = lost_now;
    last_.refetch = refetched;
    figures_.worst_download_loss = std::max(figures_.worst_download_loss, lost_now);
    figures_.worst_refetch = std::max(figures_.worst_refetch, refetched);
    figures_.total_refetch += refetched;
    // Anything else in the target folder is a leftover the next run could misread.
    for (const auto& entry : fs::directory_iterator(target())) {
      const std::string name = entry.path().filename().string();
      const bool ours = std::any_of(downloads_.begin(), downloads_.end(), [&](const auto& f) {
        return name == f.name || name == f.name + ".qvpart" || name == f.name + ".qvpart.json" ||
               name == f.name + ".qvpart.json.tmp";
      });
      EXPECT_TRUE(ours) << "cycle " << cycle << ": unexpected " << name;
    }
  }

  void check_uploads(int cycle, const std::vector<RequestRecord>& requests) {
    // Which upload each server id belongs to.
    std::map<std::string, UploadFile*> by_server_id;
    for (const auto& record : cloud_->uploads()) {
      if (auto* u = upload_by_name(record.initiate.value("fileName", ""))) {
        by_server_id[record.id] = u;
        if (record.completed && !u->verified) {
          EXPECT_EQ(sha256_file(record.assembled), u->sha) << "cycle " << cycle << ": " << u->name;
          u->verified = true;
          figures_.bytes_uploaded += u->size;
          fs::remove_all(root_.path() / "cloud" / "uploads" / record.id);
        }
      }
    }
    last_.upload_loss = 0;
    last_.resend = 0;
    std::map<UploadFile*, Intervals> sent;
    for (const auto& r : requests) {
      if (r.route != "put" || !r.part) continue;
      auto it = by_server_id.find(r.upload_id);
      if (it == by_server_id.end()) {
        ADD_FAILURE() << "cycle " << cycle << ": PUT for an unknown upload " << r.upload_id;
        continue;
      }
      sent[it->second].add(*r.part, *r.part + 1);
      it->second->history +=
          " put " + r.upload_id + "/" + std::to_string(*r.part) + ":" + std::to_string(r.status);
    }
    std::map<UploadFile*, Intervals> kept;
    for (const auto& [id, journal] : load_journals()) {
      UploadFile* u = upload_by_path(journal.header.path);
      if (!u) {
        ADD_FAILURE() << "cycle " << cycle << ": journal " << id << " names "
                      << journal.header.path;
        continue;
      }
      if (!journal.parts.empty()) {
        EXPECT_TRUE(journal.header.server_file_id.has_value()) << id;
      }
      const auto stored = journal.header.server_file_id
                              ? cloud_->upload(*journal.header.server_file_id)
                              : std::nullopt;
      for (const auto& [n, etag] : journal.parts) {
        EXPECT_EQ(etag, u->part_etags[n])
            << "cycle " << cycle << ": " << u->name << " part " << n << " recorded wrongly";
        const bool on_store =
            stored && stored->parts.contains(n) && stored->parts.at(n).etag == etag;
        EXPECT_TRUE(on_store) << "cycle " << cycle << ": " << u->name << " part " << n
                              << " is recorded but not stored";
        kept[u].add(n, n + 1);
        u->history += " kept " + id + "/" + std::to_string(n);
      }
    }
    for (auto& u : uploads_) {
      const Intervals& now = sent[&u];
      const std::uint64_t again = u.sent.overlap(now);
      EXPECT_EQ(again, u.lost.overlap(now))
          << "cycle " << cycle << ": " << u.name
          << " sent a recorded part again; its history:" << u.history;
      u.history += "\n  after cycle " + std::to_string(cycle) + ":";
      std::uint64_t again_bytes = 0;
      for (const auto& [a, b] : now.ranges()) {
        for (auto n = a; n < b; ++n) {
          if (u.sent.overlap(n, n + 1) > 0)
            again_bytes += u.part_length(static_cast<std::uint32_t>(n));
        }
      }
      figures_.worst_resend = std::max(figures_.worst_resend, again_bytes);
      figures_.total_resend += again_bytes;
      Intervals lost = now;
      if (u.verified) {
        lost = Intervals();
      } else {
        lost.subtract(kept[&u]);
      }
      std::uint64_t lost_bytes = 0;
      for (const auto& [a, b] : lost.ranges()) {
        for (auto n = a; n < b; ++n) lost_bytes += u.part_length(static_cast<std::uint32_t>(n));
      }
      EXPECT_LE(lost.total(), u.concurrency)
          << "cycle " << cycle << ": " << u.name << " lost more parts than it had in flight";
      figures_.worst_upload_loss = std::max(figures_.worst_upload_loss, lost_bytes);
      last_.upload_loss += lost_bytes;
      last_.resend += again_bytes;
      u.lost.subtract(now);
      u.lost.add(lost);
      u.sent.add(now);
    }
    // An upload is done once the cloud holds it and no journal names it any more (a kill
    // between the complete call and the journal's removal leaves one to resume).
    std::set<std::string> journalled;
    for (const auto& [id, journal] : load_journals()) journalled.insert(journal.header.path);
    for (auto& u : uploads_) u.completed = u.verified && !journalled.contains(u.path.string());
  }

  // One agent without limits and without a kill takes everything to its end.
  void drain() {
    const std::size_t log_mark = cloud_->requests().size();
    auto agent = launch();
    if (agent->socket_path().empty()) return;
    ProtocolClient client(agent->socket_path());
    send_and_check(client, cycle_requests(false), 0);
    const auto deadline = Clock::now() + 180s;
    while (Clock::now() < deadline) {
      bool done = list_upload_journals(journals()).empty();
      for (const auto& file : downloads_) done = done && fs::exists(target() / file.name);
      if (done) break;
      std::this_thread::sleep_for(100ms);
    }
    ::kill(agent->pid(), SIGKILL);
    agent->wait_exit();
    settle_cloud();
    const auto requests = cloud_->requests();
    check_and_account(0, std::vector<RequestRecord>(requests.begin() + log_mark, requests.end()));
    EXPECT_TRUE(list_upload_journals(journals()).empty()) << "uploads left after the drain";
    for (const auto& u : uploads_) EXPECT_TRUE(u.completed) << u.name << " never completed";
    for (const auto& file : downloads_) {
      EXPECT_TRUE(fs::exists(target() / file.name)) << file.id << " never finished";
      figures_.bytes_downloaded += file.bytes.size();
    }
  }

  static std::uint64_t download_bound() {
    return CONNECTIONS * plan_chunk_size(DOWNLOADS[0].size) + COMMIT_GROUP_BYTES;
  }

  void report() {
    const std::uint64_t chunk = plan_chunk_size(DOWNLOADS[0].size);
    std::uint64_t upload_bound = 0;
    for (const auto& spec : UPLOADS) upload_bound = std::max(upload_bound, spec.concurrency * PART);
    std::printf(
        "crash soak: %d cycles survived (%d killed while answering requests), %d generations of "
        "%zu downloads and %zu uploads completed, seed %llu\n"
        "  downloads: worst bytes lost at one kill %llu (bound: %llu connections x %llu chunk + "
        "%llu awaiting commit = %llu); worst re-fetched in one cycle %llu; re-fetched in total "
        "%llu; %llu resume probes of 1 byte\n"
        "  uploads: worst bytes lost at one kill %llu (bound: concurrency x part, at most %llu); "
        "worst re-sent in one cycle %llu; re-sent in total %llu\n"
        "  journals left beside finished downloads (a kill between rename and removal): %d\n",
        figures_.cycles, figures_.instant_kills, figures_.generations_done, std::size(DOWNLOADS),
        std::size(UPLOADS), static_cast<unsigned long long>(g_options.seed),
        static_cast<unsigned long long>(figures_.worst_download_loss),
        static_cast<unsigned long long>(CONNECTIONS), static_cast<unsigned long long>(chunk),
        static_cast<unsigned long long>(COMMIT_GROUP_BYTES),
        static_cast<unsigned long long>(download_bound()),
        static_cast<unsigned long long>(figures_.worst_refetch),
        static_cast<unsigned long long>(figures_.total_refetch),
        static_cast<unsigned long long>(figures_.probes),
        static_cast<unsigned long long>(figures_.worst_upload_loss),
        static_cast<unsigned long long>(upload_bound),
        static_cast<unsigned long long>(figures_.worst_resend),
        static_cast<unsigned long long>(figures_.total_resend), figures_.stale_journals);
    if (!::testing::Test::HasFailure()) {
      std::printf(
          "  bytes lost: 0 (%llu bytes downloaded and %llu uploaded, all identical; every "
          "journalled chunk and part verified after every kill)\n",
          static_cast<unsigned long long>(figures_.bytes_downloaded),
          static_cast<unsigned long long>(figures_.bytes_uploaded));
    }
  }

  std::mt19937_64 random_;
  TempDir root_;
  std::unique_ptr<FakeCloud> cloud_;
  int generation_ = 0;
  std::vector<DownloadFile> downloads_;
  std::vector<UploadFile> uploads_;
  Figures figures_;
  struct {
    std::uint64_t download_loss = 0, upload_loss = 0, refetch = 0, resend = 0;
  } last_;
};

TEST(Intervals, AddSubtractAndOverlap) {
  Intervals set;
  set.add(0, 10);
  set.add(20, 30);
  set.add(10, 12);  // touching: merged
  EXPECT_EQ(set.ranges().size(), 2u);
  EXPECT_EQ(set.total(), 22u);
  EXPECT_EQ(set.overlap(5, 25), 12u);
  set.subtract(2, 22);
  EXPECT_EQ(set.total(), 10u);
  EXPECT_EQ(set.overlap(0, 2), 2u);
  EXPECT_EQ(set.overlap(22, 30), 8u);
  Intervals other;
  other.add(1, 25);
  EXPECT_EQ(set.overlap(other), 4u);
}

TEST(CrashSoak, EveryKillLosesAtMostWhatWasInFlight) {
  CrashSoak soak;
  soak.run();
}

}  // namespace
}  // namespace qvrn::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--cycles" && i + 1 < argc) {
      qvrn::test::g_options.cycles = std::atoi(argv[++i]);
    } else if (arg == "--seed" && i + 1 < argc) {
      qvrn::test::g_options.seed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: crash_soak [--cycles N] [--seed S] [gtest flags]\n");
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
