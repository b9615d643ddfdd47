// The crash soak's cycles: each generation's files, the requests of a cycle, the agent
// launched and killed, the drain at the end and the report.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "download/job/commit_queue.hpp"
#include "download/journal/download_journal.hpp"
#include "download/plan/chunk_plan.hpp"
#include "soak/crash_soak.hpp"
#include "support/hashing.hpp"

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

}  // namespace

// The seed comes from g_options, which main fills before RUN_ALL_TESTS; a CrashSoak built earlier
// would miss --seed.
CrashSoak::CrashSoak() : random_(g_options.seed) {
  FakeCloudOptions options;
  options.data_dir = root_.path() / "cloud";
  cloud_ = std::make_unique<FakeCloud>(options);
  fs::create_directories(sources());
  fs::create_directories(target());
}

// Looks at the top of each cycle whether the generation is finished, so that no cycle is spent on
// files that are already there. A failed check ends the run at once, without drain() or report().
void CrashSoak::run() {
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
  // The loop counts a generation when the next one replaces it, so the last one is counted here.
  // With two replaced in the loop and a third finished by the drain, the figure is 3.
  if (!::testing::Test::HasFailure() && generation_finished()) ++figures_.generations_done;
  report();
}

fs::path CrashSoak::sources() const {
  return root_.path() / "sources";
}

fs::path CrashSoak::target() const {
  return root_.path() / "target";
}

fs::path CrashSoak::data() const {
  return root_.path() / "data";
}

// Must be the folder where the agent keeps its upload journals under --data-dir: cycle_requests()
// resumes just the uploads it finds here.
fs::path CrashSoak::journals() const {
  return data() / "uploads";
}

// File contents, kill delays and the choice of instant kills draw from the same random_, so adding
// or reordering a draw changes what a given seed plays.
unsigned CrashSoak::next_seed() {
  return static_cast<unsigned>(random_());
}

// Retires the old downloads with their targets, journals and cloud copies, then makes new files
// from the next seeds. On the first call both lists are empty and nothing is retired. It deletes
// files an agent may have open, so it belongs between two agents.
void CrashSoak::new_generation() {
  ++generation_;
  for (const auto& file : downloads_) {
    // A kill between the rename into place and the journal's removal leaves the journal
    // (and the file its saves took turns with) beside the finished file; the file is
    // skipped from then on, the journal stays.
    const fs::path journal = journal_path(target() / file.name);
    if (fs::exists(journal)) ++figures_.stale_journals;
    // A generation's bytes are added when it is retired; drain() adds those of the last one.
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
    // The generation number keeps ids apart from those of earlier generations, whose requests stay
    // in the cloud's log.
    file.id = "g" + std::to_string(generation_) + "-d" + std::to_string(i++);
    file.name = file.id + ".bin";
    file.bytes = pattern_bytes(spec.size, next_seed());
    file.sha = sha256_hex(file.bytes);
    cloud_->add_file(file.id, file.bytes);
    downloads_.push_back(std::move(file));
  }
  // Earlier uploads stay while a journal still names them.
  std::erase_if(uploads_, [](const UploadFile& u) {
    // The predicate also deletes the source, so an entry and its file go together; an upload that
    // is not completed keeps both, as a resume needs the file.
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
      // Parts count from 1, so part 1 starts at offset 0 and part 3 at 2 * PART. The quotes belong
      // to the ETag as HTTP writes it, and a comparison with the bare MD5 would fail.
      file.part_etags[n] =
          "\"" + md5_hex(std::string_view(bytes).substr((n - 1) * PART, file.part_length(n))) +
          "\"";
    }
    uploads_.push_back(std::move(file));
  }
}

// A download counts as finished once its final name exists, since a file gets that name by a
// rename when it is whole. Uploads leave no such file here and go by their completed flag.
bool CrashSoak::generation_finished() const {
  for (const auto& file : downloads_) {
    if (!fs::exists(target() / file.name)) return false;
  }
  return std::all_of(uploads_.begin(), uploads_.end(),
                     [](const UploadFile& u) { return u.completed; });
}

// The pointer leads into uploads_ and is good until new_generation() next changes the list; null
// means that no upload has this path.
UploadFile* CrashSoak::upload_by_path(const std::string& path) {
  for (auto& u : uploads_) {
    if (u.path == path) return &u;
  }
  return nullptr;
}

UploadFile* CrashSoak::upload_by_name(const std::string& name) {
  for (auto& u : uploads_) {
    if (u.name == name) return &u;
  }
  return nullptr;
}

std::map<std::string, UploadJournal> CrashSoak::load_journals() {
  std::map<std::string, UploadJournal> out;
  for (const std::string& id : list_upload_journals(journals())) {
    auto loaded = load_upload_journal(journals(), id);
    if (!loaded) {
      // Not fatal, so the remaining journals are still tried and one run names each that does not
      // load.
      ADD_FAILURE() << "upload journal " << id << " does not load: " << loaded.error().message;
      continue;
    }
    // A load can succeed and still hold no journal; such an id is left out without a failure.
    if (*loaded) out.emplace(id, std::move(**loaded));
  }
  return out;
}

// Builds the lines from what is on disk now, so it has to run after the previous agent is dead and
// before the new one is sent anything. An upload with a journal is resumed by id, an uncompleted
// one without is started anew, and a completed one without is left out.
std::vector<std::string> CrashSoak::cycle_requests(bool limited) {
  std::vector<json> requests;
  requests.push_back(
      {{"method", "hello"}, {"params", {{"client", "soak"}, {"clientVersion", "1"}}}});
  requests.push_back({{"method", "setSession"}, {"params", session_for(*cloud_)}});
  if (limited) {
    requests.push_back(
        {{"method", "setBandwidthLimit"},
         {"params", {{"downloadBytesPerSec", DOWNLOAD_RATE}, {"uploadBytesPerSec", UPLOAD_RATE}}}});
  }
  std::set<std::string> journalled;
  for (const auto& [id, journal] : load_journals()) {
    // The path ties a journal to its entry in uploads_, because the upload's id is not kept there.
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
  // The job is started afresh in each cycle with the same target folder and file ids, finished
  // files included. What an earlier agent fetched is found again through the files and journals in
  // that folder.
  requests.push_back(
      {{"method", "downloadStart"},
       {"params",
        {{"targetDir", target().string()}, {"connections", CONNECTIONS}, {"files", files}}}});
  std::vector<std::string> lines;
  int id = 1;
  for (auto& r : requests) {
    r["v"] = 1;
    // Ids run from 1 in the order of the lines, so the reply with id 3 answers lines[2];
    // send_and_check() relies on this to quote a refused request.
    r["id"] = id++;
    lines.push_back(r.dump() + "\n");
  }
  return lines;
}

// Each agent gets the same data folder, which is how it finds its predecessor's journals, and a
// HOME inside root_ to keep it off the user's own. Callers test socket_path() for empty before
// they connect.
std::unique_ptr<AgentProcess> CrashSoak::launch() {
  auto agent = std::make_unique<AgentProcess>(AgentLaunch{
      {"--data-dir", data().string()}, {{"HOME", (root_.path() / "home").string()}}, {}});
  agent->wait_ready();
  return agent;
}

void CrashSoak::run_cycle(int cycle) {
  // Taken before the launch, so that the slice checked below starts with this agent's first
  // request. The log itself keeps growing over the cycles.
  const std::size_t log_mark = cloud_->requests().size();
  auto agent = launch();
  if (agent->socket_path().empty()) return;
  ProtocolClient client(agent->socket_path());
  const auto lines = cycle_requests(true);
  const bool instant = random_() % 5 == 0;
  // The + 1 makes LONGEST_RUN itself a possible delay. An instant kill replaces this value below,
  // but the draw is made either way.
  auto delay = std::chrono::milliseconds(random_() % (LONGEST_RUN.count() + 1));
  if (instant) {
    // Killed while the requests are being handled: journals half-written, uploads
    // initiated but not recorded, files just created.
    std::string all;
    for (const auto& line : lines) all += line;
    client.send_raw(all);
    ++figures_.instant_kills;
    // 0 to 39 ms, counted from the sending and not from the replies.
    delay = std::chrono::milliseconds(random_() % 40);
  } else {
    // Returns after the last reply, so the delay counts from the moment the agent has accepted
    // everything.
    send_and_check(client, lines, cycle);
  }
  std::this_thread::sleep_for(delay);
  ::kill(agent->pid(), SIGKILL);
  agent->wait_exit();
  const std::string log = agent->stderr_text();
  // This agent started on what the previous kill left behind, so one of these words in its log
  // points to a journal that the kill damaged.
  for (const char* bad : {"corrupt", "unreadable", "torn part line", "out-of-range"}) {
    EXPECT_EQ(log.find(bad), std::string::npos)
        << "cycle " << cycle << ": the agent logged \"" << bad << "\":\n"
        << log;
  }
  // A request may reach the log after its sender has died; copying the log earlier could leave it
  // out of this cycle and count it in the next.
  settle_cloud();
  const auto requests = cloud_->requests();
  check_and_account(cycle, std::vector<RequestRecord>(requests.begin() + log_mark, requests.end()));
  std::printf(
      "cycle %3d: killed %4lld ms after its requests%s; lost in flight: %llu "
      "download bytes, %llu upload bytes; asked again: %llu, sent again: %llu\n",
      cycle, static_cast<long long>(delay.count()), instant ? " (unanswered)" : "",
      static_cast<unsigned long long>(last_.download_loss),
      static_cast<unsigned long long>(last_.upload_loss),
      static_cast<unsigned long long>(last_.refetch),
      static_cast<unsigned long long>(last_.resend));
  // Output to a pipe or file is buffered, and without the flush the finished cycles would not show
  // while a long soak runs.
  std::fflush(stdout);
}

void CrashSoak::send_and_check(ProtocolClient& client, const std::vector<std::string>& lines,
                               int cycle) {
  std::string all;
  for (const auto& line : lines) all += line;
  client.send_raw(all);
  // Replies are counted, not matched in order, and events in between are skipped. A refusal is
  // recorded and the reading goes on, while 10 s without a line ends it.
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

void CrashSoak::settle_cloud() {
  const auto deadline = Clock::now() + 10s;
  // No log has this size, so the first look cannot pass and two equal looks 100 ms apart are
  // needed. Counts of 40, 41 and 41 return at the third look, provided no PUT is in flight.
  std::size_t seen = SIZE_MAX;
  while (Clock::now() < deadline) {
    const std::size_t now = cloud_->requests().size();
    if (cloud_->puts_in_flight() == 0 && now == seen) return;
    seen = now;
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "the fake cloud still serves a killed agent";
}

void CrashSoak::drain() {
  const std::size_t log_mark = cloud_->requests().size();
  auto agent = launch();
  if (agent->socket_path().empty()) return;
  ProtocolClient client(agent->socket_path());
  // Cycle 0 marks the drain in failure messages, as run() counts its cycles from 1.
  send_and_check(client, cycle_requests(false), 0);
  const auto deadline = Clock::now() + 180s;
  while (Clock::now() < deadline) {
    // Progress is read from the disk, not from events: the uploads are over when no journal is
    // left, the downloads when each target exists. Running out of time is no failure in itself;
    // the checks after the kill name what is missing.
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

// Each connection can lose the one chunk it is fetching, and the files awaiting their commit come
// on top. With 4 connections, chunks of 8 MiB and a group of 64 MiB that would be 96 MiB. The
// chunk size is the first spec's, so DOWNLOADS[0] must not have smaller chunks than the others.
std::uint64_t CrashSoak::download_bound() {
  return CONNECTIONS * plan_chunk_size(DOWNLOADS[0].size) + COMMIT_GROUP_BYTES;
}

void CrashSoak::report() {
  const std::uint64_t chunk = plan_chunk_size(DOWNLOADS[0].size);
  std::uint64_t upload_bound = 0;
  // The largest and not the sum, because the loss is bounded for each upload by itself:
  // concurrencies of 2 and 4 give 4 * PART.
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
  // The claim of no lost bytes rests on the checks, so it is printed only when none of them
  // failed.
  if (!::testing::Test::HasFailure()) {
    std::printf(
        "  bytes lost: 0 (%llu bytes downloaded and %llu uploaded, all identical; every "
        "journalled chunk and part verified after every kill)\n",
        static_cast<unsigned long long>(figures_.bytes_downloaded),
        static_cast<unsigned long long>(figures_.bytes_uploaded));
  }
}

}  // namespace qvrn::test
