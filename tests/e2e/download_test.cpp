// Download jobs through the real binary, over its socket, against the fake cloud: files
// landing byte for byte, pause and resume, cancel, the job limits, a killed agent's
// partial files resumed by the next agent, and failures of single files.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/agent_process.hpp"
#include "support/cloud/fake_cloud.hpp"
#include "support/hashing.hpp"
#include "support/protocol_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_values.hpp"

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
constexpr std::uint64_t CHUNK = 8 * MiB;

struct Served {
  std::string id;
  std::string bytes;
  std::string relative_path;
};

class Downloads : public ::testing::Test {
 protected:
  Downloads() { launch(); }

  void launch() {
    agent_ = std::make_unique<AgentProcess>(AgentLaunch{{}, {{"HOME", home_.str()}}, {}});
    agent_->wait_ready();
    client_ = std::make_unique<ProtocolClient>(agent_->socket_path());
    client_->hello();
  }

  void kill_agent() {
    ASSERT_EQ(::kill(agent_->pid(), SIGKILL), 0);
    agent_->wait_exit();
    client_.reset();
  }

  // Serves `bytes` under the id's name and returns the file entry of a request.
  json serve(const Served& file) {
    return {{"id", file.id},
            {"url", cloud_.add_file(file.id, file.bytes)},
            {"size", file.bytes.size()},
            {"relativePath", file.relative_path}};
  }
  json entries(const std::vector<Served>& files) {
    json out = json::array();
    for (const Served& file : files) out.push_back(serve(file));
    return out;
  }

  // The result of a request that must succeed.
  json ok(const std::string& method, json params) {
    json reply = client_->request(method, std::move(params));
    EXPECT_TRUE(reply.value("ok", false)) << method << ": " << reply.dump();
    return reply.contains("result") ? reply["result"] : json();
  }
  json error_of(const std::string& method, json params) {
    json reply = client_->request(method, std::move(params));
    EXPECT_FALSE(reply.value("ok", true)) << method << ": " << reply.dump();
    return reply.contains("error") ? reply["error"] : json();
  }
  json start(json files, json extra = json::object()) {
    json params{{"targetDir", target_.str()}, {"files", std::move(files)}};
    params.update(extra);
    return ok("downloadStart", std::move(params));
  }
  void set_download_limit(std::uint64_t bytes_per_sec) {
    ok("setBandwidthLimit", {{"downloadBytesPerSec", bytes_per_sec}});
  }

  // Every event up to and including `stop`; fails the test when it does not come in time.
  std::vector<json> events_until(const std::function<bool(const json&)>& stop,
                                 std::chrono::seconds timeout = 60s) {
    std::vector<json> seen;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto event = client_->next_any_event(1s);
      if (!event) continue;
      seen.push_back(*event);
      if (stop(*event)) return seen;
    }
    ADD_FAILURE()
        << "the awaited event did not come; last events: "
        << json(seen.size() > 8 ? std::vector<json>(seen.end() - 8, seen.end()) : seen).dump();
    return seen;
  }
  std::vector<json> until_job_ends(const std::string& job_id) {
    return events_until(
        [&](const json& e) { return e["event"] == "downloadJob" && e["data"]["jobId"] == job_id; });
  }
  static std::vector<json> named(const std::vector<json>& events, const std::string& name) {
    std::vector<json> out;
    for (const json& e : events) {
      if (e["event"] == name) out.push_back(e["data"]);
    }
    return out;
  }
  static std::map<std::string, json> files_by_id(const std::vector<json>& events) {
    std::map<std::string, json> out;
    for (const json& data : named(events, "downloadFile")) out[data["id"]] = data;
    return out;
  }

  fs::path target(const std::string& relative) const { return target_.path() / relative; }
  void expect_bytes(const std::string& relative, const std::string& bytes) const {
    EXPECT_EQ(sha256_file(target(relative)), sha256_hex(bytes)) << relative;
  }
  // The chunks the journal beside `relative` lists as done (empty without a journal).
  std::set<std::uint64_t> journalled_chunks(const std::string& relative) const {
    std::set<std::uint64_t> done;
    std::ifstream in(target(relative).string() + ".qvpart.json");
    const json journal = json::parse(in, nullptr, false);
    if (!journal.is_object()) return done;
    for (const auto& range : journal["done"]) {
      for (std::uint64_t i = range[0]; i <= range[1].get<std::uint64_t>(); ++i) done.insert(i);
    }
    return done;
  }
  bool any_journal(const std::vector<Served>& files) const {
    for (const Served& f : files) {
      if (!journalled_chunks(f.relative_path).empty()) return true;
    }
    return false;
  }
  // Waits until one of the files has a chunk in its journal.
  void wait_for_a_journalled_chunk(const std::vector<Served>& files) const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!any_journal(files) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(any_journal(files));
  }
  // The ranges asked for a file from the `from`-th logged request on.
  std::vector<std::string> ranges_since(std::size_t from, const std::string& id) const {
    std::vector<std::string> out;
    const auto log = cloud_.requests();
    for (std::size_t i = from; i < log.size(); ++i) {
      if (log[i].route == "get" && log[i].file == id) out.push_back(log[i].range);
    }
    return out;
  }
  // After a resume: the file was probed, asked only for chunks the journal did not hold,
  // and reports those chunks as resumed bytes.
  void expect_resumed_from(const Served& file, const std::set<std::uint64_t>& done,
                           std::size_t log_mark, const json& file_event) const {
    std::uint64_t resumed = 0;
    for (auto i : done) resumed += std::min<std::uint64_t>(CHUNK, file.bytes.size() - i * CHUNK);
    EXPECT_EQ(file_event["resumedBytes"], resumed) << file.id;
    const auto ranges = ranges_since(log_mark, file.id);
    if (!done.empty()) {
      ASSERT_FALSE(ranges.empty());
      EXPECT_EQ(ranges.front(), "bytes=0-0") << file.id;
    }
    for (auto i : done) {
      const std::string prefix = "bytes=" + std::to_string(i * CHUNK) + "-";
      for (const auto& range : ranges) {
        EXPECT_FALSE(range.starts_with(prefix) && range != "bytes=0-0")
            << file.id << " asked again for journalled chunk " << i << ": " << range;
      }
    }
  }
  std::vector<Served> large_files(int n, const std::string& stem) {
    std::vector<Served> files;
    for (int i = 0; i < n; ++i) {
      const std::string id = stem + std::to_string(i);
      files.push_back({id, pattern_bytes(17 * MiB + 11 * i, 40 + i), "big/" + id + ".bin"});
    }
    return files;
  }

  FakeCloud cloud_;
  TempDir home_;
  TempDir target_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<ProtocolClient> client_;
};

TEST_F(Downloads, AJobOfManyFilesLandsByteForByteWithClashingNamesRenamed) {
  std::vector<Served> files{
      {"upper", "first", "docs/A.txt"}, {"lower-caps-ext", "second", "docs/a.TXT"},
      {"lower", "third", "docs/a.txt"}, {"big", pattern_bytes(CHUNK + 5, 2), "media/big.bin"},
      {"empty", "", "empty.txt"},
  };
  for (int i = 0; i < 10; ++i) {
    files.push_back({"small-" + std::to_string(i), pattern_bytes(1000 + i, 100 + i),
                     "many/f" + std::to_string(i) + ".dat"});
  }
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.bytes.size();

  const json started = start(entries(files));
  EXPECT_EQ(started["jobId"], "dl-1");
  EXPECT_EQ(started["state"], "running");
  EXPECT_EQ(started["filesTotal"], files.size());
  EXPECT_EQ(started["bytesTotal"], total);
  EXPECT_EQ(started["acceptingFiles"], false);
  EXPECT_EQ(started["targetDir"], target_.str());

  const auto events = until_job_ends("dl-1");
  const json end = events.back()["data"];
  EXPECT_EQ(end, json({{"acceptingFiles", false},
                       {"bytesDone", total},
                       {"bytesTotal", total},
                       {"filesCancelled", 0},
                       {"filesDone", files.size()},
                       {"filesFailed", 0},
                       {"filesSkipped", 0},
                       {"filesTotal", files.size()},
                       {"jobId", "dl-1"},
                       {"state", "done"},
                       {"targetDir", target_.str()}}));
  const auto by_id = files_by_id(events);
  ASSERT_EQ(by_id.size(), files.size());
  const std::map<std::string, std::string> landed{
      {"upper", "docs/A.txt"}, {"lower-caps-ext", "docs/a (2).TXT"}, {"lower", "docs/a (3).txt"}};
  for (const Served& f : files) {
    const std::string path = landed.contains(f.id) ? landed.at(f.id) : f.relative_path;
    EXPECT_EQ(by_id.at(f.id), json({{"id", f.id},
                                    {"jobId", "dl-1"},
                                    {"path", path},
                                    {"resumedBytes", 0},
                                    {"state", "done"}}));
    expect_bytes(path, f.bytes);
  }
  for (const auto& item : fs::recursive_directory_iterator(target_.path())) {
    EXPECT_EQ(item.path().string().find(".qvpart"), std::string::npos) << item.path();
  }

  // downloadJob was the job's last event; the ended job is left as it is.
  EXPECT_FALSE(client_->next_any_event(400ms).has_value());
  EXPECT_EQ(ok("downloadCancel", {{"jobId", "dl-1"}}), end);
  EXPECT_EQ(error_of("downloadPause", {{"jobId", "dl-1"}}),
            json({{"code", "jobEnded"}, {"message", "the job has ended"}}));
  EXPECT_EQ(ok("downloadStatus", json::object()), json({{"jobs", {end}}}));
  EXPECT_EQ(ok("status", json::object())["downloadsRunning"], 0);
  EXPECT_EQ(error_of("downloadStatus", {{"jobId", "dl-9"}}),
            json({{"code", "unknownJob"}, {"message", "no download job with that id"}}));
  EXPECT_TRUE(agent_->wait_for_log("[qvrn-agent] download job dl-1 ended: \"done\"\n"));
}

// Files whose names are the agent's own names beside another file of the job (its partial
// file, journal, temporary journal) are renamed like any clash, so that no file costs
// another its bytes.
TEST_F(Downloads, FilesNamedLikeTheAgentsOwnFilesAreRenamedLikeAnyClash) {
  const std::vector<Served> files{
      {"target", pattern_bytes(2 * CHUNK + 3, 7), "x.bin"},
      {"partial", "named like x.bin's partial file", "x.bin.qvpart"},
      {"journal", "named like x.bin's journal", "X.bin.qvpart.json"},
      {"temporary", "named like x.bin's temporary journal", "x.bin.qvpart.json.tmp"},
  };
  start(entries(files), {{"connections", 2}});
  const auto events = until_job_ends("dl-1");
  EXPECT_EQ(events.back()["data"]["filesDone"], files.size());
  const auto by_id = files_by_id(events);
  const std::map<std::string, std::string> landed{{"target", "x.bin"},
                                                  {"partial", "x.bin (2).qvpart"},
                                                  {"journal", "X.bin.qvpart (2).json"},
                                                  {"temporary", "x.bin.qvpart.json (2).tmp"}};
  std::set<std::string> names;
  for (const Served& f : files) {
    EXPECT_EQ(by_id.at(f.id)["path"], landed.at(f.id));
    expect_bytes(landed.at(f.id), f.bytes);
    names.insert(landed.at(f.id));
  }
  std::set<std::string> on_disk;
  for (const auto& item : fs::directory_iterator(target_.path()))
    on_disk.insert(item.path().filename().string());
  EXPECT_EQ(on_disk, names);
}

// Names count bytes as the disk does: a component is cut, on a character boundary, to
// 255 bytes, and a file's name to 239 so that its journal's temporary name still fits.
TEST_F(Downloads, LongNonAsciiNamesAreCutToFitTheDisk) {
  const auto repeat = [](const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string cjk = repeat("\u4e2d", 120);            // 120 characters, 360 bytes
  const std::string e240 = repeat("\u00e9", 118) + ".txt";  // 240 bytes
  const std::vector<Served> files{
      {"cjk", pattern_bytes(CHUNK + 3, 7), cjk},  // journalled: a chunk before the last
      {"folder", "in a long folder", cjk + "/a.txt"},
      {"e240", pattern_bytes(CHUNK + 9, 8), e240},
      {"e240-again", "the same cut name", e240},
  };
  start(entries(files), {{"connections", 1}});
  const auto events = until_job_ends("dl-1");
  EXPECT_EQ(named(events, "downloadJob").back()["state"], "done");
  const auto by_id = files_by_id(events);
  const std::map<std::string, std::string> landed{
      {"cjk", repeat("\u4e2d", 79)},
      {"folder", repeat("\u4e2d", 85) + "/a.txt"},
      {"e240", repeat("\u00e9", 118) + ".tx"},
      {"e240-again", repeat("\u00e9", 116) + " (2).tx"},
  };
  for (const Served& f : files) {
    EXPECT_EQ(by_id.at(f.id)["state"], "done") << by_id.at(f.id).dump();
    EXPECT_EQ(by_id.at(f.id)["path"], landed.at(f.id)) << f.id;
    expect_bytes(landed.at(f.id), f.bytes);
  }
}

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

TEST_F(Downloads, AResumeBeforeTheFetchesStoppedGoesStraightBackToRunning) {
  const std::string bytes = pattern_bytes(MiB, 7);
  // The first GET hangs before answering, so the pause cannot complete for a while.
  cloud_.script("get", {Fault::stall(1000ms)});
  start(entries({{"slow", bytes, "slow.bin"}}), {{"connections", 1}});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (cloud_.accepted_connections() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // In one write, so that the resume comes before the stalled fetch can have stopped (a
  // stop reaches it within a tenth of a second).
  const auto answers = client_->requests_together(
      {{"downloadPause", {{"jobId", "dl-1"}}}, {"downloadResume", {{"jobId", "dl-1"}}}});
  EXPECT_EQ(answers[0]["result"]["state"], "pausing") << answers[0].dump();
  EXPECT_EQ(answers[1]["result"]["state"], "pausing") << answers[1].dump();
  const auto events = until_job_ends("dl-1");
  EXPECT_EQ(named(events, "downloadState"),
            (std::vector<json>{{{"jobId", "dl-1"}, {"state", "pausing"}},
                               {{"jobId", "dl-1"}, {"state", "running"}}}));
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

TEST_F(Downloads, AFifthJobIsBusyAndTheSeventeenthEndedJobPrunesTheOldest) {
  const json open_job{{"more", true}};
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
  EXPECT_EQ(start(json::array(), open_job)["jobId"], "dl-5");
  for (int n = 2; n <= 5; ++n) cancel_and_wait(n);
  for (int n = 6; n <= 17; ++n) {
    EXPECT_EQ(start(json::array(), open_job)["jobId"], "dl-" + std::to_string(n));
    cancel_and_wait(n);
  }
  EXPECT_EQ(ok("downloadStatus", json::object())["jobs"].size(), 17u);
  EXPECT_EQ(start(json::array(), open_job)["jobId"], "dl-18");
  const json jobs = ok("downloadStatus", json::object())["jobs"];
  ASSERT_EQ(jobs.size(), 17u);
  EXPECT_EQ(jobs.front()["jobId"], "dl-2");
  EXPECT_EQ(jobs.back()["jobId"], "dl-18");
  EXPECT_EQ(error_of("downloadStatus", {{"jobId", "dl-1"}})["code"], "unknownJob");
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

TEST_F(Downloads, FiveHundredFilesAddedInOneRequest) {
  const json first = start(json::array(), {{"more", true}});
  EXPECT_EQ(first["acceptingFiles"], true);
  std::vector<Served> files;
  for (int i = 0; i < 500; ++i) {
    files.push_back({"f" + std::to_string(i), pattern_bytes(64 + i, 1000 + i),
                     "many/" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt"});
  }
  const auto began = std::chrono::steady_clock::now();
  const json added =
      ok("downloadAdd", {{"jobId", "dl-1"}, {"files", entries(files)}, {"more", false}});
  EXPECT_EQ(added["filesTotal"], 500);
  EXPECT_EQ(added["acceptingFiles"], false);
  const auto events = until_job_ends("dl-1");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  RecordProperty("five_hundred_files_ms", static_cast<int>(took.count()));
  EXPECT_EQ(events.back()["data"]["filesDone"], 500);
  EXPECT_EQ(files_by_id(events).size(), 500u);
  for (const Served& f : files) expect_bytes(f.relative_path, f.bytes);
}

TEST_F(Downloads, FilesThatFailAreReportedWhileTheRestOfTheJobGoesOn) {
  const std::string changing = pattern_bytes(CHUNK + MiB, 5);
  json files = entries({{"before", "before bytes", "before.txt"},
                        {"changing", changing, "changing.bin"},
                        {"after", "after bytes", "after.txt"}});
  files.insert(files.begin() + 1, json{{"id", "missing"},
                                       {"url", cloud_.file_url("missing")},
                                       {"size", 10},
                                       {"relativePath", "missing.txt"}});
  // The object changes during the fetch and again after its restart.
  cloud_.change_etag_after("changing", 1);
  cloud_.change_etag_after("changing", 3);
  start(files, {{"connections", 1}});
  const auto events = until_job_ends("dl-1");
  const auto by_id = files_by_id(events);
  EXPECT_EQ(
      by_id.at("missing"),
      json({{"error",
             {{"code", "notFound"}, {"message", "the file is no longer in storage (HTTP 404)"}}},
            {"id", "missing"},
            {"jobId", "dl-1"},
            {"path", "missing.txt"},
            {"state", "failed"}}));
  EXPECT_EQ(
      by_id.at("changing")["error"],
      json({{"code", "contentChanged"}, {"message", "the object changed while downloading"}}));
  EXPECT_EQ(by_id.at("before")["state"], "done");
  EXPECT_EQ(by_id.at("after")["state"], "done");
  expect_bytes("before.txt", "before bytes");
  expect_bytes("after.txt", "after bytes");
  EXPECT_FALSE(fs::exists(target("changing.bin.qvpart")));
  const json end = events.back()["data"];
  EXPECT_EQ(end["state"], "failed");
  EXPECT_EQ(end["filesFailed"], 2);
  EXPECT_EQ(end["filesDone"], 2);
  EXPECT_TRUE(agent_->wait_for_log(
      "[qvrn-agent] download missing failed: notFound: the file is no longer in storage (HTTP "
      "404)\n"));
}

TEST_F(Downloads, AJobNeverHasMoreRequestsOutThanItsConnections) {
  // Every answer waits a little, so every request the job may have out is out at once.
  cloud_.script("get", std::vector<Fault>(12, Fault::stall(150ms)));
  std::vector<Served> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back({"w" + std::to_string(i), pattern_bytes(CHUNK + 100, 80 + i),
                     "w" + std::to_string(i) + ".bin"});
  }
  start(entries(files), {{"connections", 2}});
  EXPECT_EQ(until_job_ends("dl-1").back()["data"]["state"], "done");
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
  EXPECT_LT(std::chrono::steady_clock::now() - started, 12s);
  expect_bytes(file.relative_path, file.bytes);
  EXPECT_FALSE(fs::exists(target(file.relative_path + ".qvpart.json")));
  EXPECT_LE(cloud_.max_gets_in_flight(), 4u);
  std::size_t shares = 0;
  for (const std::string& range : ranges_since(0, file.id)) {
    unsigned long long first = 0;
    if (std::sscanf(range.c_str(), "bytes=%llu-", &first) == 1 && first > CHUNK &&
        first < 2 * CHUNK)
      ++shares;
  }
  EXPECT_GT(shares, 0u) << "no connection took over a part of the slow chunk";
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

TEST_F(Downloads, ATargetBusyInAnotherJobOrOutsideTheFolderFailsOnlyThatFile) {
  const std::vector<Served> held = large_files(1, "h");
  set_download_limit(4 * MiB);
  start(entries(held), {{"connections", 1}});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(target(held[0].relative_path + ".qvpart")) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  TempDir outside;
  fs::create_directory_symlink(outside.path(), target("escape"));
  json second = json::array({{{"id", "same"},
                              {"url", cloud_.file_url(held[0].id)},
                              {"size", held[0].bytes.size()},
                              {"relativePath", held[0].relative_path}}});
  for (const json& entry : entries({{"out", "x", "escape/x.txt"}, {"fine", "fine", "fine.txt"}})) {
    second.push_back(entry);
  }
  start(second);
  auto by_id = files_by_id(until_job_ends("dl-2"));
  // A file named like the held file's partial file is busy too (in one job it would have
  // been renamed).
  start(entries({{"its-partial", "y", held[0].relative_path + ".qvpart"}}));
  by_id.merge(files_by_id(until_job_ends("dl-3")));
  set_download_limit(0);
  for (const char* busy : {"same", "its-partial"}) {
    EXPECT_EQ(by_id.at(busy)["error"],
              json({{"code", "targetBusy"},
                    {"message", "another download is writing this file right now"}}))
        << busy;
  }
  EXPECT_EQ(by_id.at("out")["error"],
            json({{"code", "pathRefused"},
                  {"message", "target folder resolves outside the download folder"}}));
  EXPECT_EQ(by_id.at("fine")["state"], "done");
  EXPECT_FALSE(fs::exists(outside.path() / "x.txt"));
  EXPECT_TRUE(agent_->wait_for_log("[qvrn-agent] download out: target refused: "));
  EXPECT_EQ(until_job_ends("dl-1").back()["data"]["state"], "done");
  expect_bytes(held[0].relative_path, held[0].bytes);
}

}  // namespace
}  // namespace qvrn::test
